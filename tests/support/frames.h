#pragma once

// Frames and images the recording tests build their input from, and Qt's own decoding of what
// the encoders wrote, so that a test compares against a reader that shares no code with ours.

#include <QImage>
#include <QImageReader>
#include <QList>
#include <QPixmap>
#include <QString>

#include "recording/cxframe.h"

// A w x h image of one colour.
inline QImage Filled(int w, int h, QRgb rgb)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(rgb);
    return img;
}

// A recorded frame showing img for nDelay hundredths of a second; the caller (or the list it is
// appended to) owns it.
inline CxFrame* NewFrame(const QImage& img, int nDelay = 5)
{
    auto* frame = new CxFrame;
    frame->SetPicture(img);
    frame->nDelay = nDelay;
    return frame;
}

// Every frame Qt's reader decodes from the file, in order; empty when it decodes none.
inline QList<QImage> DecodeAll(const QString& strPath)
{
    QImageReader reader(strPath);
    QList<QImage> lst;
    for (QImage img = reader.read(); !img.isNull(); img = reader.read())
        lst.append(img.convertToFormat(QImage::Format_RGB32));
    return lst;
}
