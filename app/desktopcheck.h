#pragma once

#include <QByteArray>
#include <QString>

// Checks of the desktop session that screen recording depends on.

// False on a Wayland session, where the X11 calls cannot read the screen: grabs come back empty,
// or black wherever a native Wayland window is, also through the X11 compatibility layer.
// strPlatformName is Qt's platform plugin, strSessionType the value of XDG_SESSION_TYPE.
bool ScreenCaptureSupported(const QString& strPlatformName, const QString& strSessionType);

// The parts of the environment that say what kind of desktop session this is.
struct CxSessionEnv {
    QString strSessionType; // XDG_SESSION_TYPE
    bool bWaylandDisplay = false; // WAYLAND_DISPLAY is set
    bool bXDisplay = false; // DISPLAY is set: an X server (XWayland in a Wayland session)
    bool bPlatformChosen = false; // QT_QPA_PLATFORM is set: the user chose Qt's platform

    // This process's environment.
    static CxSessionEnv Current();
};

// True in a Wayland session: XDG_SESSION_TYPE says so, or a Wayland display is offered.
bool IsWaylandSession(const CxSessionEnv& env);

// The Qt platform plugin to ask for before the QApplication is made: "xcb" in a Wayland session
// that also offers an X display, unless the user chose a platform; empty leaves the choice to Qt.
// On XWayland the capture window keeps knowing and choosing where it is on the screen, which a
// Wayland client is never told.
QByteArray PlatformToRequest(const CxSessionEnv& env);

// How a recording reads the screen.
enum class CaptureRoute {
    XServer, // the X server's own pixels: an X11 session
    ScreenCast, // the desktop portal's screen cast: a Wayland session, the window on XWayland
    NeedsXWayland, // a Wayland session with Qt on Wayland itself: the window cannot know its place
};

// The route for Qt's platform plugin strPlatformName in a session that is (or is not) Wayland.
CaptureRoute ChooseCaptureRoute(const QString& strPlatformName, bool bWaylandSession);
// The same for this process.
CaptureRoute CurrentCaptureRoute();

// True when a compositing manager runs on the X display strDisplay (empty: the one DISPLAY
// names), that is when the selection "_NET_WM_CM_S<screen>" has an owner. Without one the
// see-through capture rectangle shows black and records black. Also true when the display
// cannot be asked (no X server, or a build without X11's protocol library).
bool CompositingManagerRunning(const QByteArray& strDisplay = QByteArray());
