#include "editing/framelistitems.h"

#include "editing/gifeditdialog.h"
#include "recording/cxframe.h"

#include <QBoxLayout>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTimer>

#include <algorithm>
#include <new>

namespace {

const QSize kThumbSize(100, 100);
const QSize kEntrySize(100, 120);
// How long one pass of thumbnail painting may hold the event loop.
const int kThumbSliceMs = 15;

// The frame number badge is a 16-pixel disc. A number too wide for it stretches it into a pill,
// up to the 20 pixels the delay button leaves beside it, and only a wider one takes a smaller
// font.
const int kBadgeDisc = 16;
const int kBadgeRoom = 20;
const int kBadgeFontPx = 10;
// Every delay up to one second, the longest a recording or the interval dialog gives, is shown
// in the font that fits one second, so a list of mixed delays reads evenly.
const int kEvenDelay = 100;
// Below this a text would no longer be read; a font is never made smaller.
const int kSmallestFontPx = 5;

QString DelayText(int nDelay) { return QString::number(nDelay) + GifEditDialog::tr(" X 0.01 秒"); }

// font, a pixel smaller at a time, until strText is at most nWidth pixels wide.
QFont FittingFont(QFont font, const QString& strText, int nWidth)
{
    int nPixels = QFontInfo(font).pixelSize();
    while (QFontMetrics(font).horizontalAdvance(strText) > nWidth && nPixels > kSmallestFontPx)
        font.setPixelSize(--nPixels);
    return font;
}

} // namespace

CxFrameListItems::CxFrameListItems(
    QWidget* pParent, QListWidget* lstList, const QList<CxFrame*>* pFrames)
    : QObject(pParent)
    , lstFrames(lstList)
    , pFrameList(pFrames)
    , pThumbTimer(new QTimer(this))
    , fntBadge(pParent->font())
{
    pThumbTimer->setSingleShot(true);
    pThumbTimer->setInterval(0);
    connect(pThumbTimer, &QTimer::timeout, this, &CxFrameListItems::FillThumbnails);
    fntBadge.setPixelSize(kBadgeFontPx);
    // The entries' looks are given here, by object name, once for the whole list: a style sheet
    // of each entry's own would be parsed and polished for every frame as the editor opens. The
    // rules for the parts name the entry too, so they outrank its transparent background. The
    // delay button keeps the style's own face: drawn with a transparent one it comes out black,
    // and its black text could not be read. The badge's width and font and the delay button's
    // font follow the text each shows and are set in code, which a size given here would undo.
    lstFrames->setStyleSheet(QStringLiteral(
        "QListWidget::item:selected{background:lightgray;}"
        "QWidget#entry, QWidget#entry QLabel, QWidget#bottomRow{background:transparent;}"
        "QWidget#entry QLabel#thumbnail{padding-left:10px;padding-right:10px;}"
        "QWidget#entry QLabel#frameIdx{color:black; min-height: 16px;"
        "max-height: 16px;border-radius: 8px;  background:yellow}"
        "QWidget#entry QPushButton#intervalButton{text-align:right;}"));
    // Every entry has the same size: the view need not ask each widget while it lays out.
    lstFrames->setUniformItemSizes(true);
}

QListWidgetItem* CxFrameListItems::NewListItem(int id)
{
    auto* item = new QListWidgetItem;
    item->setData(Qt::SizeHintRole, kEntrySize);
    item->setData(Qt::UserRole, id);
    return item;
}

QWidget* CxFrameListItems::CreateEntry(CxFrame* frame, int id)
{
    auto* wgtEntry = new QWidget(lstFrames);
    wgtEntry->setObjectName(QStringLiteral("entry"));

    auto* lblThumb = new QLabel(wgtEntry);
    lblThumb->setObjectName(QStringLiteral("thumbnail"));
    lblThumb->setFixedSize(kThumbSize);
    lblThumb->setAlignment(Qt::AlignCenter);

    auto* wgtBottom = new QWidget(wgtEntry);
    wgtBottom->setObjectName(QStringLiteral("bottomRow"));
    wgtBottom->setFixedWidth(100);
    auto* lblIdx = new QLabel(QString::number(id + 1), wgtBottom);
    lblIdx->setAlignment(Qt::AlignCenter);
    lblIdx->setObjectName(QStringLiteral("frameIdx"));
    FitBadge(lblIdx);
    auto* btnInterval = new QPushButton(wgtBottom);
    btnInterval->setFixedWidth(80);
    btnInterval->setObjectName(QStringLiteral("intervalButton"));
    btnInterval->setProperty("ButtonId", id);
    SetDelayText(btnInterval, frame->nDelay);
    auto* rowLayout = new QHBoxLayout(wgtBottom);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    rowLayout->addWidget(lblIdx);
    rowLayout->addWidget(btnInterval);

    auto* entryLayout = new QVBoxLayout(wgtEntry);
    entryLayout->setContentsMargins(0, 0, 0, 0);
    entryLayout->setSpacing(0);
    entryLayout->addWidget(lblThumb);
    entryLayout->addWidget(wgtBottom);

    // Scaling every frame down before the editor shows would make a long GIF open slowly; the
    // thumbnail is painted from the event loop instead, in row order.
    ScheduleThumbnails();
    return wgtEntry;
}

void CxFrameListItems::FitBadge(QLabel* lblIdx)
{
    const QString strNumber = lblIdx->text();
    int nText = QFontMetrics(fntBadge).horizontalAdvance(strNumber);
    QFont font = fntBadge;
    if (nText > kBadgeRoom) {
        font = FittingFont(fntBadge, strNumber, kBadgeRoom);
        nText = QFontMetrics(font).horizontalAdvance(strNumber);
    }
    lblIdx->setFont(font);
    lblIdx->setFixedWidth(std::clamp(nText + 2, kBadgeDisc, kBadgeRoom));
}

void CxFrameListItems::SetDelayText(QPushButton* btnInterval, int nDelay)
{
    btnInterval->setText(DelayText(nDelay));
    if (nDelayRoom < 0) {
        // Measured as the button will paint, with the looks the list's style sheet gives it.
        btnInterval->ensurePolished();
        QStyleOptionButton opt;
        opt.initFrom(btnInterval);
        opt.text = btnInterval->text();
        nDelayRoom = btnInterval->style()
                         ->subElementRect(QStyle::SE_PushButtonContents, &opt, btnInterval)
                         .width();
        fntEvenDelay = FittingFont(lstFrames->font(), DelayText(kEvenDelay), nDelayRoom);
    }
    btnInterval->setFont(nDelay <= kEvenDelay
            ? fntEvenDelay
            : FittingFont(fntEvenDelay, btnInterval->text(), nDelayRoom));
}

QHash<qint64, QPixmap> CxFrameListItems::Thumbnails() const
{
    QHash<qint64, QPixmap> hshThumbs;
    for (int r = 0; r < lstFrames->count(); ++r) {
        auto* lblThumb = lstFrames->itemWidget(lstFrames->item(r))
                             ->findChild<QLabel*>(QStringLiteral("thumbnail"));
        if (lblThumb && !lblThumb->pixmap().isNull())
            hshThumbs.insert(lblThumb->property("sourceKey").toLongLong(), lblThumb->pixmap());
    }
    return hshThumbs;
}

void CxFrameListItems::ReuseThumbnail(
    QWidget* wgtEntry, const CxPicture& pSource, const QHash<qint64, QPixmap>& hshThumbs)
{
    if (!pSource)
        return;
    const auto thumb = hshThumbs.constFind(pSource->Key());
    if (thumb == hshThumbs.cend())
        return;
    auto* lblThumb = wgtEntry->findChild<QLabel*>(QStringLiteral("thumbnail"));
    lblThumb->setPixmap(*thumb);
    lblThumb->setProperty("sourceKey", thumb.key());
}

void CxFrameListItems::ScheduleThumbnails()
{
    if (!pThumbTimer->isActive())
        pThumbTimer->start();
}

void CxFrameListItems::FillThumbnails()
{
    QElapsedTimer clock;
    clock.start();
    // The frame of an entry is always the one at its current row, so a scan by row stays right
    // across deletions and insertions made between two passes.
    for (int r = 0; r < lstFrames->count() && r < pFrameList->size(); ++r) {
        QWidget* wgtEntry = lstFrames->itemWidget(lstFrames->item(r));
        auto* lblThumb
            = wgtEntry ? wgtEntry->findChild<QLabel*>(QStringLiteral("thumbnail")) : nullptr;
        if (!lblThumb || !lblThumb->pixmap().isNull())
            continue;
        // Without the memory for a thumbnail the rest stay blank: the editor works without them,
        // and an exception must not reach the event loop.
        const CxFrame* frame = pFrameList->at(r);
        if (!frame->HasPicture())
            continue;
        // Scaled from the picture made anew from the store, which is only held for this.
        QPixmap pixThumb;
        try {
            pixThumb = QPixmap::fromImage(
                frame->Image().scaled(kThumbSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        } catch (const std::bad_alloc&) {
        }
        if (pixThumb.isNull())
            return;
        lblThumb->setPixmap(pixThumb);
        // A rebuilt list takes the thumbnail back as long as the picture is this same one.
        lblThumb->setProperty("sourceKey", frame->pPixmap->Key());
        if (clock.elapsed() >= kThumbSliceMs) {
            pThumbTimer->start();
            return;
        }
    }
}
