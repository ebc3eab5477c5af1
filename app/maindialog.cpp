#include "app/maindialog.h"

#include "app/aboutdialog.h"
#include "app/countdown.h"
#include "app/desktopcheck.h"
#include "app/globalshortcuts.h"
#include "app/moremenu.h"
#include "app/opengif.h"
#include "app/pointermenu.h"
#include "app/settingsstore.h"
#include "app/singleinstance.h"
#include "app/translation.h"
#include "app/windowedge.h"
#include "app/windowplace.h"
#include "captions/cxcaption.h"
#include "editing/gifeditdialog.h"
#include "editing/gifsizedialog.h"
#include "preview/previewdialog.h"
#include "recording/clickoverlay.h"
#include "recording/cursoroverlay.h"
#include "recording/gifthread.h"
#include "recording/sparememory.h"

#include <new>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWindow>

namespace {

const int kTitleBarHeight = 20;
const int kButtonBarHeight = 29;
const int kStatusBarHeight = 36;
// Width of the bands along the window's border that resize it instead of moving it.
const int kBorderBand = 3;
// The portal's restore token: a Wayland session's Start asks the user once, not every time.
const QLatin1String kScreenCastTokenKey("ScreenCastRestoreToken");

} // namespace

MainDialog::MainDialog(QWidget* parent)
    : QDialog(parent)
    , pfnCursorUnavailable(&CursorOverlay::WhyUnavailable)
    , pfnClicksUnavailable(&ClickOverlay::WhyUnavailable)
    , pfnCaptureRoute(&CurrentCaptureRoute)
    , fnNewPortal(ScreenCastStart::DesktopPortal())
    , fnConnectStream(ScreenCastStart::PipeWireStreams())
{
    ReadAppConfig();
    bTop = false;
    fRatio = 100.0f;
    nStatus = Idle;
    bRecMark = false;
    initControl();
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setAttribute(Qt::WA_TranslucentBackground);
    RestoreTop();
    bPressed = false;
    nRegion = RegionNone;
    setAttribute(Qt::WA_MouseTracking);

    pThread = new GifThread(this);
    connect(this, &MainDialog::sendCaptureMsgToThread, pThread, &GifThread::revCaptureMsgFromMain);
    connect(this, &MainDialog::sendEndCaptureMsgToThread, pThread,
        &GifThread::revEndCaptureMsgFromMain);
    connect(this, &MainDialog::sendQuitMsgToThread, pThread, &GifThread::revEndThread);
    connect(this, &MainDialog::sendEncodeMsgToThread, pThread, &GifThread::revEncodeMsgFromMain);
    connect(pThread, &GifThread::sendCaptureIngMsgToMain, this, &MainDialog::recvCaptureIngMsg);
    connect(pThread, &GifThread::sendCaptureEndMsgToMain, this, &MainDialog::recvCaptureEndMsg);
    connect(pThread, &GifThread::sendEncodeIngMsgToMain, this, &MainDialog::recvEncodeIngMsg);
    connect(pThread, &GifThread::sendEncodeEndMsgToMain, this, &MainDialog::recvEncodeEndMsg);
    connect(this, &MainDialog::sendPauseMsgToThread, pThread, &GifThread::revPauseMsgFromMain);
    connect(
        pThread, &GifThread::sendCapturePausedMsgToMain, this, &MainDialog::recvCapturePausedMsg);
    connect(
        pThread, &GifThread::sendCaptureFailedMsgToMain, this, &MainDialog::recvCaptureFailedMsg);
    pThread->start(QThread::InheritPriority);

    pCountdown = new Countdown(this);
    connect(pCountdown, &Countdown::finished, this, [this] {
        if (nStatus == CountingDown)
            StartCapture(rcCountdownCapture);
    });
    connect(new QShortcut(QKeySequence(Qt::Key_P), this), &QShortcut::activated, this,
        &MainDialog::TogglePause);

    // Start/End and Pause from keys held while another program has the focus, and from the
    // command line of a second `tavrel`; both arrive from the event loop.
    auto* pShortcuts = new GlobalShortcuts(this);
    connect(pShortcuts, &GlobalShortcuts::startEndPressed, this, &MainDialog::ToggleCapture);
    connect(pShortcuts, &GlobalShortcuts::pausePressed, this, &MainDialog::TogglePause);
    if (SingleInstance* pInstance = SingleInstance::Current())
        connect(
            pInstance, &SingleInstance::commandReceived, this, [this](const QString& strCommand) {
                if (strCommand == SingleInstance::kPause)
                    TogglePause();
                else if (strCommand == SingleInstance::kToggle
                    || (strCommand == SingleInstance::kStart && nStatus == Idle)
                    || (strCommand == SingleInstance::kStop
                        && (nStatus == Capturing || nStatus == CountingDown
                            || nStatus == AskingDesktop)))
                    ToggleCapture();
            });
}

MainDialog::~MainDialog()
{
    WriteAppConfig();
    // Stopped here rather than from the destroyed() signal: by the time QObject emits that, this
    // object is no longer a MainDialog and none of its members may be called.
    stopThread();
}

void MainDialog::stopThread()
{
    emit sendQuitMsgToThread();
    pThread->quit();
    pThread->wait();
}

void MainDialog::ReadAppConfig()
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    nCaptureRate = settings.value(QStringLiteral("CaptureRate"), 20).toInt();
    // A damaged value (0, negative, not a number) could not drive the capture loop.
    if (nCaptureRate <= 0)
        nCaptureRate = 20;
    const int nWidth = settings.value(QStringLiteral("DialogWidth"), 400).toInt();
    const int nHeight = settings.value(QStringLiteral("DialogHeight"), 400).toInt();
    resize(FitToScreen(QSize(nWidth, nHeight)));
    // Without a stored place the window goes where the window manager puts new windows.
    if (settings.contains(QStringLiteral("DialogX"))
        && settings.contains(QStringLiteral("DialogY"))) {
        const QPoint ptStored(settings.value(QStringLiteral("DialogX")).toInt(),
            settings.value(QStringLiteral("DialogY")).toInt());
        QList<QRect> lstScreens;
        for (const QScreen* pScreen : QGuiApplication::screens())
            lstScreens << pScreen->availableGeometry();
        const QScreen* pPrimary = QGuiApplication::primaryScreen();
        move(pPrimary == nullptr ? ptStored
                                 : FitWindowPosition(ptStored, size(), kTitleBarHeight, lstScreens,
                                     pPrimary->availableGeometry()));
    }
    nCountdownSeconds = Countdown::Usable(settings.value(QStringLiteral("Countdown"), 0).toInt());
    bRecordCursor = settings.value(QStringLiteral("RecordCursor"), false).toBool();
    bHighlightClicks = settings.value(QStringLiteral("HighlightClicks"), false).toBool();
}

QSize MainDialog::FitToScreen(const QSize& szStored) const
{
    // A size stored on a larger screen would put the controls off-screen and record black where
    // the rectangle leaves the screen.
    const QScreen* pScreen = QGuiApplication::primaryScreen();
    if (pScreen == nullptr)
        return szStored;
    return szStored.boundedTo(pScreen->availableGeometry().size());
}

void MainDialog::WriteAppConfig()
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    settings.setValue(QStringLiteral("DialogWidth"), width());
    settings.setValue(QStringLiteral("DialogHeight"), height());
    settings.setValue(QStringLiteral("CaptureRate"), nCaptureRate);
    settings.setValue(QStringLiteral("RecordCursor"), bRecordCursor);
    settings.setValue(QStringLiteral("HighlightClicks"), bHighlightClicks);
    settings.setValue(QStringLiteral("DialogX"), x());
    settings.setValue(QStringLiteral("DialogY"), y());
    settings.setValue(QStringLiteral("OnTop"), bTop);
    settings.setValue(QStringLiteral("Countdown"), nCountdownSeconds);
    settings.sync();
}

void MainDialog::RestoreTop()
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    if (!settings.value(QStringLiteral("OnTop"), false).toBool())
        return;
    // The hint goes in with the window's first flags, so the window is not shown before it is
    // asked to be.
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    pbTop->setChecked(true);
    bTop = true;
    qApp->installEventFilter(this);
}

void MainDialog::initControl()
{
    setSizeGripEnabled(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    initTitleBar();
    initButtonBar();
    wgtCaptureArea = new QWidget(this);
    wgtCaptureArea->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    initStatusBar();
    layout->addWidget(wgtTitleBar);
    layout->addWidget(wgtButtonBar);
    layout->addWidget(wgtCaptureArea);
    layout->addWidget(wgtStatusBar);
    // The strips reach the window's border, so the pointer is over one of them in the border
    // bands. A widget drops button-less moves unless it tracks them; tracked, the strips leave
    // them unhandled and they reach the window's hit test.
    for (QWidget* wgtStrip : { wgtTitleBar, wgtButtonBar, wgtCaptureArea, wgtStatusBar })
        wgtStrip->setMouseTracking(true);
}

void MainDialog::initTitleBar()
{
    wgtTitleBar = new QWidget(this);
    wgtTitleBar->setMinimumHeight(kTitleBarHeight);
    wgtTitleBar->setMaximumHeight(kTitleBarHeight);
    auto* layout = new QHBoxLayout(wgtTitleBar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addStretch();
    auto makeButton = [this, layout](const char* styleSheet) {
        auto* pb = new QPushButton(wgtTitleBar);
        pb->setFixedSize(24, 20);
        pb->setStyleSheet(QLatin1String(styleSheet));
        layout->addWidget(pb);
        return pb;
    };
    pbMore = makeButton("QPushButton::menu-indicator{image:none}"
                        "QPushButton{border-image:url(:/btn/image/setting.png);}"
                        "QPushButton:hover{border-image:url(:/btn/image/setting_mouseon.png);}");
    pbTop = makeButton("QPushButton{border-image:url(:/btn/image/ding.png);}"
                       "QPushButton:checked{border-image:url(:/btn/image/ding_cancel.png);}");
    pbTop->setCheckable(true);
    pbTop->setChecked(false);
    pbTop->setToolTip(tr("窗口置顶"));
    makeButton("QPushButton{border-image:url(:/btn/image/max.png);}");
    QPushButton* pbClose
        = makeButton("QPushButton{border-image:url(:/btn/image/Cancel.png);}"
                     "QPushButton:hover{border-image:url(:/btn/image/Cancel_mouseon.png);}");
    connect(pbClose, &QPushButton::clicked, this, &MainDialog::btnCloseClick);
    connect(pbTop, &QPushButton::clicked, this, &MainDialog::btnTopClick);
    connect(pbMore, &QPushButton::clicked, this, &MainDialog::btnMoreClick);
}

void MainDialog::initButtonBar()
{
    wgtButtonBar = new QWidget(this);
    wgtButtonBar->setFixedHeight(kButtonBarHeight);
    auto* layout = new QHBoxLayout(wgtButtonBar);
    layout->setSpacing(0);
    layout->setContentsMargins(5, 0, 0, 0);
    auto makeButton = [this, layout](const QString& strText) {
        auto* pb = new QPushButton(strText, wgtButtonBar);
        pb->setFlat(true);
        pb->setStyleSheet(QStringLiteral("color: black"));
        layout->addWidget(pb);
        return pb;
    };
    pbCapture = makeButton(QWidget::tr("开始"));
    QPushButton* pbEdit = makeButton(QWidget::tr("编辑"));
    QPushButton* pbCreate = makeButton(QWidget::tr("生成动画"));
    // After the others, so showing it while recording moves none of them.
    pbPause = makeButton(tr("暂停"));
    pbPause->setToolTip(tr("暂停或继续录制（P）"));
    pbPause->hide();
    connect(pbPause, &QPushButton::clicked, this, &MainDialog::TogglePause);
    layout->addStretch();
    connect(pbCapture, &QPushButton::clicked, this, &MainDialog::btnCaptureClick);
    connect(pbCreate, &QPushButton::clicked, this, &MainDialog::btnCreateClick);
    connect(pbEdit, &QPushButton::clicked, this, &MainDialog::btnEditClick);
}

void MainDialog::initStatusBar()
{
    wgtStatusBar = new QWidget(this);
    wgtStatusBar->setFixedHeight(kStatusBarHeight);
    // Room for the recorded time beside the frame count; the strip has no background of its own,
    // so the extra width shows only as that text.
    wgtStatusBar->setMaximumWidth(300);
    auto* layout = new QHBoxLayout(wgtStatusBar);
    layout->setSpacing(0);
    lblStatus = new QLabel(wgtStatusBar);
    lblStatus->setStyleSheet(QStringLiteral("QLabel{font: bold; color:white;}"));
    layout->addWidget(lblStatus);
    lblElapsed = new QLabel(wgtStatusBar);
    lblElapsed->setStyleSheet(QStringLiteral("QLabel{font: bold; color:white;}"));
    lblElapsed->hide();
    layout->addWidget(lblElapsed);
    layout->addStretch();
}

void MainDialog::UpdateCaptureRect()
{
    const int nTop = wgtTitleBar->height() + wgtButtonBar->height();
    rcCapture = QRect(
        QPoint(5, nTop), QPoint(wgtCaptureArea->width() - 6, wgtCaptureArea->height() + nTop - 1));
}

void MainDialog::resizeEvent(QResizeEvent* event)
{
    UpdateCaptureRect();
    if (nStatus == Idle && rcCapture.width() > 0)
        lblStatus->setText(QString::number(rcCapture.width()) + QStringLiteral(" x ")
            + QString::number(rcCapture.height()));
    QDialog::resizeEvent(event);
}

void MainDialog::paintEvent(QPaintEvent*)
{
    UpdateCaptureRect();
    const int nW = width();
    const int nH = height();
    const int nB = rcCapture.bottom();
    QPainter painter(this);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(78, 161, 220));
    painter.drawRoundedRect(QRectF(0, 0, nW, nH), 5, 5, Qt::AbsoluteSize);

    painter.setPen(QPen(Qt::white, 2.0));
    painter.drawLine(nW - 18, nH - 18, nW - 7, nH - 7);
    painter.drawLine(nW - 7, nH - 13, nW - 7, nH - 7);
    painter.drawLine(nW - 13, nH - 7, nW - 7, nH - 7);

    QLinearGradient gradient(0, 20, 0, 49);
    gradient.setColorAt(0, Qt::white);
    gradient.setColorAt(1, QColor(227, 227, 227));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRect(QRect(QPoint(5, 20), QPoint(nW - 6, 48)));

    if (bRecMark) {
        painter.setBrush(QColor(255, 210, 0));
        const QPoint left[] = { { 0, nB - 10 }, { 0, nB + 5 }, { 20, nB + 5 } };
        const QPoint right[] = { { nW, nB - 10 }, { nW, nB + 5 }, { nW - 20, nB + 5 } };
        painter.drawPolygon(left, 3);
        painter.drawPolygon(right, 3);
    }

    QFont font;
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(QPoint(4, 0), QPoint(303, 19)), Qt::AlignLeft | Qt::AlignVCenter,
        QStringLiteral("Tavrel(Mirabou)"));

    // Clearing, not painting, makes the rectangle see-through: the compositor shows the desktop
    // there and the worker grabs exactly that.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.fillRect(rcCapture, QBrush(Qt::black, Qt::SolidPattern));
}

void MainDialog::reject() { close(); }

void MainDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool MainDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Installed on the application only while the window is pinned. A window shown without a
    // transient parent is stacked by the window manager in the normal layer, beneath the pinned
    // frame, whose see-through middle then takes its clicks; as a transient of the frame it is
    // kept above it. Pop-up menus and tool tips are above every window already.
    if (event->type() == QEvent::Show && watched != this && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        const Qt::WindowType type = w->windowType();
        QWindow* pWindow = w->windowHandle();
        if (w->isWindow() && type != Qt::Popup && type != Qt::ToolTip && pWindow != nullptr
            && pWindow->transientParent() == nullptr && windowHandle() != nullptr)
            pWindow->setTransientParent(windowHandle());
    }
    return QDialog::eventFilter(watched, event);
}

void MainDialog::closeEvent(QCloseEvent* event)
{
    if (nStatus == Encoding) {
        QMessageBox::information(nullptr, tr("Notice"), tr("App is encoding...\nPlease wait."));
        event->ignore();
        return;
    }
    event->accept();
}

void MainDialog::region(const QPoint& global)
{
    nRegion = EdgeRegion(
        QRect(mapToGlobal(QPoint(0, 0)), mapToGlobal(QPoint(width() - 1, height() - 1))), global,
        kBorderBand);
    setCursor(EdgeCursor(nRegion));
}

void MainDialog::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton)
        return;
    if (event->button() != Qt::LeftButton) {
        QDialog::mousePressEvent(event);
        return;
    }
    bPressed = true;
    if (nRegion == RegionNone)
        ptDragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    else
        grabMouse();
}

void MainDialog::ResizeBy(int nGlobalX, int nGlobalY)
{
    const QRect rcWindow(mapToGlobal(QPoint(0, 0)), mapToGlobal(QPoint(width() - 1, height() - 1)));
    setGeometry(ResizeByEdge(rcWindow, nRegion, QPoint(nGlobalX, nGlobalY), minimumSize()));
}

void MainDialog::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint ptGlobal = event->globalPosition().toPoint();
    if (!bPressed) {
        region(ptGlobal);
    } else if (nRegion == RegionNone) {
        move(ptGlobal - ptDragOffset);
        event->accept();
    } else {
        ResizeBy(ptGlobal.x(), ptGlobal.y());
    }
    QDialog::mouseMoveEvent(event);
}

void MainDialog::mouseReleaseEvent(QMouseEvent* event)
{
    bPressed = false;
    if (nRegion != RegionNone) {
        releaseMouse();
        setCursor(Qt::ArrowCursor);
    }
    QDialog::mouseReleaseEvent(event);
}

bool MainDialog::CanCaptureScreen(CaptureRoute route, const QRect& rcGlobal)
{
    if (route == CaptureRoute::NeedsXWayland) {
        QMessageBox::information(nullptr, tr("屏幕录制不可用"),
            tr("在Wayland会话中，录制需要本程序通过XWayland运行，"
               "这样捕获窗口才能知道自己在屏幕上的位置。\n"
               "请在桌面上启用XWayland，不要把QT_QPA_PLATFORM设为wayland，然后重新启动本程序。"));
        return false;
    }
    if (route == CaptureRoute::ScreenCast)
        return true; // the portal says for itself whether it hands out the screen
    // One pixel is enough to learn whether this session lets the program read the screen at all.
    QScreen* pScreen = QGuiApplication::primaryScreen();
    if (pScreen == nullptr || pScreen->grabWindow(0, rcGlobal.x(), rcGlobal.y(), 1, 1).isNull()) {
        QMessageBox::information(
            nullptr, tr("屏幕录制不可用"), tr("无法读取屏幕内容，录制已取消。"));
        return false;
    }
    return true;
}

void MainDialog::ToggleCapture() { btnCaptureClick(); }

void MainDialog::btnCaptureClick()
{
    if (nStatus == CountingDown) {
        CancelCountdown();
        return;
    }
    if (nStatus == AskingDesktop) {
        StopAskingDesktop();
        return;
    }
    if (nStatus == Capturing) {
        emit sendEndCaptureMsgToThread();
        return;
    }
    if (nStatus != Idle)
        return;
    UpdateCaptureRect();
    // A rectangle the output size dialog could not encode would leave the user a recording
    // with no way on.
    if (rcCapture.width() < kMinCaptureSide || rcCapture.height() < kMinCaptureSide) {
        QMessageBox::information(nullptr, tr("Notice"),
            tr("捕获区域太小（%1 x %2）：宽和高都至少需要%3像素。\n请把窗口放大后再开始。")
                .arg(qMax(0, rcCapture.width()))
                .arg(qMax(0, rcCapture.height()))
                .arg(kMinCaptureSide));
        return;
    }
    const QPoint ptOrigin = mapToGlobal(QPoint(0, 0));
    const QRect rcGlobal = rcCapture.translated(ptOrigin);
    const CaptureRoute route = pfnCaptureRoute();
    if (!CanCaptureScreen(route, rcGlobal))
        return;
    if (route == CaptureRoute::ScreenCast)
        OpenScreenCast(rcGlobal);
    else
        BeginRecording(rcGlobal);
}

void MainDialog::BeginRecording(const QRect& rcGlobal)
{
    // The captions belong to the frames this Start is about to free.
    FreeCaptions();
    if (nCountdownSeconds > 0) {
        // The previous recording goes now, as with any Start: an End during the countdown
        // leaves no frames.
        pThread->FreeImgLst();
        nStatus = CountingDown;
        pbCapture->setText(tr("结束"));
        rcCountdownCapture = rcGlobal;
        pCountdown->Start(nCountdownSeconds, rcCapture);
        return;
    }
    StartCapture(rcGlobal);
}

void MainDialog::StartCapture(const QRect& rcGlobal)
{
    // The screen cast's stream in a Wayland session, else the X server.
    pThread->SetCaptureSource(pCast != nullptr ? pCast->TakeSource() : nullptr);
    pThread->SetRecordCursor(bRecordCursor && pfnCursorUnavailable().isEmpty());
    pThread->SetHighlightClicks(bHighlightClicks && pfnClicksUnavailable().isEmpty());
    nStatus = Capturing;
    pbCapture->setText(tr("结束"));
    bPaused = false;
    pbPause->setText(tr("暂停"));
    pbPause->show();
    recClock.Start();
    emit sendCaptureMsgToThread(
        rcGlobal.x(), rcGlobal.y(), rcGlobal.width(), rcGlobal.height(), nCaptureRate);
}

void MainDialog::CancelCountdown()
{
    pCountdown->Cancel();
    EndScreenCast();
    nStatus = Idle;
    pbCapture->setText(tr("开始"));
    lblStatus->setText(QStringLiteral("0 Frames"));
}

void MainDialog::OpenScreenCast(const QRect& rcGlobal)
{
    // Nothing of the last recording changes until the desktop has answered: a refusal leaves
    // the frames, the captions and the label as they were.
    nStatus = AskingDesktop;
    pbCapture->setEnabled(false);
    strStatusBeforeAsking = lblStatus->text();
    lblStatus->setText(tr("等待桌面授权..."));
    pCast = new ScreenCastStart(fnNewPortal, fnConnectStream, this);
    connect(pCast, &ScreenCastStart::tokenReceived, this, [](const QString& strToken) {
        // Kept at once: the portal hands out each token once, and the old one is spent.
        QSettings settings(kSettingsOrganisation, kSettingsApplication);
        if (strToken.isEmpty())
            settings.remove(kScreenCastTokenKey);
        else
            settings.setValue(kScreenCastTokenKey, strToken);
        settings.sync();
    });
    connect(pCast, &ScreenCastStart::ready, this,
        [this, rcGlobal](bool bSpansMonitors) { ScreenCastReady(rcGlobal, bSpansMonitors); });
    connect(pCast, &ScreenCastStart::failed, this, &MainDialog::ScreenCastFailed);
    // Sharing stopped at the desktop ends the recording as End does: the frames so far stay.
    connect(pCast, &ScreenCastStart::ended, this, [this] {
        if (nStatus == Capturing)
            emit sendEndCaptureMsgToThread();
    });
    const QSettings settings(kSettingsOrganisation, kSettingsApplication);
    // The compositor draws the pointer into the stream; the X server's pointer is not the one
    // the user sees over Wayland windows.
    pCast->Open(rcGlobal, bRecordCursor && pfnCursorUnavailable().isEmpty(),
        settings.value(kScreenCastTokenKey).toString());
}

void MainDialog::ScreenCastReady(const QRect& rcGlobal, bool bSpansMonitors)
{
    if (nStatus != AskingDesktop)
        return;
    nStatus = Idle;
    pbCapture->setEnabled(true);
    lblStatus->setText(strStatusBeforeAsking);
    if (bSpansMonitors) {
        // Said without blocking: the recording goes on.
        auto* box = new QMessageBox(QMessageBox::Information, tr("Notice"),
            tr("捕获区域跨越了多个显示器：只录制区域中心所在的显示器，"
               "伸出该显示器的部分不会录下。"),
            QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
    BeginRecording(rcGlobal);
}

void MainDialog::ScreenCastFailed(ScreenCastPortal::Failure nFailure, const QString& strDetail)
{
    if (nStatus != AskingDesktop)
        return;
    StopAskingDesktop();
    QMessageBox::information(
        nullptr, tr("屏幕录制不可用"), ScreenCastStart::FailureText(nFailure, strDetail));
}

void MainDialog::StopAskingDesktop()
{
    EndScreenCast();
    nStatus = Idle;
    pbCapture->setEnabled(true);
    lblStatus->setText(strStatusBeforeAsking);
}

void MainDialog::EndScreenCast()
{
    if (pCast == nullptr)
        return;
    // Later, not now: this may run inside one of the session's own signals.
    pCast->disconnect(this);
    pCast->deleteLater();
    pCast = nullptr;
}

void MainDialog::TogglePause()
{
    if (nStatus != Capturing)
        return;
    bPaused = !bPaused;
    if (bPaused)
        recClock.Pause();
    else
        recClock.Resume();
    pbPause->setText(bPaused ? tr("继续") : tr("暂停"));
    emit sendPauseMsgToThread(bPaused);
    ShowElapsed();
}

void MainDialog::ShowElapsed()
{
    const QString strElapsed = CxRecordClock::Format(recClock.ElapsedMs());
    lblElapsed->setText(bPaused ? tr("已暂停") + QStringLiteral(" · ") + strElapsed : strElapsed);
    lblElapsed->show();
}

void MainDialog::btnCloseClick()
{
    if (nStatus == Idle)
        close();
}

void MainDialog::btnTopClick() { WindowTop(); }

void MainDialog::WindowTop()
{
    Qt::WindowFlags flags = windowFlags() & ~Qt::WindowStaysOnTopHint;
    if (!bTop)
        flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);
    // Changing the flags hides the window.
    show();
    pbTop->setChecked(!bTop);
    bTop = !bTop;
    if (bTop)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

void MainDialog::btnEditClick()
{
    if (nStatus != Idle || pThread->lstImg.isEmpty())
        return;
    RunFrameEditor();
}

void MainDialog::RunFrameEditor()
{
    if (pThread->lstImg.isEmpty())
        return; // the editor needs a frame to show
    // Memory that runs out while the editor builds its entries runs out inside the widgets' own
    // code, which ends the program; asked first, the frames stay and the window goes on.
    const int nFrames = int(pThread->lstImg.size());
    GifEditDialog* dlg = nullptr;
    if (HasSpareMemory(FrameEditorMemory(nFrames))) {
        try {
            dlg = new GifEditDialog(nullptr, fRatio, &pThread->lstImg);
        } catch (const std::bad_alloc&) {
            // Answered below, as memory that was not there.
        }
    }
    if (dlg == nullptr) {
        ReturnFreedMemory();
        QMessageBox::information(
            nullptr, tr("Notice"), tr("内存不足，无法为%1帧打开帧编辑器。").arg(nFrames));
        return;
    }
    if (dlg->exec() == QDialog::Accepted) {
        nStatus = Encoding;
        fRatio = dlg->GetOutputRatio();
        emit sendEncodeMsgToThread(fRatio);
    }
    delete dlg;
}

void MainDialog::btnCreateClick()
{
    if (nStatus != Idle || pThread->lstImg.isEmpty())
        return;
    // An opened GIF may hold more frames than one GIF of ours takes: say so before encoding, and
    // going back means the editor, where frames can be deleted.
    const int nFrames = int(pThread->lstImg.size());
    if (nFrames > GifThread::kMaxFrames && !GifEditDialog::AcceptFrameLimit(nFrames)) {
        RunFrameEditor();
        return;
    }
    const QSize size = pThread->lstImg.first()->PictureSize();
    auto* dlg = new GifSizeDialog(nullptr, size.width(), size.height(), fRatio);
    if (dlg->exec() == QDialog::Accepted) {
        fRatio = dlg->GetOutputRatio();
        nStatus = Encoding;
        emit sendEncodeMsgToThread(fRatio);
    }
    delete dlg;
}

void MainDialog::btnMoreClick()
{
    menuMore = BuildMoreMenu(this);
    ExecMenuAtPointer(menuMore, pbMore);
    delete menuMore;
    menuMore = nullptr;
}

void MainDialog::menuCaptureRate(QAction* action)
{
    const QString strText = action->text();
    nCaptureRate = strText.left(strText.indexOf(QLatin1Char(' '))).toInt();
}

void MainDialog::menuRecordCursor(bool bChecked) { bRecordCursor = bChecked; }

void MainDialog::menuHighlightClicks(bool bChecked) { bHighlightClicks = bChecked; }

void MainDialog::menuLanguage(QAction* action)
{
    const QString strChoice = action->data().toString();
    if (strChoice == StoredLanguage())
        return;
    StoreLanguage(strChoice);
    // The tables are installed once, before any window is made: every text already built would
    // keep its old language, so the change waits for the next start, and says so.
    QMessageBox::information(nullptr, tr("Notice"), tr("语言将在下次启动时生效。"));
}

void MainDialog::ShowAboutDlg()
{
    auto* dlg = new AboutDialog;
    dlg->exec();
    delete dlg;
}

void MainDialog::menuOpenGif()
{
    if (nStatus != Idle)
        return;
    const QString strPath = QFileDialog::getOpenFileName(this, tr("打开Gif"),
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QLatin1Char('/'),
        QStringLiteral("gif(*.gif)"));
    if (strPath.isEmpty())
        return;
    OpenGif(strPath);
}

bool MainDialog::OpenGif(QString strPath)
{
    if (nStatus != Idle)
        return false; // the worker owns the frames while it records or encodes
    // Checked before anything is deleted: a file that cannot be opened must leave the recording
    // and its captions as they were.
    if (!QFileInfo::exists(strPath)) {
        QMessageBox::information(nullptr, tr("打开Gif"),
            tr("文件不存在：%1").arg(QDir::toNativeSeparators(strPath)), QMessageBox::Ok);
        return false;
    }
    if (!IsReadableGif(strPath)) {
        QMessageBox::information(nullptr, tr("打开Gif"),
            tr("无法读取GIF文件：%1").arg(QDir::toNativeSeparators(strPath)), QMessageBox::Ok);
        return false;
    }
    FreeCaptions();
    const GifReadResult result = ReadGifFrames(strPath, this, &pThread->lstImg);
    if (result == GifReadResult::NoFrame)
        QMessageBox::information(nullptr, tr("打开Gif"),
            tr("文件中没有可以读取的帧：%1").arg(QDir::toNativeSeparators(strPath)),
            QMessageBox::Ok);
    if (result == GifReadResult::OutOfMemory)
        QMessageBox::information(nullptr, tr("打开Gif"),
            tr("内存不足，无法打开GIF文件：%1").arg(QDir::toNativeSeparators(strPath)),
            QMessageBox::Ok);
    if (result == GifReadResult::NoFrame || result == GifReadResult::Cancelled
        || result == GifReadResult::OutOfMemory)
        return false;
    fRatio = 100.0f;
    RunFrameEditor();
    return result == GifReadResult::Complete;
}

void MainDialog::recvCaptureIngMsg(int nCaptureFrames)
{
    lblStatus->setText(QString::number(nCaptureFrames) + QStringLiteral(" Frames"));
    if (nStatus == Capturing)
        ShowElapsed();
    // A grab made just before the pause arrives after it; the mark stays as the pause left it.
    if (bPaused)
        return;
    const int r = nCaptureRate;
    if (r < 2) {
        bRecMark = nCaptureFrames % 2 == 1;
        update();
    } else if (nCaptureFrames % r == 1) {
        bRecMark = true;
        update();
    } else if (nCaptureFrames % ((r + 1) / 2) == 1) {
        bRecMark = false;
        update();
    }
}

void MainDialog::recvCapturePausedMsg(int nCaptureFrames)
{
    // A report of a pause that was lifted since is old news.
    if (nStatus != Capturing || !bPaused)
        return;
    lblStatus->setText(QString::number(nCaptureFrames) + QStringLiteral(" Frames"));
    ShowElapsed();
}

void MainDialog::recvCaptureEndMsg(int nCaptureFrames)
{
    // The worker has let go of the stream by now; the session behind it ends too.
    EndScreenCast();
    nStatus = Idle;
    bPaused = false;
    pbPause->hide();
    lblElapsed->hide();
    pbCapture->setText(tr("开始"));
    bRecMark = false;
    repaint();
    // The worker ended the recording by itself: its frames could not all be kept, or it reached
    // the frames one GIF holds.
    const QString strNotice = std::exchange(strStopNotice, QString());
    if (!strNotice.isEmpty())
        TellCaptureStopped(strNotice);
    else if (nCaptureFrames >= GifThread::kMaxFrames)
        TellCaptureStopped(tr("已录满%1帧，这是Tavrel一次能生成的最多帧数，录制已自动结束。")
                               .arg(GifThread::kMaxFrames));
}

void MainDialog::recvCaptureFailedMsg(int nCaptureFrames, const QString& strReason)
{
    strStopNotice = strReason.isEmpty()
        ? tr("内存不足，录制已在第%1帧结束。").arg(nCaptureFrames)
        : tr("无法保存帧，录制已在第%1帧结束：%2").arg(nCaptureFrames).arg(strReason);
}

void MainDialog::TellCaptureStopped(const QString& strText)
{
    auto* box
        = new QMessageBox(QMessageBox::Information, tr("Notice"), strText, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void MainDialog::recvEncodeIngMsg(int nEncodePercentage)
{
    lblStatus->setText(
        QStringLiteral("Creating: ") + QString::number(nEncodePercentage) + QStringLiteral("%"));
}

void MainDialog::recvEncodeEndMsg(int nFileID)
{
    nStatus = Idle;
    lblStatus->setText(QStringLiteral("Creating: 100%"));
    // The preview owns the encoding's temporary GIF and deletes it when it goes. Its edit request
    // (Accepted) is answered by the frame editor.
    auto* dlg = new PreviewDialog(this, nFileID);
    dlg->SetRecording(&pThread->lstImg, fRatio);
    const bool bEdit = dlg->exec() == QDialog::Accepted;
    delete dlg;
    if (bEdit)
        RunFrameEditor();
}
