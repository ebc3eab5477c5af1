#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>

#include "app/desktopcheck.h"
#include "app/recordclock.h"
#include "app/screencaststart.h"

class Countdown;
class GifThread;
class QAction;
class QLabel;
class QMenu;
class QPushButton;

// The program's one top-level window: a frameless, see-through frame whose transparent capture
// rectangle shows what the worker records. It holds the user-facing state (idle, capturing,
// encoding), sends the worker its four commands and shows the worker's four reports.
class MainDialog : public QDialog {
    Q_OBJECT
    friend class TestMainDialog;
    friend class TestRecordCursor;
    friend class TestOpenGif;
    friend class TestClickOverlay;
    friend class TestLanguage;
    friend class TestRecordControls;
    friend class TestWaylandRecording;
    friend QMenu* BuildMoreMenu(MainDialog* dlg);

public:
    // The window's state (nStatus).
    // CountingDown: Start was pressed with a countdown, and the capture command waits for it.
    // AskingDesktop: Start was pressed in a Wayland session, and the capture waits for the
    // desktop to hand out the screen; the frames are left alone until it does.
    enum Status { Capturing = 0, Idle = 1, Encoding = 2, CountingDown = 3, AskingDesktop = 4 };
    // The hit-test region of the pointer (nRegion): an edge or corner resizes, None moves.
    enum Region {
        RegionTop = 0,
        RegionBottom = 1,
        RegionLeft = 2,
        RegionRight = 3,
        RegionTopLeft = 4,
        RegionBottomLeft = 5,
        RegionBottomRight = 6,
        RegionTopRight = 7,
        RegionNone = 8,
    };
    // The smallest capture rectangle Start accepts: what the output size dialog can encode.
    static constexpr int kMinCaptureSide = 10;

    explicit MainDialog(QWidget* parent = nullptr);
    ~MainDialog() override;

    // Routes a programmatic reject through the close rules, so the window cannot vanish while
    // encoding.
    void reject() override;

    // Replaces the frames and captions with the frames of the GIF at strPath and opens the frame
    // editor on them. A file that is not a readable GIF changes nothing and says so. Returns true
    // when the file was read to the end.
    bool OpenGif(QString strPath);

public slots:
    // Holds the running recording without ending it, or lets it go on; outside a recording it
    // does nothing.
    void TogglePause();
    // Start when idle, End when recording or counting down; nothing while encoding.
    void ToggleCapture();

signals:
    void sendCaptureMsgToThread(int nX, int nY, int nWidth, int nHeight, int nRate);
    void sendEndCaptureMsgToThread();
    void sendQuitMsgToThread();
    void sendEncodeMsgToThread(float fRatio);
    void sendPauseMsgToThread(bool bPause);

private slots:
    void btnCaptureClick();
    void btnCloseClick();
    void btnTopClick();
    void btnEditClick();
    void btnCreateClick();
    void btnMoreClick();
    void ShowAboutDlg();
    void menuOpenGif();
    void WindowTop();
    void menuCaptureRate(QAction* action);
    void menuRecordCursor(bool bChecked);
    void menuHighlightClicks(bool bChecked);
    void menuLanguage(QAction* action);
    void recvCaptureIngMsg(int nCaptureFrames);
    void recvCaptureEndMsg(int nCaptureFrames);
    void recvEncodeIngMsg(int nEncodePercentage);
    void recvEncodeEndMsg(int nFileID);
    void recvCapturePausedMsg(int nCaptureFrames);
    void recvCaptureFailedMsg(int nCaptureFrames, const QString& strReason);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Escape does nothing here: a dialog's default would close the window and lose a recording.
    void keyPressEvent(QKeyEvent* event) override;
    // While the window is pinned, every other window of the program that opens is stacked
    // above it.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void stopThread();
    void ReadAppConfig();
    // Fits a size read from the settings to the available part of the primary screen.
    QSize FitToScreen(const QSize& szStored) const;
    void WriteAppConfig();
    // Pins the window again when it was pinned at the end of the last run.
    void RestoreTop();
    void initControl();
    void initTitleBar();
    void initButtonBar();
    void initStatusBar();
    // Runs the frame editor on the worker's frames; accepted, it starts an encoding at its scale.
    void RunFrameEditor();
    void region(const QPoint& global);
    void UpdateCaptureRect();
    void ResizeBy(int nGlobalX, int nGlobalY);
    // Tells the user, and returns false, when the screen cannot be read at the capture rectangle
    // along route.
    bool CanCaptureScreen(CaptureRoute route, const QRect& rcGlobal);
    // What Start does once the screen can be read: the captions go, then the countdown or the
    // capture.
    void BeginRecording(const QRect& rcGlobal);
    // Sends the capture command for rcGlobal and enters the capturing state.
    void StartCapture(const QRect& rcGlobal);
    void CancelCountdown();
    // Asks the desktop for the screen, for a recording of rcGlobal in a Wayland session.
    void OpenScreenCast(const QRect& rcGlobal);
    void ScreenCastReady(const QRect& rcGlobal, bool bSpansMonitors);
    void ScreenCastFailed(ScreenCastPortal::Failure nFailure, const QString& strDetail);
    // Back to idle from AskingDesktop, with the label as Start found it.
    void StopAskingDesktop();
    // Ends the portal session of the last Start, if any.
    void EndScreenCast();
    // The recorded time beside the frame count, and whether the recording is paused.
    void ShowElapsed();
    // Says why a recording ended by itself, without blocking, so Create and Edit are at hand at
    // once; the box goes with the window.
    void TellCaptureStopped(const QString& strText);

    int nStatus = Idle;
    int nCaptureRate = 20;
    float fRatio = 100.0f;
    bool bTop = false;
    // The pointer is drawn into the frames of the next recording (setting "RecordCursor").
    bool bRecordCursor = false;
    // Mouse presses are ringed in the frames of the next recording (setting "HighlightClicks").
    bool bHighlightClicks = false;
    QRect rcCapture;
    bool bRecMark = false;
    bool bPressed = false;
    QPoint ptDragOffset;
    // Why this desktop cannot record the pointer, empty when it can; tests put their own here.
    QString (*pfnCursorUnavailable)() = nullptr;
    // Likewise why it cannot read mouse presses.
    QString (*pfnClicksUnavailable)() = nullptr;
    // How Start reads the screen in this session; tests put their own here.
    CaptureRoute (*pfnCaptureRoute)() = nullptr;
    // The portal session and the stream of a Start in a Wayland session; tests put stand-ins here.
    ScreenCastStart::NewPortal fnNewPortal;
    ScreenCastStart::ConnectStream fnConnectStream;
    // The screen cast of the Start being prepared or of the running recording; null otherwise.
    ScreenCastStart* pCast = nullptr;
    // What the status label said when Start began asking the desktop.
    QString strStatusBeforeAsking;
    int nRegion = RegionNone;
    GifThread* pThread = nullptr;
    QMenu* menuMore = nullptr;
    QWidget* wgtTitleBar = nullptr;
    QWidget* wgtButtonBar = nullptr;
    QWidget* wgtCaptureArea = nullptr;
    QWidget* wgtStatusBar = nullptr;
    QLabel* lblStatus = nullptr;
    QPushButton* pbCapture = nullptr;
    QPushButton* pbMore = nullptr;
    QPushButton* pbTop = nullptr;
    // Shown only while recording.
    QPushButton* pbPause = nullptr;
    QLabel* lblElapsed = nullptr;
    Countdown* pCountdown = nullptr;
    // Seconds between Start and the first frame (setting "Countdown"), 0 for none.
    int nCountdownSeconds = 0;
    // The screen rectangle Start chose, recorded once the countdown is over.
    QRect rcCountdownCapture;
    bool bPaused = false;
    CxRecordClock recClock;
    // Why the worker is ending the running capture by itself, told with its end report.
    QString strStopNotice;
};
