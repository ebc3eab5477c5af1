#pragma once

#include <QString>

// Checks of the desktop session that screen recording depends on.

// False on a Wayland session, where programs are not allowed to read the screen and every grab
// comes back empty.
bool ScreenCaptureSupported(const QString& strPlatformName);

// True when a compositing manager runs on the X display (it owns the "_NET_WM_CM_S<screen>"
// selection). Without one the see-through capture rectangle shows black and records black.
// Also true on anything but X11, where the question does not arise or cannot be asked.
bool CompositingManagerRunning();
