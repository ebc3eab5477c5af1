/*
 * Works out from the environment and Qt's platform name how the screen can be read and which Qt
 * platform to request. CxSessionEnv::Current takes a snapshot of the environment, and the decision
 * functions work only on their arguments, so a combination can be tried without changing the
 * process. CompositingManagerRunning stands apart and asks the X server.
 */
#include "app/desktopcheck.h"

#include <QGuiApplication>

#ifdef TAVREL_HAVE_XCB
#include <xcb/xcb.h>

#include <cstdlib>
#endif

bool ScreenCaptureSupported(const QString& strPlatformName, const QString& strSessionType)
{
    return !strPlatformName.startsWith(QLatin1String("wayland"))
        && strSessionType != QLatin1String("wayland");
}

CxSessionEnv CxSessionEnv::Current()
{
    CxSessionEnv env;
    env.strSessionType = qEnvironmentVariable("XDG_SESSION_TYPE");
    // Empty counts as unset, as it does for Qt and for the display libraries.
    env.bWaylandDisplay = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    env.bXDisplay = !qEnvironmentVariableIsEmpty("DISPLAY");
    env.bPlatformChosen = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    return env;
}

bool IsWaylandSession(const CxSessionEnv& env)
{
    return env.bWaylandDisplay
        || env.strSessionType.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
}

QByteArray PlatformToRequest(const CxSessionEnv& env)
{
    // With WAYLAND_DISPLAY and DISPLAY set and QT_QPA_PLATFORM unset this goes on to xcb; without
    // DISPLAY, xcb would have no server to connect to.
    if (env.bPlatformChosen || !env.bXDisplay || !IsWaylandSession(env))
        return QByteArray();
    return QByteArrayLiteral("xcb");
}

CaptureRoute ChooseCaptureRoute(const QString& strPlatformName, bool bWaylandSession)
{
    // Tested before the session flag: Qt running on Wayland itself rules out both other routes.
    // The prefix also covers names such as wayland-egl.
    if (strPlatformName.startsWith(QLatin1String("wayland")))
        return CaptureRoute::NeedsXWayland;
    return bWaylandSession ? CaptureRoute::ScreenCast : CaptureRoute::XServer;
}

CaptureRoute CurrentCaptureRoute()
{
    return ChooseCaptureRoute(
        QGuiApplication::platformName(), IsWaylandSession(CxSessionEnv::Current()));
}

bool CompositingManagerRunning(const QByteArray& strDisplay)
{
#ifdef TAVREL_HAVE_XCB
    // A connection of its own: asked once at start-up, and independent of the toolkit's.
    int nScreen = 0;
    xcb_connection_t* pConn
        = xcb_connect(strDisplay.isEmpty() ? nullptr : strDisplay.constData(), &nScreen);
    // Stays true when the connection or either reply fails; only an answer that names no owner
    // makes it false.
    bool bRunning = true;
    if (xcb_connection_has_error(pConn) == 0) {
        const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(nScreen);
        xcb_intern_atom_reply_t* pAtom = xcb_intern_atom_reply(pConn,
            xcb_intern_atom(pConn, 0, static_cast<uint16_t>(name.size()), name.constData()),
            nullptr);
        if (pAtom != nullptr) {
            xcb_get_selection_owner_reply_t* pOwner = xcb_get_selection_owner_reply(
                pConn, xcb_get_selection_owner(pConn, pAtom->atom), nullptr);
            if (pOwner != nullptr) {
                bRunning = pOwner->owner != XCB_NONE;
                std::free(pOwner);
            }
            std::free(pAtom);
        }
    }
    // xcb_connect returns an object even when it fails, and that one has to be released here too.
    xcb_disconnect(pConn);
    return bRunning;
#else
    Q_UNUSED(strDisplay);
    return true;
#endif
}
