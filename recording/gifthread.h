#pragma once

#include <QList>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

#include "recording/capturesource.h"
#include "recording/cxframe.h"
#include "recording/cxrecordingencoder.h"

class ClickOverlay;
class CursorOverlay;
class CxImage;
class ScreenGrab;

// Paces the capture loop so that passes start one period apart whatever the pass itself took:
// each pass is due one period after the previous one was due, so the time a grab takes and a
// late wake-up are both taken off the next sleep. A pass that used up its whole period is not
// made up for by a burst of grabs: the schedule starts again from the moment it ended.
class CxPacer {
public:
    explicit CxPacer(qint64 nStartNs = 0)
        : nDueNs(nStartNs)
    {
    }

    // Nanoseconds to sleep after a pass that ended at nNowNs (same clock as the start), for a
    // period of nPeriodNs: never below zero.
    qint64 SleepAfterPass(qint64 nNowNs, qint64 nPeriodNs)
    {
        const qint64 nSleepNs = nDueNs + nPeriodNs - nNowNs;
        if (nSleepNs <= 0) {
            nDueNs = nNowNs;
            return 0;
        }
        nDueNs += nPeriodNs;
        return nSleepNs;
    }

private:
    qint64 nDueNs;
};

// The one worker thread: owns the frame list, grabs the capture rectangle while recording and
// encodes the list into a GIF when told to. The object itself lives in the GUI thread, so the
// command slots run there and only store their arguments and the new command word; run() picks
// the command up at its next pass and reports back through queued signals.
class GifThread : public QThread {
    Q_OBJECT
public:
    enum Thread_CMD {
        Thread_Quit = 0,
        Thread_Capture = 1,
        Thread_End_Capture = 2,
        Thread_Encode = 3
    };
    Q_ENUM(Thread_CMD)

    // A recording stops by itself at this many frames, as if End had been pressed: a GIF of the
    // recording holds no more, and every further full-size frame would only take memory.
    static constexpr int kMaxFrames = CxRecordingEncoder::kMaxFrames;

    explicit GifThread(QObject* parent = nullptr);
    ~GifThread() override;

    // Deletes every frame, last first, and empties the list. Only while the worker is not using it.
    void FreeImgLst();

    // Whether the next capture draws the mouse pointer into its frames. Set from the GUI thread
    // before the capture command, which publishes it; a running capture keeps its choice.
    void SetRecordCursor(bool bRecord) { bRecordCursor = bRecord; }
    // Likewise whether it rings the mouse presses made while it runs.
    void SetHighlightClicks(bool bHighlight) { bHighlightClicks = bHighlight; }
    // Where the next capture reads the screen: pSource, taken over, or (null) the X server
    // through the worker's own grab. Given from the GUI thread before the capture command, once
    // the previous capture's end was reported; a second call before that command replaces the
    // first. The source serves that one capture and is destroyed in the worker thread before the
    // capture's end is reported. The pointer and the presses read from the X server are drawn
    // only into the X server's own frames: a handed source brings its own pointer, if any.
    void SetCaptureSource(std::unique_ptr<CxCaptureSource> pSource);

    // Where grabbed pictures are stored: the frame store, unless replaced (a test puts in one
    // that runs out; an empty function restores the store). Given the picture and the previous
    // frame's; throws std::bad_alloc or CxStoreFailed when the picture cannot be kept. Set from
    // the GUI thread while no capture runs.
    using StoreFunction = std::function<CxPicture(const QImage&, const CxPicture&)>;
    void SetPictureStore(StoreFunction fn) { fnStore = std::move(fn); }

    QList<CxFrame*> lstImg;

signals:
    void sendCaptureEndMsgToMain(int nCaptureFrames);
    void sendCaptureIngMsgToMain(int nCaptureFrames);
    void sendEncodeEndMsgToMain(int nFileID);
    void sendEncodeIngMsgToMain(int nEncodePercentage);
    // Sent on every pass of a paused capture, in place of a grab, with the unchanged count.
    void sendCapturePausedMsgToMain(int nCaptureFrames);
    // Sent just before the end report of a capture that stopped because a grabbed picture could
    // not be stored: the frames kept, and why (empty: the memory ran out).
    void sendCaptureFailedMsgToMain(int nCaptureFrames, const QString& strReason);

public slots:
    void revCaptureMsgFromMain(int nX, int nY, int nWidth, int nHeight, int nRate);
    void revEndCaptureMsgFromMain();
    void revEndThread();
    void revEncodeMsgFromMain(float fNewRatio);
    // Holds the running capture without ending it, or lets it go on; a new capture starts
    // unpaused.
    void revPauseMsgFromMain(bool bPause);

protected:
    void run() override;

public:
    // The recording encoder (recording/gifencode.cpp). GifEncode writes the GIF of nFileID into
    // the run's temporary folder; the other two return new objects that the caller owns.
    void GifEncode(int nFileID);
    CxImage* CreateCximageFromQBitmap(CxFrame* frame);
    CxFrame* CreateFrameWithCaption(CxFrame* frame, int n);

private:
    void CaptureScreen();
    // Worker thread only: the handed source goes, and the next capture reads the X server.
    void DropHandedSource();
    // Ends the running capture as End would, unless a command came meanwhile. True when it did:
    // the end is then the loop's to report, here, once; an End that crosses it finds it answered.
    bool EndCaptureItself(unsigned& nReportedSerial);

    int nCaptureX = 0;
    int nCaptureY = 0;
    int nCaptureWidth = 0;
    int nCaptureHeight = 0;
    int nFrameRate = 20;
    float fRatio = 100.0f;
    bool bRecordCursor = false;
    bool bHighlightClicks = false;
    std::atomic<int> nCmd { Thread_End_Capture };
    std::atomic<bool> bPaused { false };
    // Captures are numbered by the GUI thread at Start; End publishes the number of the capture
    // it ends, and the loop answers each new number with one end report. So a capture that ends
    // before the loop ever saw it (Start and End within one sleep) is still answered, and a Start
    // that lands while the loop is idle is never mistaken for an ended capture.
    // The loop reads the number too, to stop a capture that reached kMaxFrames by itself.
    std::atomic<unsigned> nCaptureSerial { 0 };
    std::atomic<unsigned> nEndedSerial { 0 };
    // Set by run() for the time it runs: grabs are made in the worker thread only.
    ScreenGrab* pGrab = nullptr;
    // The source for the next capture command, until the loop takes it up.
    std::atomic<CxCaptureSource*> pNextSource { nullptr };
    // The running capture's source, owned by the worker thread while the capture runs.
    std::unique_ptr<CxCaptureSource> pHandedSource;
    // What the running capture reads: the handed source, or pGrab.
    CxCaptureSource* pSource = nullptr;
    // The running capture's choice, taken from bRecordCursor when the loop takes the capture up.
    bool bDrawPointer = false;
    // Likewise the pointer's reader, for the frames of a capture that asked for the pointer.
    CursorOverlay* pCursor = nullptr;
    // The running capture's presses, read only while a capture that asked for them runs.
    bool bDrawClicks = false;
    ClickOverlay* pClicks = nullptr;
    StoreFunction fnStore;
};
