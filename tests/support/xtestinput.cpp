/*
 * Sends made-up pointer and key events through the X server over Qt's own connection. Fake only
 * queues a request; the callers follow it with RoundTrip, which makes the server take it in, and
 * XTestSettle goes further and waits until the program has read the events back. Built without
 * XTEST, the senders do nothing and the queries report failure, so a test should ask
 * XTestUnavailable first. XTestSettle is shared by both builds and then returns false at once.
 */
#include "tests/support/xtestinput.h"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTest>

#ifdef TAVREL_HAVE_XCB_XTEST
#include "recording/qtxcb.h"
#include <xcb/xtest.h>

#include <cstdlib>
#endif

#ifdef TAVREL_HAVE_XCB_XTEST
namespace {

// Hands the requests to the server and waits for a reply to one sent after them, so the server
// has turned them into events before the caller goes on.
void RoundTrip(xcb_connection_t* pConn)
{
    std::free(xcb_get_input_focus_reply(pConn, xcb_get_input_focus(pConn), nullptr));
}

// Does nothing without an X connection. Otherwise the request may stay in the connection's buffer
// until something flushes it, as RoundTrip does.
void Fake(uint8_t nType, uint8_t nDetail, int16_t nX = 0, int16_t nY = 0)
{
    xcb_connection_t* pConn = QtXcbConnection();
    if (pConn == nullptr)
        return;
    // The root window matters only for motion, where a detail of 0 makes nX and nY absolute
    // positions on it.
    xcb_test_fake_input(pConn, nType, nDetail, XCB_CURRENT_TIME,
        nType == XCB_MOTION_NOTIFY ? XcbRootWindow(pConn) : 0, nX, nY, 0);
}

// Returns 0 when no key carries the keysym or the server does not answer; X keycodes start at 8,
// so 0 cannot be a real key.
xcb_keycode_t KeyCodeFor(xcb_connection_t* pConn, xcb_keysym_t nKeySym)
{
    const xcb_setup_t* pSetup = xcb_get_setup(pConn);
    const int nCount = pSetup->max_keycode - pSetup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* pReply = xcb_get_keyboard_mapping_reply(
        pConn, xcb_get_keyboard_mapping(pConn, pSetup->min_keycode, nCount), nullptr);
    if (pReply == nullptr)
        return 0;
    const xcb_keysym_t* pSyms = xcb_get_keyboard_mapping_keysyms(pReply);
    const int nPerCode = pReply->keysyms_per_keycode;
    xcb_keycode_t nCode = 0;
    // The table holds nPerCode keysyms for each keycode in turn. With min_keycode 8 and 7 keysyms
    // per code, a match at index 15 gives 8 + 15 / 7 = 10.
    for (int i = 0; i < nCount * nPerCode && nCode == 0; ++i)
        if (pSyms[i] == nKeySym)
            nCode = xcb_keycode_t(pSetup->min_keycode + i / nPerCode);
    std::free(pReply);
    return nCode;
}

} // namespace

QString XTestUnavailable()
{
    xcb_connection_t* pConn = QtXcbConnection();
    if (pConn == nullptr)
        return QStringLiteral("no X11 connection (platform %1)")
            .arg(QGuiApplication::platformName());
    // This reply belongs to the connection's cache and must not be freed, unlike the other replies
    // here.
    const xcb_query_extension_reply_t* pExtension = xcb_get_extension_data(pConn, &xcb_test_id);
    if (pExtension == nullptr || !pExtension->present)
        return QStringLiteral("the X server has no XTEST extension");
    return QString();
}

void XTestMoveTo(const QPoint& ptGlobal)
{
    Fake(XCB_MOTION_NOTIFY, 0, int16_t(ptGlobal.x()), int16_t(ptGlobal.y()));
    if (xcb_connection_t* pConn = QtXcbConnection())
        RoundTrip(pConn);
}

void XTestPress(int nButton)
{
    Fake(XCB_BUTTON_PRESS, uint8_t(nButton));
    if (xcb_connection_t* pConn = QtXcbConnection())
        RoundTrip(pConn);
}

void XTestRelease(int nButton)
{
    Fake(XCB_BUTTON_RELEASE, uint8_t(nButton));
    if (xcb_connection_t* pConn = QtXcbConnection())
        RoundTrip(pConn);
}

void XTestClick(const QPoint& ptGlobal)
{
    Fake(XCB_MOTION_NOTIFY, 0, int16_t(ptGlobal.x()), int16_t(ptGlobal.y()));
    Fake(XCB_BUTTON_PRESS, 1);
    Fake(XCB_BUTTON_RELEASE, 1);
    if (xcb_connection_t* pConn = QtXcbConnection())
        RoundTrip(pConn);
}

bool XTestKeyClick(unsigned int nKeySym)
{
    xcb_connection_t* pConn = QtXcbConnection();
    if (pConn == nullptr)
        return false;
    const xcb_keycode_t nCode = KeyCodeFor(pConn, nKeySym);
    if (nCode == 0)
        return false;
    Fake(XCB_KEY_PRESS, nCode);
    Fake(XCB_KEY_RELEASE, nCode);
    RoundTrip(pConn);
    return true;
}

bool XTestButtonsUp()
{
    xcb_connection_t* pConn = QtXcbConnection();
    if (pConn == nullptr)
        return false;
    xcb_query_pointer_reply_t* pReply
        = xcb_query_pointer_reply(pConn, xcb_query_pointer(pConn, XcbRootWindow(pConn)), nullptr);
    if (pReply == nullptr)
        return false;
    const uint16_t nButtons = XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2
        | XCB_KEY_BUT_MASK_BUTTON_3 | XCB_KEY_BUT_MASK_BUTTON_4 | XCB_KEY_BUT_MASK_BUTTON_5;
    // The mask also carries modifier keys such as Shift, so only the button bits are tested. A
    // false result can also mean that the server gave no answer.
    const bool bUp = (pReply->mask & nButtons) == 0;
    std::free(pReply);
    return bUp;
}

#else

QString XTestUnavailable() { return QStringLiteral("built without xcb-xtest (libxcb-xtest0-dev)"); }
void XTestMoveTo(const QPoint&) { }
void XTestPress(int) { }
void XTestRelease(int) { }
void XTestClick(const QPoint&) { }
bool XTestKeyClick(unsigned int) { return false; }
bool XTestButtonsUp() { return false; }

#endif

namespace {

// Notes the release of a Shift key that came from the server (not one QTest made up).
class ShiftReleaseSeen : public QObject {
public:
    bool bSeen = false;

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override
    {
        // The type is checked before the cast, as the filter sees events of every kind. The event
        // is then passed on, so the program still handles it.
        if (pEvent->type() == QEvent::KeyRelease && pEvent->spontaneous()
            && static_cast<QKeyEvent*>(pEvent)->key() == Qt::Key_Shift)
            bSeen = true;
        return QObject::eventFilter(pWatched, pEvent);
    }
};

} // namespace

bool XTestSettle(int nTimeoutMs)
{
    ShiftReleaseSeen seen;
    // Installed before the key is sent, so the release cannot slip past, and on the application,
    // so it does not matter which window gets the key. The program must have the keyboard input,
    // or the wait runs out and the result is false.
    qGuiApp->installEventFilter(&seen);
    const bool bSent = XTestKeyClick(kXKeyShiftL);
    const bool bSeen = bSent && QTest::qWaitFor([&] { return seen.bSeen; }, nTimeoutMs);
    // The filter lives on the stack and is removed before it goes.
    qGuiApp->removeEventFilter(&seen);
    return bSeen;
}
