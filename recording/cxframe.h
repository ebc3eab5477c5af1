#pragma once

#include <QPixmap>

// One frame of a recording or an opened GIF. The frame owns its picture; whoever owns the frame
// (the worker's list, or the encoder for its captioned copies) deletes it.
class CxFrame {
public:
    CxFrame() = default;
    ~CxFrame()
    {
        delete pPixmap;
        pPixmap = nullptr;
    }
    CxFrame(const CxFrame&) = delete;
    CxFrame& operator=(const CxFrame&) = delete;

    QPixmap* pPixmap = nullptr;
    int nDelay = 5; // display time in 1/100 s
};
