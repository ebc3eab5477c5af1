// The worker's side of the recording encoder: the encoding itself is CxRecordingEncoder, which
// the command-line tool runs too.
#include "recording/cximage.h"
#include "recording/cxrecordingencoder.h"
#include "recording/gifthread.h"
#include "recording/tempgif.h"

void GifThread::GifEncode(int nFileID)
{
    const QString strDir = TempGifDir();
    // Without the private folder there is nowhere safe to write: no file, and the preview finds
    // no valid GIF.
    if (strDir.isEmpty())
        return;
    CxRecordingEncoder::Encode(lstImg, fRatio, TempGifPath(nFileID),
        CxRecordingEncoder::NewFileOnly,
        [this](int nPercent) { emit sendEncodeIngMsgToMain(nPercent); });
}

CxImage* GifThread::CreateCximageFromQBitmap(CxFrame* frame)
{
    return CxRecordingEncoder::CreateCximageFromQBitmap(frame, fRatio);
}

CxFrame* GifThread::CreateFrameWithCaption(CxFrame* frame, int n)
{
    return CxRecordingEncoder::CreateFrameWithCaption(frame, n);
}
