// The worker's side of the recording encoder: the encoding itself is CxRecordingEncoder, which
// the command-line tool runs too.
#include "recording/cximage.h"
#include "recording/cxrecordingencoder.h"
#include "recording/gifthread.h"
#include "recording/tempgif.h"

void GifThread::GifEncode(int nFileID)
{
    // Without the private folder the path is empty: the encoding still runs and reports every
    // step (no report tells failure from success), but the file cannot be opened, so none exists
    // and the preview finds no valid GIF.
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
