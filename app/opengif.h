#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

class CxFrame;
class QWidget;

// Splitting an existing GIF into frames for the frame editor. Decoding is Qt's GIF reader, which
// gives every frame composed (disposal and transparency applied) exactly as it plays.

// How a read ended.
enum class GifReadResult {
    Complete, // every frame was read
    Partial, // reading stopped at a frame that could not be decoded; the frames before it stay
    NoFrame, // the file holds no frame that can be decoded; the list is left empty
    Cancelled, // the user cancelled the progress dialog, or the program is ending; the list is
               // left empty
    OutOfMemory, // the frames do not fit in memory together with the frame editor that shows
                 // them; the list is left empty and the memory given back
};

// A delay in milliseconds as hundredths of a second, rounded half up: 45 ms -> 5, 44 ms -> 4.
int DelayFromMilliseconds(int nMilliseconds);

// True when strPath names a file whose content Qt reads as a GIF (whatever its name ends with).
bool IsReadableGif(const QString& strPath);

// The memory the frame editor needs on top of nFrames frames, with room for the dialogs around
// it: an entry and a thumbnail for every frame.
qint64 FrameEditorMemory(int nFrames);

// Deletes every frame of *pFrames and fills the list with the frames of the GIF at strPath, in
// order, each a new CxFrame owned by the list. A window-modal progress dialog on pParent shows
// the progress and can cancel the read. Reading stops before memory runs out, leaving room for
// the frame editor (FrameEditorMemory). The caller checks IsReadableGif first.
GifReadResult ReadGifFrames(const QString& strPath, QWidget* pParent, QList<CxFrame*>* pFrames);
