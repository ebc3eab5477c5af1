#pragma once

#include <QList>
#include <QThread>

#include <atomic>

#include "recording/cxframe.h"

class CxImage;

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

    explicit GifThread(QObject* parent = nullptr);
    ~GifThread() override;

    // Deletes every frame, last first, and empties the list. Only while the worker is not using it.
    void FreeImgLst();

    QList<CxFrame*> lstImg;

signals:
    void sendCaptureEndMsgToMain(int nCaptureFrames);
    void sendCaptureIngMsgToMain(int nCaptureFrames);
    void sendEncodeEndMsgToMain(int nFileID);
    void sendEncodeIngMsgToMain(int nEncodePercentage);

public slots:
    void revCaptureMsgFromMain(int nX, int nY, int nWidth, int nHeight, int nRate);
    void revEndCaptureMsgFromMain();
    void revEndThread();
    void revEncodeMsgFromMain(float fNewRatio);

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

    int nCaptureX = 0;
    int nCaptureY = 0;
    int nCaptureWidth = 0;
    int nCaptureHeight = 0;
    int nFrameRate = 20;
    float fRatio = 100.0f;
    std::atomic<int> nCmd { Thread_End_Capture };
    // Captures are numbered by the GUI thread at Start; End publishes the number of the capture
    // it ends, and the loop answers each new number with one end report. So a capture that ends
    // before the loop ever saw it (Start and End within one sleep) is still answered, and a Start
    // that lands while the loop is idle is never mistaken for an ended capture.
    unsigned nCaptureSerial = 0;
    std::atomic<unsigned> nEndedSerial { 0 };
};
