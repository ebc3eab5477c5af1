#include "recording/clickoverlay.h"

#include "app/desktopcheck.h"

#include <QGuiApplication>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef TAVREL_HAVE_XCB_XINPUT
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#endif

namespace {

qint64 SteadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

#ifdef TAVREL_HAVE_XCB_XINPUT

namespace {

// A connection of our own to the display Qt uses, with XInput 2 announced on it; null when the
// display cannot be reached or offers no raw events. Raw events came with version 2.0; the
// version is asked on our own connection because a client may not announce two different ones,
// and Qt's has announced its own.
xcb_connection_t* OpenRawEventConnection(uint8_t& nOpcode)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    xcb_connection_t* pConn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(pConn) != 0) {
        xcb_disconnect(pConn);
        return nullptr;
    }
    const xcb_query_extension_reply_t* pExtension = xcb_get_extension_data(pConn, &xcb_input_id);
    bool bOffered = pExtension != nullptr && pExtension->present != 0;
    if (bOffered) {
        nOpcode = pExtension->major_opcode;
        xcb_input_xi_query_version_reply_t* pVersion = xcb_input_xi_query_version_reply(
            pConn, xcb_input_xi_query_version(pConn, 2, 2), nullptr);
        bOffered = pVersion != nullptr && pVersion->major_version >= 2;
        std::free(pVersion);
    }
    if (!bOffered) {
        xcb_disconnect(pConn);
        return nullptr;
    }
    return pConn;
}

} // namespace

struct ClickOverlay::Reader {
    xcb_connection_t* pConn = nullptr;
    xcb_window_t wndRoot = 0;
    // A window of this connection that nobody sees: a message sent to it wakes the reading
    // thread out of its wait so that it can end.
    xcb_window_t wndWake = 0;
    uint8_t nOpcode = 0;
    std::thread thread;

    ~Reader()
    {
        if (thread.joinable()) {
            xcb_client_message_event_t wake {};
            wake.response_type = XCB_CLIENT_MESSAGE;
            wake.format = 32;
            wake.window = wndWake;
            // An empty event mask sends the event to the client that made the window: us.
            xcb_send_event(pConn, 0, wndWake, 0, reinterpret_cast<const char*>(&wake));
            xcb_flush(pConn);
            thread.join();
        }
        xcb_disconnect(pConn);
    }

    bool Open()
    {
        pConn = OpenRawEventConnection(nOpcode);
        if (pConn == nullptr)
            return false;
        wndRoot = xcb_setup_roots_iterator(xcb_get_setup(pConn)).data->root;
        wndWake = xcb_generate_id(pConn);
        xcb_create_window(pConn, 0, wndWake, wndRoot, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
            XCB_COPY_FROM_PARENT, 0, nullptr);
        // Raw events go to the root window only. The master pointer's events stand for every
        // mouse attached to it, each press once.
        struct {
            xcb_input_event_mask_t head;
            uint32_t nMask;
        } mask { { XCB_INPUT_DEVICE_ALL_MASTER, 1 }, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS };
        xcb_generic_error_t* pError = xcb_request_check(
            pConn, xcb_input_xi_select_events_checked(pConn, wndRoot, 1, &mask.head));
        const bool bSelected = pError == nullptr;
        std::free(pError);
        return bSelected;
    }

    void Run(ClickOverlay* pOwner)
    {
        while (xcb_generic_event_t* pEvent = xcb_wait_for_event(pConn)) {
            const uint8_t nType = pEvent->response_type & 0x7f;
            bool bWake = false;
            if (nType == XCB_GE_GENERIC) {
                auto* pRaw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(pEvent);
                if (pRaw->extension == nOpcode && pRaw->event_type == XCB_INPUT_RAW_BUTTON_PRESS)
                    Press(pOwner, int(pRaw->detail));
            } else if (nType == XCB_CLIENT_MESSAGE) {
                bWake = reinterpret_cast<xcb_client_message_event_t*>(pEvent)->window == wndWake;
            }
            std::free(pEvent);
            if (bWake)
                break;
        }
    }

    // Raw events carry no position: the pointer is asked for it now, a round trip after the
    // press, before a hand can move it far.
    void Press(ClickOverlay* pOwner, int nButton)
    {
        if (nButton < 1 || nButton > 3)
            return;
        xcb_query_pointer_reply_t* pPointer
            = xcb_query_pointer_reply(pConn, xcb_query_pointer(pConn, wndRoot), nullptr);
        if (pPointer != nullptr)
            pOwner->AddClick(QPoint(pPointer->root_x, pPointer->root_y), nButton);
        std::free(pPointer);
    }
};

#else

struct ClickOverlay::Reader {
    std::thread thread;
    bool Open() { return false; }
    void Run(ClickOverlay*) { }
};

#endif

ClickOverlay::ClickOverlay(Clock fnNowMs)
    : fnNow(fnNowMs ? std::move(fnNowMs) : Clock(&SteadyNowMs))
{
}

ClickOverlay::~ClickOverlay() { Stop(); }

bool ClickOverlay::Listen()
{
    {
        std::lock_guard<std::mutex> lock(mtxClicks);
        lstClicks.clear();
    }
    if (pReader != nullptr)
        return true;
    auto pNew = std::make_unique<Reader>();
    if (!pNew->Open())
        return false;
    pNew->thread = std::thread([this, p = pNew.get()] { p->Run(this); });
    pReader = std::move(pNew);
    return true;
}

void ClickOverlay::Stop()
{
    pReader.reset();
    std::lock_guard<std::mutex> lock(mtxClicks);
    lstClicks.clear();
}

void ClickOverlay::AddClick(const QPoint& ptPosition, int nButton)
{
    if (nButton < 1 || nButton > 3)
        return;
    const qint64 nNowMs = fnNow();
    std::lock_guard<std::mutex> lock(mtxClicks);
    lstClicks.push_back({ ptPosition, nButton, nNowMs });
}

void ClickOverlay::DrawInto(QImage& img, const QRect& rcGlobal)
{
    std::vector<CxClick> lstShown;
    const qint64 nNowMs = fnNow();
    {
        std::lock_guard<std::mutex> lock(mtxClicks);
        lstClicks.erase(
            std::remove_if(lstClicks.begin(), lstClicks.end(),
                [nNowMs](const CxClick& click) { return nNowMs - click.nAtMs >= kShowMs; }),
            lstClicks.end());
        lstShown = lstClicks;
    }
    if (lstShown.empty() || img.isNull() || rcGlobal.isEmpty())
        return;
    // The server speaks in device pixels; the rectangle is in Qt's coordinates, which on a
    // high-density screen are scaled down by the ratio the grab shows as a larger image.
    QPoint ptOrigin = rcGlobal.topLeft();
    if (img.width() != rcGlobal.width())
        ptOrigin = (QPointF(ptOrigin) * (qreal(img.width()) / rcGlobal.width())).toPoint();
    for (const CxClick& click : lstShown)
        DrawRing(img, ptOrigin, click, nNowMs - click.nAtMs);
}

void ClickOverlay::DrawRing(
    QImage& img, const QPoint& ptOrigin, const CxClick& click, qint64 nAgeMs)
{
    if (nAgeMs < 0 || nAgeMs >= kShowMs)
        return;
    const QPoint ptCentre = click.ptPosition - ptOrigin;
    const QRect rcBox(ptCentre - QPoint(kRadius, kRadius), QSize(2 * kRadius + 1, 2 * kRadius + 1));
    if (!rcBox.intersects(img.rect()))
        return;
    // Fades to a little over half its strength, so it stays plain on any background to the end
    // and then goes at once.
    QColor clr = RingColour(click.nButton);
    clr.setAlphaF(float(1.0 - 0.45 * double(nAgeMs) / double(kShowMs)));
    QPainter painter(&img);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(clr, kLineWidth));
    painter.setBrush(Qt::NoBrush);
    const qreal fRadius = kRadius - kLineWidth / 2.0;
    painter.drawEllipse(QPointF(ptCentre) + QPointF(0.5, 0.5), fRadius, fRadius);
}

QColor ClickOverlay::RingColour(int nButton)
{
    return nButton == 3 ? QColor(30, 144, 255) : QColor(255, 190, 0);
}

bool ClickOverlay::RawEventsOffered()
{
#ifdef TAVREL_HAVE_XCB_XINPUT
    uint8_t nOpcode = 0;
    xcb_connection_t* pConn = OpenRawEventConnection(nOpcode);
    if (pConn == nullptr)
        return false;
    xcb_disconnect(pConn);
    return true;
#else
    return false;
#endif
}

QString ClickOverlay::WhyUnavailable()
{
#ifdef TAVREL_HAVE_XCB_XINPUT
    return WhyUnavailable(QGuiApplication::platformName(), qEnvironmentVariable("XDG_SESSION_TYPE"),
        RawEventsOffered());
#else
    return tr("本程序构建时未带XInput支持，无法读取鼠标点击。");
#endif
}

QString ClickOverlay::WhyUnavailable(
    const QString& strPlatformName, const QString& strSessionType, bool bRawEventsOffered)
{
    if (!ScreenCaptureSupported(strPlatformName, strSessionType))
        return tr("Wayland会话不允许程序读取其他窗口的鼠标点击。");
    if (strPlatformName != QLatin1String("xcb"))
        return tr("只有在X11会话中才能显示鼠标点击。");
    if (!bRawEventsOffered)
        return tr("X服务器不提供XInput 2扩展，无法读取鼠标点击。");
    return QString();
}
