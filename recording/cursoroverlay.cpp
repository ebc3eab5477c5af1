#include "recording/cursoroverlay.h"

#include "app/desktopcheck.h"
#include "recording/screencastportal.h"

#include <QDBusConnection>

#include <QGuiApplication>
#include <QPainter>

#include <cstdint>
#include <cstdlib>

#ifdef TAVREL_HAVE_XCB_XFIXES
#include <QtGui/qguiapplication_platform.h>

#include "recording/qtxcb.h"

#include <xcb/xfixes.h>
#endif

#ifdef TAVREL_HAVE_XCB_XFIXES

namespace {

// Qt's connection to the X server when it is one that offers the pointer's image, else null.
// The client's version is announced on the way: the server answers XFixes requests only from a
// client that did. Qt announces the same version for its own use of the extension.
xcb_connection_t* PointerConnection()
{
    xcb_connection_t* pConn = QtXcbConnection();
    if (pConn == nullptr)
        return nullptr;
    const xcb_query_extension_reply_t* pExtension = xcb_get_extension_data(pConn, &xcb_xfixes_id);
    if (pExtension == nullptr || pExtension->present == 0)
        return nullptr;
    xcb_xfixes_query_version_reply_t* pVersion = xcb_xfixes_query_version_reply(pConn,
        xcb_xfixes_query_version(pConn, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr);
    // The cursor's image came with version 1.
    const bool bOffered = pVersion != nullptr && pVersion->major_version >= 1;
    std::free(pVersion);
    return bOffered ? pConn : nullptr;
}

void FreeReply(void* pReply) { std::free(pReply); }

} // namespace

struct CursorOverlay::Connection {
    xcb_connection_t* pConn = nullptr;
    xcb_xfixes_get_cursor_image_cookie_t cookie {};
    bool bPending = false;

    ~Connection() { Discard(); }

    void Discard()
    {
        if (bPending)
            xcb_discard_reply(pConn, cookie.sequence);
        bPending = false;
    }

    void Request()
    {
        Discard();
        // Not flushed here: the grab's own request goes out right after and takes this one
        // with it, and waiting for an answer flushes in any case.
        cookie = xcb_xfixes_get_cursor_image(pConn);
        bPending = true;
    }

    CxPointerImage Take()
    {
        if (!bPending)
            Request();
        bPending = false;
        xcb_generic_error_t* pError = nullptr;
        xcb_xfixes_get_cursor_image_reply_t* pReply
            = xcb_xfixes_get_cursor_image_reply(pConn, cookie, &pError);
        std::free(pError);
        if (pReply == nullptr)
            return {};
        const int nWidth = pReply->width;
        const int nHeight = pReply->height;
        if (nWidth == 0 || nHeight == 0
            || xcb_xfixes_get_cursor_image_cursor_image_length(pReply) < nWidth * nHeight) {
            std::free(pReply);
            return {};
        }
        CxPointerImage pointer;
        pointer.ptHotSpot = QPoint(pReply->xhot, pReply->yhot);
        pointer.ptPosition = QPoint(pReply->x, pReply->y);
        // The pixels are 32-bit ARGB with the colours already multiplied by alpha, in this
        // machine's byte order: Qt's premultiplied format as it is. The image keeps the reply
        // and frees it when the last copy goes.
        auto* pPixels = reinterpret_cast<uchar*>(xcb_xfixes_get_cursor_image_cursor_image(pReply));
        pointer.img = QImage(pPixels, nWidth, nHeight, nWidth * 4,
            QImage::Format_ARGB32_Premultiplied, FreeReply, pReply);
        if (pointer.img.isNull())
            std::free(pReply);
        return pointer;
    }
};

#else

struct CursorOverlay::Connection {
    bool bPending = false;
    void Request() { }
    CxPointerImage Take() { return {}; }
};

#endif

CursorOverlay::CursorOverlay()
{
#ifdef TAVREL_HAVE_XCB_XFIXES
    if (xcb_connection_t* pConn = PointerConnection()) {
        pConnection = std::make_unique<Connection>();
        pConnection->pConn = pConn;
    }
#endif
}

CursorOverlay::~CursorOverlay() = default;

bool CursorOverlay::Usable() const { return pConnection != nullptr; }

void CursorOverlay::Request()
{
    if (pConnection != nullptr)
        pConnection->Request();
}

CxPointerImage CursorOverlay::Fetch()
{
    return pConnection != nullptr ? pConnection->Take() : CxPointerImage();
}

bool CursorOverlay::DrawInto(QImage& img, const QRect& rcGlobal)
{
    const CxPointerImage pointer = Fetch();
    if (pointer.img.isNull() || img.isNull() || rcGlobal.isEmpty())
        return false;
    // The server speaks in device pixels; the rectangle is in Qt's coordinates, which on a
    // high-density screen are scaled down by the ratio the grab shows as a larger image.
    QPoint ptOrigin = rcGlobal.topLeft();
    if (img.width() != rcGlobal.width())
        ptOrigin = (QPointF(ptOrigin) * (qreal(img.width()) / rcGlobal.width())).toPoint();
    Blend(img, ptOrigin, pointer);
    return true;
}

void CursorOverlay::Blend(QImage& img, const QPoint& ptOrigin, const CxPointerImage& pointer)
{
    const QRect rcBox = pointer.Box().translated(-ptOrigin);
    if (pointer.img.isNull() || !rcBox.intersects(img.rect()))
        return;
    // Source over, clipped to the frame by the painter.
    QPainter painter(&img);
    painter.drawImage(rcBox.topLeft(), pointer.img);
}

bool CursorOverlay::PointerImageOffered()
{
#ifdef TAVREL_HAVE_XCB_XFIXES
    return PointerConnection() != nullptr;
#else
    return false;
#endif
}

QString CursorOverlay::WhyUnavailable()
{
    const bool bWayland = IsWaylandSession(CxSessionEnv::Current());
    // The bus is asked only where the portal is what would draw the pointer.
    const bool bScreenCast = bWayland && ScreenCastPortal::Offered(QDBusConnection::sessionBus());
#ifdef TAVREL_HAVE_XCB_XFIXES
    return WhyUnavailable(
        QGuiApplication::platformName(), bWayland, PointerImageOffered(), bScreenCast);
#else
    if (!bWayland)
        return tr("本程序构建时未带XFixes支持，无法读取鼠标指针。");
    return WhyUnavailable(QGuiApplication::platformName(), bWayland, false, bScreenCast);
#endif
}

QString CursorOverlay::WhyUnavailable(const QString& strPlatformName, bool bWaylandSession,
    bool bPointerImageOffered, bool bScreenCastOffered)
{
    switch (ChooseCaptureRoute(strPlatformName, bWaylandSession)) {
    case CaptureRoute::NeedsXWayland:
        return tr("在Wayland会话中，录制需要本程序通过XWayland运行。");
    case CaptureRoute::ScreenCast:
        // The compositor draws the pointer into the screen cast's pixels.
        if (!bScreenCastOffered)
            return tr("桌面没有提供屏幕录制门户，无法录制鼠标指针。");
        return QString();
    case CaptureRoute::XServer:
        break;
    }
    if (strPlatformName != QLatin1String("xcb"))
        return tr("只有在X11会话中才能录制鼠标指针。");
    if (!bPointerImageOffered)
        return tr("X服务器不提供XFixes扩展，无法读取鼠标指针。");
    return QString();
}
