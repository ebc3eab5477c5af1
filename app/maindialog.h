#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>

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
    friend class TestOpenGif;

public:
    explicit MainDialog(QWidget* parent = nullptr);
    ~MainDialog() override;

    // Routes Escape through the close rules, so the window cannot vanish while encoding.
    void reject() override;

    // Replaces the frames and captions with the frames of the GIF at strPath and opens the frame
    // editor on them. A file that is not a readable GIF changes nothing and says so. Returns true
    // when the file was read to the end.
    bool OpenGif(QString strPath);

signals:
    void sendCaptureMsgToThread(int nX, int nY, int nWidth, int nHeight, int nRate);
    void sendEndCaptureMsgToThread();
    void sendQuitMsgToThread();
    void sendEncodeMsgToThread(float fRatio);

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
    void recvCaptureIngMsg(int nCaptureFrames);
    void recvCaptureEndMsg(int nCaptureFrames);
    void recvEncodeIngMsg(int nEncodePercentage);
    void recvEncodeEndMsg(int nFileID);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    enum Status { Capturing = 0, Idle = 1, Encoding = 2 };

    void stopThread();
    void ReadAppConfig();
    void WriteAppConfig();
    void initControl();
    void initTitleBar();
    void initButtonBar();
    void initStatusBar();
    // Runs the frame editor on the worker's frames; accepted, it starts an encoding at its scale.
    void RunFrameEditor();
    void region(const QPoint& global);
    void UpdateCaptureRect();
    void ResizeBy(int nGlobalX, int nGlobalY);
    // Tells the user, and returns false, when the screen cannot be read at the capture rectangle.
    bool CanCaptureScreen(const QRect& rcGlobal);

    int nStatus = Idle;
    int nCaptureRate = 20;
    float fRatio = 100.0f;
    bool bTop = false;
    QRect rcCapture;
    bool bRecMark = false;
    bool bPressed = false;
    QPoint ptDragOffset;
    int nRegion = 8;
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
};
