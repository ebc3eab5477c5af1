#include "recording/gifthread.h"

#include "recording/clickoverlay.h"
#include "recording/cursoroverlay.h"
#include "recording/screengrab.h"
#include "recording/sparememory.h"
#include "recording/tempgif.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <memory>
#include <new>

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
    delete pNextSource.exchange(nullptr, std::memory_order_acq_rel);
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
    bPaused.store(false, std::memory_order_relaxed);
    nCaptureSerial.fetch_add(1, std::memory_order_relaxed);
    nCmd.store(Thread_Capture, std::memory_order_release);
}

void GifThread::revEndCaptureMsgFromMain()
{
    nEndedSerial.store(nCaptureSerial.load(std::memory_order_relaxed), std::memory_order_release);
    nCmd.store(Thread_End_Capture, std::memory_order_release);
}

void GifThread::revPauseMsgFromMain(bool bPause)
{
    bPaused.store(bPause, std::memory_order_release);
}

void GifThread::SetCaptureSource(std::unique_ptr<CxCaptureSource> pNewSource)
{
    // Published by the capture command's release store, which follows.
    delete pNextSource.exchange(pNewSource.release(), std::memory_order_acq_rel);
}

void GifThread::DropHandedSource()
{
    pSource = pGrab;
    pHandedSource.reset();
    // A source handed for a capture that ended before the loop took it up goes with that end.
    delete pNextSource.exchange(nullptr, std::memory_order_acq_rel);
}

void GifThread::revEndThread() { nCmd.store(Thread_Quit, std::memory_order_release); }

void GifThread::revEncodeMsgFromMain(float fNewRatio)
{
    fRatio = fNewRatio;
    nCmd.store(Thread_Encode, std::memory_order_release);
}

void GifThread::run()
{
    ScreenGrab grab;
    pGrab = &grab;
    pSource = pGrab;
    CursorOverlay cursor;
    pCursor = &cursor;
    ClickOverlay clicks;
    pClicks = &clicks;
    // The capture parameters may only be read after a capture command was seen, so the sleep
    // period is kept here: 50 ms until the first capture, then the last capture's period.
    int nPeriodRate = 20;
    // Counted from the object's construction, not from the start of the thread: a capture
    // command given before the thread got going must be answered too.
    unsigned nReportedSerial = 0;
    unsigned nStartedSerial = 0;
    QElapsedTimer clock;
    clock.start();
    CxPacer pacer(clock.nsecsElapsed());
    for (;;) {
        const int nCommand = nCmd.load(std::memory_order_acquire);
        if (nCommand == Thread_Quit)
            break;
        if (nCommand == Thread_Capture) {
            nPeriodRate = nFrameRate;
            const unsigned nSerial = nCaptureSerial.load(std::memory_order_relaxed);
            if (nSerial != nStartedSerial) {
                nStartedSerial = nSerial;
                pHandedSource.reset(pNextSource.exchange(nullptr, std::memory_order_acq_rel));
                pSource = pHandedSource ? pHandedSource.get() : pGrab;
                // The X server's pointer and presses match only the X server's own pixels.
                const bool bXServer = pSource == pGrab;
                bDrawPointer = bXServer && bRecordCursor && cursor.Usable();
                bDrawClicks = bXServer && bHighlightClicks && clicks.Listen();
            }
            // Paused, the loop keeps its pace and only skips the grab: the frames' delays stay
            // the period, so the GIF simply leaves the paused span out.
            if (bPaused.load(std::memory_order_acquire)) {
                emit sendCapturePausedMsgToMain(int(lstImg.size()));
            } else {
                // A picture the store cannot keep ends the recording as End would: every frame
                // stored so far stays, and the user is told why it stopped.
                bool bStoreFailed = false;
                QString strReason;
                try {
                    CaptureScreen();
                } catch (const std::bad_alloc&) {
                    bStoreFailed = true;
                } catch (const CxStoreFailed& failure) {
                    bStoreFailed = true;
                    strReason = failure.strReason;
                }
                const int nFrames = int(lstImg.size());
                if (!bStoreFailed)
                    emit sendCaptureIngMsgToMain(nFrames);
                if ((bStoreFailed || nFrames >= kMaxFrames) && EndCaptureItself(nReportedSerial)) {
                    DropHandedSource();
                    CxFrameStore::Instance().Flush();
                    if (bStoreFailed)
                        emit sendCaptureFailedMsgToMain(nFrames, strReason);
                    emit sendCaptureEndMsgToMain(nFrames);
                }
            }
        } else if (nCommand == Thread_End_Capture) {
            // No presses are read while nothing is recorded.
            clicks.Stop();
            const unsigned nSerial = nEndedSerial.load(std::memory_order_acquire);
            if (nSerial != nReportedSerial) {
                nReportedSerial = nSerial;
                DropHandedSource();
                // The editor and the encoder get the frames stored.
                CxFrameStore::Instance().Flush();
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
            CxFrameStore::Instance().DropDecoded();
            // The scaled copies, bitmaps and palettes are freed by now; what they held would stay
            // with the process.
            ReturnFreedMemory();
            // Only Thread_Encode is replaced: a quit command that came during the encoding stays.
            int nExpected = Thread_Encode;
            nCmd.compare_exchange_strong(nExpected, Thread_End_Capture, std::memory_order_acq_rel);
            emit sendEncodeEndMsgToMain(nFileID);
        }
        // Sleeping until the next frame is due, not a whole period after the grab, keeps the
        // real interval at the period the frames' delays promise.
        const qint64 nSleepNs
            = pacer.SleepAfterPass(clock.nsecsElapsed(), 1000000000 / nPeriodRate);
        if (nSleepNs > 0)
            QThread::usleep(static_cast<unsigned long>(nSleepNs / 1000));
    }
    DropHandedSource();
    pGrab = nullptr;
    pSource = nullptr;
    pCursor = nullptr;
    pClicks = nullptr;
    // The loop has stopped, so no grab can append any more: the frames go now, once the
    // store's thread is done with them.
    CxFrameStore::Instance().Flush();
    FreeImgLst();
}

bool GifThread::EndCaptureItself(unsigned& nReportedSerial)
{
    int nExpected = Thread_Capture;
    if (!nCmd.compare_exchange_strong(nExpected, Thread_End_Capture, std::memory_order_acq_rel))
        return false;
    nReportedSerial = nCaptureSerial.load(std::memory_order_relaxed);
    nEndedSerial.store(nReportedSerial, std::memory_order_release);
    return true;
}

void GifThread::CaptureScreen()
{
    const QRect rcGlobal(nCaptureX, nCaptureY, nCaptureWidth, nCaptureHeight);
    if (bDrawPointer)
        pCursor->Request();
    QImage img = pSource->Grab(rcGlobal);
    // Under the pointer, which shows what was clicked.
    if (bDrawClicks)
        pClicks->DrawInto(img, rcGlobal);
    if (bDrawPointer)
        pCursor->DrawInto(img, rcGlobal);
    // No screen to read (it went away mid-recording): no frame rather than an empty one that
    // the encoder and the editor would have to step around.
    if (img.isNull())
        return;
    auto pFrame = std::make_unique<CxFrame>();
    pFrame->nDelay = 100 / nFrameRate;
    // Kept against the frame before, from which a screen changes little.
    const CxPicture pPrevious = lstImg.isEmpty() ? CxPicture() : lstImg.last()->pPixmap;
    // Compressed on the store's own thread: the grab keeps its pace whatever the screen shows.
    pFrame->pPixmap
        = fnStore ? fnStore(img, pPrevious) : CxFrameStore::Instance().StoreSoon(img, pPrevious);
    lstImg.append(pFrame.get());
    pFrame.release();
}
