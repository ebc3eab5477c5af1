#include "recording/gifthread.h"

#include "recording/tempgif.h"

#include <QFile>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QScreen>

namespace {

// A rate from a damaged setting could be 0 or negative; it divides the sleep and the delay.
int UsableRate(int nRate) { return nRate > 0 ? nRate : 20; }

} // namespace

GifThread::GifThread(QObject* parent)
    : QThread(parent)
{
}

GifThread::~GifThread()
{
    // The window stops the loop before it deletes its children; this covers an owner that did not.
    if (isRunning()) {
        nCmd.store(Thread_Quit, std::memory_order_release);
        wait();
    }
    FreeImgLst();
}

void GifThread::FreeImgLst()
{
    while (!lstImg.isEmpty())
        delete lstImg.takeLast();
}

// The command slots run in the GUI thread. Each stores its parameters first and publishes the
// command word last (release), so the loop, which loads the word with acquire, sees them whole.
void GifThread::revCaptureMsgFromMain(int nX, int nY, int nWidth, int nHeight, int nRate)
{
    nCaptureX = nX;
    nCaptureY = nY;
    nCaptureWidth = nWidth;
    nCaptureHeight = nHeight;
    nFrameRate = UsableRate(nRate);
    FreeImgLst();
    ++nCaptureSerial;
    nCmd.store(Thread_Capture, std::memory_order_release);
}

void GifThread::revEndCaptureMsgFromMain()
{
    nEndedSerial.store(nCaptureSerial, std::memory_order_release);
    nCmd.store(Thread_End_Capture, std::memory_order_release);
}

void GifThread::revEndThread() { nCmd.store(Thread_Quit, std::memory_order_release); }

void GifThread::revEncodeMsgFromMain(float fNewRatio)
{
    fRatio = fNewRatio;
    nCmd.store(Thread_Encode, std::memory_order_release);
}

void GifThread::run()
{
    // The capture parameters may only be read after a capture command was seen, so the sleep
    // period is kept here: 50 ms until the first capture, then the last capture's period.
    int nPeriodRate = 20;
    // Counted from the object's construction, not from the start of the thread: a capture
    // command given before the thread got going must be answered too.
    unsigned nReportedSerial = 0;
    for (;;) {
        const int nCommand = nCmd.load(std::memory_order_acquire);
        if (nCommand == Thread_Quit)
            break;
        if (nCommand == Thread_Capture) {
            nPeriodRate = nFrameRate;
            CaptureScreen();
            emit sendCaptureIngMsgToMain(int(lstImg.size()));
        } else if (nCommand == Thread_End_Capture) {
            const unsigned nSerial = nEndedSerial.load(std::memory_order_acquire);
            if (nSerial != nReportedSerial) {
                nReportedSerial = nSerial;
                emit sendCaptureEndMsgToMain(int(lstImg.size()));
            }
        } else if (nCommand == Thread_Encode) {
            emit sendEncodeIngMsgToMain(1);
            int nFileID = 0;
            // Ids are drawn until neither the GIF nor its compressed copy (id + 1) is on disk,
            // so a file the preview still shows is never written over.
            do {
                nFileID = 1000 + int(QRandomGenerator::global()->bounded(8999));
            } while (
                QFile::exists(TempGifPath(nFileID)) || QFile::exists(TempGifPath(nFileID + 1)));
            GifEncode(nFileID);
            // Only Thread_Encode is replaced: a quit command that came during the encoding stays.
            int nExpected = Thread_Encode;
            nCmd.compare_exchange_strong(nExpected, Thread_End_Capture, std::memory_order_acq_rel);
            emit sendEncodeEndMsgToMain(nFileID);
        }
        QThread::msleep(static_cast<unsigned long>(1000 / nPeriodRate));
    }
    // The loop has stopped, so no grab can append any more: the frames go now.
    FreeImgLst();
}

void GifThread::CaptureScreen()
{
    QScreen* pScreen = QGuiApplication::primaryScreen();
    if (pScreen == nullptr)
        return;
    const QPixmap pix = pScreen->grabWindow(0, nCaptureX, nCaptureY, nCaptureWidth, nCaptureHeight);
    auto* pFrame = new CxFrame;
    pFrame->nDelay = 100 / nFrameRate;
    pFrame->pPixmap = new QPixmap(pix);
    lstImg.append(pFrame);
}
