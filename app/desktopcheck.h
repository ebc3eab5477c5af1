#pragma once

#include <QByteArray>
#include <QString>

// Checks of the desktop session that screen recording depends on.

// False on a Wayland session, where programs are not allowed to read the screen: grabs come back
// empty, or black wherever a native Wayland window is, also through the X11 compatibility layer.
// strPlatformName is Qt's platform plugin, strSessionType the value of XDG_SESSION_TYPE.
bool ScreenCaptureSupported(const QString& strPlatformName, const QString& strSessionType);

// True when a compositing manager runs on the X display strDisplay (empty: the one DISPLAY
// names), that is when the selection "_NET_WM_CM_S<screen>" has an owner. Without one the
// see-through capture rectangle shows black and records black. Also true when the display
// cannot be asked (no X server, or a build without X11's protocol library).
bool CompositingManagerRunning(const QByteArray& strDisplay = QByteArray());
