#include "app/desktopcheck.h"

#include <QGuiApplication>

#ifdef TAVREL_HAVE_XCB
#include <xcb/xcb.h>

#include <cstdlib>
#endif

bool ScreenCaptureSupported(const QString& strPlatformName)
{
    return !strPlatformName.startsWith(QLatin1String("wayland"));
}

bool CompositingManagerRunning()
{
#ifdef TAVREL_HAVE_XCB
    auto* pX11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (pX11 == nullptr || pX11->connection() == nullptr)
        return true;
    xcb_connection_t* pConn = pX11->connection();
    // The manager of screen N owns the selection "_NET_WM_CM_SN"; Qt opens the display's default
    // screen, whose number the DISPLAY name carries.
    int nScreen = 0;
    const QByteArray display = qgetenv("DISPLAY");
    const int nDot = display.lastIndexOf('.');
    if (nDot > display.lastIndexOf(':'))
        nScreen = display.mid(nDot + 1).toInt();
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(nScreen);
    xcb_intern_atom_reply_t* pAtom = xcb_intern_atom_reply(pConn,
        xcb_intern_atom(pConn, 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
    if (pAtom == nullptr)
        return true;
    xcb_get_selection_owner_reply_t* pOwner = xcb_get_selection_owner_reply(pConn,
        xcb_get_selection_owner(pConn, pAtom->atom), nullptr);
    std::free(pAtom);
    if (pOwner == nullptr)
        return true;
    const bool bOwned = pOwner->owner != XCB_NONE;
    std::free(pOwner);
    return bOwned;
#else
    return true;
#endif
}
