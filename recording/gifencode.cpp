// Placeholder so the worker links while the recording encoder is being written; replaced whole.
#include "recording/gifthread.h"

void GifThread::GifEncode(int) { }
CxImage* GifThread::CreateCximageFromQBitmap(CxFrame*) { return nullptr; }
CxFrame* GifThread::CreateFrameWithCaption(CxFrame*, int) { return nullptr; }
