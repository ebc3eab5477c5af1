#pragma once

#include <QFont>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPixmap>

#include "recording/framestore.h"

class CxFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTimer;
class QWidget;

// The entries of the editor's frame list: each frame's thumbnail over its number badge and its
// delay button. Thumbnails are painted from the event loop, a short slice at a time, so a long
// list opens at once.
class CxFrameListItems : public QObject {
    Q_OBJECT
public:
    // lstList shows pFrames row for row; neither is owned. Gives the list the entries' looks;
    // badges take pParent's font, at a size of their own.
    CxFrameListItems(QWidget* pParent, QListWidget* lstList, const QList<CxFrame*>* pFrames);

    // A new item for the entry id, with the size every entry has; the caller owns it.
    static QListWidgetItem* NewListItem(int id);
    // Builds the widget of one entry, a child of the list: the frame's thumbnail over its number
    // badge and its delay button ("intervalButton"), whose "ButtonId" property is id. The
    // thumbnail is painted shortly after, from the event loop.
    QWidget* CreateEntry(CxFrame* frame, int id);
    // Sizes a frame number badge to its number: a disc for one or two digits, a pill for three,
    // and a smaller font only for more.
    void FitBadge(QLabel* lblIdx);
    // Shows nDelay on a delay button in a font that lets the whole text fit the button.
    void SetDelayText(QPushButton* btnInterval, int nDelay);
    // The thumbnails painted so far, by the key of the stored picture each was painted from.
    QHash<qint64, QPixmap> Thumbnails() const;
    // Gives wgtEntry the thumbnail of pSource from hshThumbs, if it holds one, so a rebuilt list
    // does not make and paint it again.
    static void ReuseThumbnail(
        QWidget* wgtEntry, const CxPicture& pSource, const QHash<qint64, QPixmap>& hshThumbs);

private:
    // Paints pending thumbnails, row by row, for a short slice of time, and comes back from the
    // event loop until none is left.
    void FillThumbnails();
    void ScheduleThumbnails();

    QListWidget* lstFrames;
    const QList<CxFrame*>* pFrameList;
    QTimer* pThumbTimer;
    // Every badge and every delay button has the same room, so the fonts that fit are worked
    // out once, when the first entry is made.
    QFont fntBadge;
    QFont fntEvenDelay;
    int nDelayRoom = -1;
};
