#include "captions/cxcaption.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

QList<CxCaption*> glstCaptions;

void FreeCaptions()
{
    while (!glstCaptions.isEmpty())
        delete glstCaptions.takeLast();
}

CxCaption::CxCaption(int nFrames)
    : pixClose(QStringLiteral(":/btn/image/sticker_delete.png"))
    , pixEdit(QStringLiteral(":/btn/image/sticker_edit.png"))
    , nEndFrame(nFrames)
    , strCaption(QStringLiteral("Modify Me"))
    , clrText(Qt::yellow)
    , clrOutline(Qt::black)
    , strFontFamily(QStringLiteral("Arial Black"))
{
}

void CxCaption::setPos(int x, int y)
{
    nX = x;
    nY = y;
}

QRect CxCaption::getCloseBtnRct() { return QRect(QPoint(nX, nY), pixClose.size()); }

QRect CxCaption::getEditBtnRct()
{
    return QRect(QPoint(nX + nWidth - pixEdit.width(), nY), pixEdit.size());
}

QRect CxCaption::getCaptionRct() { return QRect(nX, nY, nWidth, nHeight); }

void CxCaption::Draw(QPainter* painter)
{
    // Half a button is the margin between the box edge and the text, so the buttons sit in the
    // box's top corners without covering the glyphs.
    const int h = pixClose.height() / 2;

    QFont font = painter->font();
    font.setPixelSize(nFontSize);
    font.setFamily(strFontFamily);
    const QFontMetrics fm(font);
    const QRect r = fm.boundingRect(strCaption);
    nWidth = r.width() + 2 * h;
    nHeight = r.height() + h;

    if (bSelected) {
        const QRect rcText(nX + h, nY + h, r.width(), r.height());
        painter->drawRects(&rcText, 1);
        painter->drawPixmap(nX, nY, pixClose);
        painter->drawPixmap(nX + nWidth - 2 * h, nY, pixEdit);
    }

    QPainterPath path;
    path.addText(nX + h, nY + h + fm.ascent(), font, strCaption);
    if (nOutlineWidth > 0) {
        painter->strokePath(path, QPen(clrOutline, nOutlineWidth));
        // The painter's own pen then traces the glyph contours once more before the fill.
        painter->drawPath(path);
    }
    // The fill comes last and covers the inner half of the outline stroke.
    painter->fillPath(path, QBrush(clrText));
}
