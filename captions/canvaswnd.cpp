#include "captions/canvaswnd.h"

#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "captions/captionsettingdlg.h"
#include "captions/cxcaption.h"

namespace {

bool Covers(const CxCaption* pCaption, int nFrame)
{
    return pCaption->nStartFrame <= nFrame && nFrame <= pCaption->nEndFrame;
}

} // namespace

CanvasWnd::CanvasWnd(QWidget* parent)
    : QWidget(parent)
{
}

CanvasWnd::~CanvasWnd() { delete pCaptionPix; }

void CanvasWnd::setFrame(const CxPicture& p)
{
    pFrame = p;
    update();
}

const QPixmap& CanvasWnd::ShownPixmap()
{
    // Every paint of a drag shows the same picture: it is made from the store once.
    if (pFrame != pShownFrom) {
        pixShown = pFrame ? pFrame->Pixmap() : QPixmap();
        pShownFrom = pixShown.isNull() ? CxPicture() : pFrame;
    }
    return pixShown;
}

void CanvasWnd::GenerateCaptionPix()
{
    delete pCaptionPix;
    pCaptionPix = nullptr;
    const QPixmap& pixFrame = ShownPixmap();
    if (pixFrame.isNull())
        return;
    pCaptionPix = new QPixmap(pixFrame);
    // Painted the way the encoder paints, so what the user places here is what the GIF shows.
    QPainter painter(pCaptionPix);
    painter.setRenderHint(QPainter::Antialiasing);
    for (CxCaption* pCaption : std::as_const(glstCaptions))
        if (Covers(pCaption, nCurFrame))
            pCaption->Draw(&painter);
}

void CanvasWnd::UnSelectAllCaptions()
{
    for (CxCaption* pCaption : std::as_const(glstCaptions))
        pCaption->bSelected = false;
}

void CanvasWnd::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    delete pCaptionPix;
    pCaptionPix = nullptr;
    // Without a picture nothing is shown, and nothing may be hit by the mouse either.
    if (!pFrame || ShownPixmap().isNull() || width() <= 0 || height() <= 0) {
        rctImage = QRect();
        return;
    }

    const QPixmap* pPicture = &pixShown;
    if (!glstCaptions.isEmpty()) {
        GenerateCaptionPix();
        pPicture = pCaptionPix;
    }

    // Shrunk to fit with its proportions kept, never enlarged, centred the way QRect::center
    // rounds; the mouse mapping relies on exactly this rectangle and scale.
    const int w = pPicture->width();
    const int h = pPicture->height();
    const float rw = static_cast<float>(w) / static_cast<float>(width());
    const float rh = static_cast<float>(h) / static_cast<float>(height());
    fScale = rw > rh ? rw : rh;
    if (fScale < 1.0f)
        fScale = 1.0f;
    const int dw = static_cast<int>(static_cast<float>(w) / fScale);
    const int dh = static_cast<int>(static_cast<float>(h) / fScale);
    const int ox = (width() - 1) / 2 - dw / 2;
    const int oy = (height() - 1) / 2 - dh / 2;
    rctImage = QRect(ox, oy, dw, dh);
    painter.drawPixmap(QRectF(ox, oy, dw, dh), *pPicture, QRectF(pPicture->rect()));
    if (bCropMode && bCropDragging)
        PaintCropRect(painter);
}

void CanvasWnd::PaintCropRect(QPainter& painter) const
{
    const auto toWidget = [this](int fx, int fy) {
        return QPointF(rctImage.left() + fx / static_cast<double>(fScale),
            rctImage.top() + fy / static_cast<double>(fScale));
    };
    const QRectF rcShown(toWidget(rcCrop.left(), rcCrop.top()),
        toWidget(rcCrop.left() + rcCrop.width(), rcCrop.top() + rcCrop.height()));
    // What the crop takes away is dimmed, so the part kept reads at a glance.
    QPainterPath pathOutside;
    pathOutside.addRect(QRectF(rctImage));
    pathOutside.addRect(rcShown);
    painter.fillPath(pathOutside, QColor(0, 0, 0, 120));
    painter.setPen(QPen(Qt::white, 1, Qt::DashLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rcShown);
    const QString strSize = QStringLiteral("%1 x %2").arg(rcCrop.width()).arg(rcCrop.height());
    const QRectF rcText = painter.boundingRect(rcShown, Qt::AlignCenter, strSize);
    painter.fillRect(rcText.adjusted(-3, -1, 3, 1), QColor(0, 0, 0, 160));
    painter.setPen(Qt::white);
    painter.drawText(rcText, Qt::AlignCenter, strSize);
}

void CanvasWnd::SetCropMode(bool bOn)
{
    rcCrop = QRect();
    bCropDragging = false;
    if (bCropMode != bOn) {
        bCropMode = bOn;
        setCursor(bOn ? Qt::CrossCursor : Qt::ArrowCursor);
        emit cropModeChanged(bOn);
    }
    update();
}

bool CanvasWnd::MapOntoFrame(QMouseEvent* event, QPoint& pt) const
{
    if (rctImage.isNull() || !pFrame)
        return false;
    const QPointF pos = event->position();
    const double fx = (pos.x() - rctImage.left()) * static_cast<double>(fScale);
    const double fy = (pos.y() - rctImage.top()) * static_cast<double>(fScale);
    pt = QPoint(std::clamp(static_cast<int>(std::lround(fx)), 0, pFrame->Width()),
        std::clamp(static_cast<int>(std::lround(fy)), 0, pFrame->Height()));
    return true;
}

bool CanvasWnd::MapToFrame(QMouseEvent* event, int& fx, int& fy) const
{
    // Half away from zero: a pointer grabbed past the widget's left or top edge maps
    // symmetrically to one inside it.
    const QPointF pos = event->position();
    const QPoint pt(static_cast<int>(std::lround(pos.x())), static_cast<int>(std::lround(pos.y())));
    if (!rctImage.contains(pt) || glstCaptions.isEmpty())
        return false;
    fx = static_cast<int>((pt.x() - rctImage.left()) * static_cast<double>(fScale));
    fy = static_cast<int>((pt.y() - rctImage.top()) * static_cast<double>(fScale));
    return true;
}

int CanvasWnd::EditorFrameCount() const
{
    // The editor keeps one thumbnail entry per frame, so its list's count is the frame count;
    // asking the list keeps the canvas free of the editor's class.
    const QWidget* pEditor = parentWidget();
    const QListWidget* pThumbs = pEditor ? pEditor->findChild<QListWidget*>() : nullptr;
    return pThumbs ? pThumbs->count() : 0;
}

void CanvasWnd::mousePressEvent(QMouseEvent* event)
{
    if (bCropMode) {
        QPoint pt;
        if (MapOntoFrame(event, pt)) {
            ptCropStart = pt;
            rcCrop = QRect(pt, QSize(0, 0));
            bCropDragging = true;
        }
        return;
    }
    int fx = 0;
    int fy = 0;
    if (!MapToFrame(event, fx, fy))
        return;

    // The earliest caption wins, although the latest is painted on top; the buttons are live on
    // an unselected caption too (they sit inside its box).
    for (qsizetype i = 0; i < glstCaptions.size(); ++i) {
        CxCaption* pCaption = glstCaptions.at(i);
        if (!Covers(pCaption, nCurFrame))
            continue;
        if (pCaption->getCloseBtnRct().contains(fx, fy)) {
            emit captionsAboutToChange();
            glstCaptions.removeAt(i);
            delete pCaption;
            update();
            emit captionsChanged();
            return;
        }
        if (pCaption->getEditBtnRct().contains(fx, fy)) {
            emit captionsAboutToChange();
            // The dialog repaints this canvas itself as the user changes the caption.
            auto* pDlg = new CaptionSettingDlg(parentWidget(), pCaption, EditorFrameCount());
            pDlg->exec();
            delete pDlg;
            emit captionsChanged();
            return;
        }
        if (pCaption->getCaptionRct().contains(fx, fy)) {
            emit captionsAboutToChange();
            bCaptionGrabbed = true;
            UnSelectAllCaptions();
            nDragOffsetX = fx - pCaption->nX;
            nDragOffsetY = fy - pCaption->nY;
            pCaption->bSelected = true;
            update();
            return;
        }
    }
    UnSelectAllCaptions();
}

void CanvasWnd::mouseMoveEvent(QMouseEvent* event)
{
    if (bCropMode) {
        QPoint pt;
        if (bCropDragging && MapOntoFrame(event, pt)) {
            rcCrop = QRect(
                QPoint(std::min(pt.x(), ptCropStart.x()), std::min(pt.y(), ptCropStart.y())),
                QSize(std::abs(pt.x() - ptCropStart.x()), std::abs(pt.y() - ptCropStart.y())));
            update();
        }
        return;
    }
    int fx = 0;
    int fy = 0;
    if (!MapToFrame(event, fx, fy))
        return;
    // No bounds: the caption may leave the frame partly or wholly and is then drawn clipped.
    for (CxCaption* pCaption : std::as_const(glstCaptions)) {
        if (pCaption->bSelected) {
            pCaption->setPos(fx - nDragOffsetX, fy - nDragOffsetY);
            update();
            return;
        }
    }
}

void CanvasWnd::mouseReleaseEvent(QMouseEvent* event)
{
    if (bCropMode) {
        // A click without a drag chooses nothing and leaves the mode on for another try.
        mouseMoveEvent(event);
        const QRect rc = bCropDragging ? rcCrop : QRect();
        bCropDragging = false;
        if (rc.width() > 0 && rc.height() > 0) {
            SetCropMode(false);
            emit cropChosen(rc);
        } else {
            rcCrop = QRect();
            update();
        }
        return;
    }
    // No repaint: the last paint's selection and buttons stay on screen and stay clickable.
    UnSelectAllCaptions();
    if (bCaptionGrabbed) {
        bCaptionGrabbed = false;
        emit captionsChanged();
    }
}
