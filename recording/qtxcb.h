#pragma once
// Qt's own connection to the X server, for the requests Qt has no call for. Include only where
// the xcb headers are there (the TAVREL_HAVE_XCB* builds).

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

// The connection of the running xcb platform; null on any other platform or once it broke.
inline xcb_connection_t* QtXcbConnection()
{
    auto* pX11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* pConn = pX11 ? pX11->connection() : nullptr;
    if (pConn == nullptr || xcb_connection_has_error(pConn) != 0)
        return nullptr;
    return pConn;
}

// The root window of the connection's first screen.
inline xcb_window_t XcbRootWindow(xcb_connection_t* pConn)
{
    return xcb_setup_roots_iterator(xcb_get_setup(pConn)).data->root;
}
