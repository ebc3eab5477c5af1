#include "recording/screengrab.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef TAVREL_HAVE_XCB_SHM
#include <QtGui/qguiapplication_platform.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#endif

#ifdef TAVREL_HAVE_XCB_SHM

// A segment shared with the X server, attached on both sides, grown when a larger rectangle is
// asked for. The pixels are only read from it: every grab is copied into an image of its own, as
// the next grab writes the same memory.
struct ScreenGrab::SharedMemory {
    xcb_connection_t* pConnection = nullptr;
    xcb_window_t nRoot = 0;
    QRect rcRoot;
    xcb_shm_seg_t nSegment = 0;
    void* pData = nullptr;
    size_t nSize = 0;

    ~SharedMemory() { Release(); }

    void Release()
    {
        if (pData == nullptr)
            return;
        xcb_shm_detach(pConnection, nSegment);
        xcb_flush(pConnection);
        shmdt(pData);
        pData = nullptr;
        nSize = 0;
    }

    bool Reserve(size_t nWanted)
    {
        if (nWanted <= nSize)
            return true;
        Release();
        const int nId = shmget(IPC_PRIVATE, nWanted, IPC_CREAT | 0600);
        if (nId < 0)
            return false;
        void* p = shmat(nId, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            shmctl(nId, IPC_RMID, nullptr);
            return false;
        }
        nSegment = xcb_generate_id(pConnection);
        xcb_generic_error_t* pError = xcb_request_check(
            pConnection, xcb_shm_attach_checked(pConnection, nSegment, uint32_t(nId), 0));
        // Marked for removal at once: the segment goes when both sides have detached, also when
        // this process dies.
        shmctl(nId, IPC_RMID, nullptr);
        if (pError != nullptr) {
            std::free(pError);
            shmdt(p);
            return false;
        }
        pData = p;
        nSize = nWanted;
        return true;
    }

    // The screen's pixels at rc (inside the root window) into a new image, or a null image.
    QImage Grab(const QRect& rc)
    {
        const size_t nStride = size_t(rc.width()) * 4;
        if (!Reserve(nStride * size_t(rc.height())))
            return QImage();
        xcb_generic_error_t* pError = nullptr;
        xcb_shm_get_image_reply_t* pReply = xcb_shm_get_image_reply(pConnection,
            xcb_shm_get_image(pConnection, nRoot, int16_t(rc.x()), int16_t(rc.y()),
                uint16_t(rc.width()), uint16_t(rc.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                nSegment, 0),
            &pError);
        std::free(pError);
        if (pReply == nullptr)
            return QImage();
        std::free(pReply);
        QImage img(rc.size(), QImage::Format_RGB32);
        if (img.isNull())
            return img;
        // The server leaves the pad byte of a 24-bit pixel undefined; RGB32 wants it at 0xff.
        const auto* pSource = static_cast<const uint32_t*>(pData);
        for (int y = 0; y < rc.height(); ++y) {
            auto* pLine = reinterpret_cast<uint32_t*>(img.scanLine(y));
            const uint32_t* pFrom = pSource + size_t(y) * size_t(rc.width());
            for (int x = 0; x < rc.width(); ++x)
                pLine[x] = pFrom[x] | 0xff000000u;
        }
        return img;
    }
};

namespace {

// The root window of the display's default screen when it holds pixels this code reads as RGB32
// (24 significant bits in 32, least significant byte first, the usual masks); 0 otherwise.
xcb_screen_t* UsableRoot(xcb_connection_t* pConnection)
{
    char* pHost = nullptr;
    int nDisplay = 0;
    int nScreen = 0;
    if (xcb_parse_display(nullptr, &pHost, &nDisplay, &nScreen) == 0)
        nScreen = 0;
    std::free(pHost);
    const xcb_setup_t* pSetup = xcb_get_setup(pConnection);
    if (pSetup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(pSetup);
    for (int i = 0; i < nScreen && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem == 0)
        return nullptr;
    xcb_screen_t* pRoot = it.data;
    if (pRoot->root_depth != 24)
        return nullptr;
    bool bFormat = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(pSetup); f.rem > 0; xcb_format_next(&f))
        if (f.data->depth == 24)
            bFormat = f.data->bits_per_pixel == 32;
    if (!bFormat)
        return nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(pRoot); d.rem > 0; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != pRoot->root_visual)
                continue;
            const bool bMasks = v.data->red_mask == 0xff0000u && v.data->green_mask == 0xff00u
                && v.data->blue_mask == 0xffu;
            return bMasks ? pRoot : nullptr;
        }
    }
    return nullptr;
}

} // namespace

#else

struct ScreenGrab::SharedMemory {
    QRect rcRoot;
    QImage Grab(const QRect&) { return QImage(); }
};

#endif

ScreenGrab::ScreenGrab(Method method)
{
#ifdef TAVREL_HAVE_XCB_SHM
    if (method != Automatic)
        return;
    auto* pX11 = qGuiApp == nullptr ? nullptr
                                    : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    QScreen* pScreen = QGuiApplication::primaryScreen();
    // Screen coordinates are device pixels only at a ratio of 1; elsewhere Qt does the scaling.
    if (pX11 == nullptr || pScreen == nullptr || pScreen->devicePixelRatio() != 1.0)
        return;
    // The off-screen platform answers for X11 too, but without a connection.
    xcb_connection_t* pConnection = pX11->connection();
    if (pConnection == nullptr || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    xcb_screen_t* pRoot = UsableRoot(pConnection);
    if (pRoot == nullptr)
        return;
    // A remote display has no memory in common with this process.
    xcb_shm_query_version_reply_t* pVersion
        = xcb_shm_query_version_reply(pConnection, xcb_shm_query_version(pConnection), nullptr);
    if (pVersion == nullptr)
        return;
    std::free(pVersion);
    pShm = std::make_unique<SharedMemory>();
    pShm->pConnection = pConnection;
    pShm->nRoot = pRoot->root;
    pShm->rcRoot = QRect(0, 0, pRoot->width_in_pixels, pRoot->height_in_pixels);
    // The first segment is attached here, so a server that refuses shared memory is found out
    // before the first frame is due.
    if (!pShm->Reserve(size_t(pShm->rcRoot.width()) * 4))
        pShm.reset();
#else
    (void)method;
#endif
}

ScreenGrab::~ScreenGrab() = default;

bool ScreenGrab::UsesSharedMemory() const { return pShm != nullptr; }

QImage ScreenGrab::Grab(const QRect& rcGlobal)
{
    if (rcGlobal.isEmpty())
        return QImage();
    // A rectangle that leaves the screen goes to Qt, which shows black where there is no screen.
    if (pShm != nullptr && pShm->rcRoot.contains(rcGlobal)) {
        QImage img = pShm->Grab(rcGlobal);
        if (!img.isNull())
            return img;
        // The server stopped answering through shared memory: every later grab goes to Qt.
        pShm.reset();
    }
    return GrabWithQt(rcGlobal);
}

QImage ScreenGrab::GrabWithQt(const QRect& rcGlobal)
{
    QScreen* pScreen = QGuiApplication::primaryScreen();
    if (pScreen == nullptr)
        return QImage();
    const QPixmap pix
        = pScreen->grabWindow(0, rcGlobal.x(), rcGlobal.y(), rcGlobal.width(), rcGlobal.height());
    QImage img = pix.toImage();
    if (img.format() != QImage::Format_RGB32)
        img = std::move(img).convertToFormat(QImage::Format_RGB32);
    return img;
}
