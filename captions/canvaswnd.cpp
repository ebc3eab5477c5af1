#include "captions/canvaswnd.h"

#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include <cmath>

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

void CanvasWnd::setFrame(QPixmap* p)
{
    pFrame = p;
    update();
}

void CanvasWnd::GenerateCaptionPix()
{
    delete pCaptionPix;
    pCaptionPix = nullptr;
    if (!pFrame || pFrame->isNull())
        return;
    pCaptionPix = new QPixmap(*pFrame);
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
    if (!pFrame || pFrame->isNull() || width() <= 0 || height() <= 0) {
        rctImage = QRect();
        return;
    }

    const QPixmap* pPicture = pFrame;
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
            glstCaptions.removeAt(i);
            delete pCaption;
            update();
            return;
        }
        if (pCaption->getEditBtnRct().contains(fx, fy)) {
            // The dialog repaints this canvas itself as the user changes the caption.
            auto* pDlg = new CaptionSettingDlg(parentWidget(), pCaption, EditorFrameCount());
            pDlg->exec();
            delete pDlg;
            return;
        }
        if (pCaption->getCaptionRct().contains(fx, fy)) {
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

void CanvasWnd::mouseReleaseEvent(QMouseEvent* /*event*/)
{
    // No repaint: the last paint's selection and buttons stay on screen and stay clickable.
    UnSelectAllCaptions();
}
