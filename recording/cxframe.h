#pragma once

#include <QImage>
#include <QPixmap>
#include <QSize>

#include "recording/framestore.h"

// One frame of a recording or an opened GIF. Its picture lives in the frame store and never
// changes: a copy of the frame, or an undo state that shows it, shares it rather than copies it,
// and an edit gives the frame a new picture. Whoever owns the frame (the worker's list, or the
// encoder for its captioned copies) deletes it.
class CxFrame {
public:
    bool HasPicture() const { return pPixmap != nullptr; }
    // An empty size without a picture.
    QSize PictureSize() const { return pPixmap ? pPixmap->Size() : QSize(); }
    // The picture made again from the store: null without one, or when the memory for it is not
    // there. Safe from any thread.
    QImage Image() const { return pPixmap ? pPixmap->Image() : QImage(); }
    // The same for painting; GUI thread.
    QPixmap Pixmap() const { return pPixmap ? pPixmap->Pixmap() : QPixmap(); }
    // Stores img as the frame's picture (a null image leaves none). pPrevious is the picture of
    // the frame before this one, when there is one, which the new one may be kept as a
    // difference from. Throws what the store throws; the frame keeps its picture then.
    void SetPicture(const QImage& img, const CxPicture& pPrevious = {})
    {
        pPixmap = CxFrameStore::Instance().Store(img, pPrevious);
    }

    CxPicture pPixmap; // the picture; shared with every holder of the same one
    int nDelay = 5; // display time in 1/100 s
};
