/*
 * Keeps the two shortcuts in the settings store and makes them reach the program while another one
 * has the focus. Apply first drops what was held, then takes one of two ways: in a Wayland session
 * the portal binds the keys, elsewhere GrabKey grabs them on the X root window and notes each
 * success in lstGrabs. The native event filter compares key events with that list and queues the
 * signal stored in the matching entry. Release undoes both ways and also runs from the destructor.
 * In a build without XCB only the portal way remains.
 */
#include "app/globalshortcuts.h"

#include "app/portalshortcuts.h"
#include "app/settingsstore.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSettings>

#ifdef TAVREL_HAVE_XCB
#include "recording/qtxcb.h"

#include <cstdlib>
#endif

namespace {

const QLatin1String kKeyEnabled("GlobalShortcuts");
const QLatin1String kKeyStartEnd("ShortcutStartEnd");
const QLatin1String kKeyPause("ShortcutPause");

// Either sign is enough: under XWayland the platform is xcb while the session type still says
// wayland.
bool IsWaylandSession(const QString& strPlatformName, const QString& strSessionType)
{
    return strPlatformName == QLatin1String("wayland")
        || strSessionType.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
}

bool IsWaylandSession()
{
    return IsWaylandSession(
        QGuiApplication::platformName(), qEnvironmentVariable("XDG_SESSION_TYPE"));
}

} // namespace

CxShortcutSettings ReadShortcutSettings()
{
    QSettings store(kSettingsOrganisation, kSettingsApplication);
    CxShortcutSettings settings;
    settings.bEnabled = store.value(kKeyEnabled, false).toBool();
    // Stored in the portable form, so a change of the desktop's language cannot change the keys.
    if (store.contains(kKeyStartEnd))
        settings.seqStartEnd = QKeySequence::fromString(
            store.value(kKeyStartEnd).toString(), QKeySequence::PortableText);
    // Without this test a missing entry would read as an empty string and replace the default keys
    // with an empty sequence. An entry that was stored empty does stay empty.
    if (store.contains(kKeyPause))
        settings.seqPause = QKeySequence::fromString(
            store.value(kKeyPause).toString(), QKeySequence::PortableText);
    return settings;
}

void WriteShortcutSettings(const CxShortcutSettings& settings)
{
    QSettings store(kSettingsOrganisation, kSettingsApplication);
    store.setValue(kKeyEnabled, settings.bEnabled);
    store.setValue(kKeyStartEnd, settings.seqStartEnd.toString(QKeySequence::PortableText));
    store.setValue(kKeyPause, settings.seqPause.toString(QKeySequence::PortableText));
    store.sync();
}

QString GlobalShortcuts::WhyUnavailable(
    const QString& strPlatformName, const QString& strSessionType)
{
    // Under XWayland a grab on the X root sees keys only while an X window has the focus, which
    // is not what a global shortcut promises.
    if (IsWaylandSession(strPlatformName, strSessionType))
        return tr("Wayland会话不允许程序接收全局快捷键。\n"
                  "可以在桌面的键盘设置中把快捷键绑定到命令“tavrel --toggle”和“tavrel --pause”。");
#ifdef TAVREL_HAVE_XCB
    if (strPlatformName == QLatin1String("xcb"))
        return QString();
#endif
    return tr("只有在X11会话中才能使用全局快捷键。");
}

bool GlobalShortcuts::ThroughPortal()
{
    // The session is tested first, so outside Wayland the session bus is not asked at all.
    return IsWaylandSession() && PortalShortcuts::Offered(QDBusConnection::sessionBus());
}

QString GlobalShortcuts::WhyUnavailable()
{
    // Has to come before the decision below, which reports every Wayland session as unavailable
    // because it knows nothing of the portal.
    if (ThroughPortal())
        return QString();
    return WhyUnavailable(
        QGuiApplication::platformName(), qEnvironmentVariable("XDG_SESSION_TYPE"));
}

GlobalShortcuts::GlobalShortcuts(QObject* parent)
    : QObject(parent)
{
}

GlobalShortcuts::~GlobalShortcuts() { Release(); }

QStringList GlobalShortcuts::Apply(const CxShortcutSettings& settings)
{
    // Done even when the new settings are off, since that is how turning the shortcuts off takes
    // effect. It also empties lstGrabs, which would otherwise keep the old keys beside the new
    // ones.
    Release();
    QStringList lstTaken;
    if (!settings.bEnabled)
        return lstTaken;
    if (IsWaylandSession()) {
        // The empty list means that no key was refused, not that the shortcuts work;
        // WhyUnavailable gives the reason.
        if (!ThroughPortal())
            return lstTaken;
        // Made at the first need and then kept, because Release only closes it. Connecting again
        // on each Apply would deliver every press more than once.
        if (pPortal == nullptr) {
            pPortal = new PortalShortcuts(QDBusConnection::sessionBus(), this);
            connect(pPortal, &PortalShortcuts::startEndPressed, this,
                &GlobalShortcuts::startEndPressed);
            connect(pPortal, &PortalShortcuts::pausePressed, this, &GlobalShortcuts::pausePressed);
        }
        return pPortal->Bind(settings);
    }
    if (!WhyUnavailable().isEmpty())
        return lstTaken;
    if (!GrabKey(settings.seqStartEnd, &GlobalShortcuts::startEndPressed))
        lstTaken << settings.seqStartEnd.toString(QKeySequence::NativeText);
    if (!GrabKey(settings.seqPause, &GlobalShortcuts::pausePressed))
        lstTaken << settings.seqPause.toString(QKeySequence::NativeText);
    // With no grab there is nothing to filter. The flag records the installation, so that Release
    // knows whether there is a filter to remove.
    if (!lstGrabs.isEmpty() && !bFilterInstalled) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        bFilterInstalled = true;
    }
    return lstTaken;
}

#ifdef TAVREL_HAVE_XCB
namespace {

// The X keysym of a key as QKeySequenceEdit records it; 0 for keys no shortcut is made of here.
xcb_keysym_t KeySymFor(int nKey)
{
    // Letters come before the printable range, which contains them and would return the upper-case
    // keysym. Key_R is 0x52, so the result is 0x52 - 0x41 + 0x61 = 0x72, the keysym of r.
    if (nKey >= Qt::Key_A && nKey <= Qt::Key_Z)
        return xcb_keysym_t(nKey - Qt::Key_A + 'a'); // keysyms name letters in lower case
    if (nKey >= Qt::Key_Space && nKey <= Qt::Key_AsciiTilde)
        return xcb_keysym_t(nKey); // the rest of Latin-1 is its own keysym
    // Both numberings run on without gaps from F1: F5 gives 0xffbe + 4 = 0xffc2.
    if (nKey >= Qt::Key_F1 && nKey <= Qt::Key_F24)
        return xcb_keysym_t(0xffbe + (nKey - Qt::Key_F1));
    struct KeyPair {
        int nQtKey;
        xcb_keysym_t nKeySym;
    };
    static const KeyPair kKeys[] = { { Qt::Key_Print, 0xff61 }, { Qt::Key_Pause, 0xff13 },
        { Qt::Key_Insert, 0xff63 }, { Qt::Key_Delete, 0xffff }, { Qt::Key_Home, 0xff50 },
        { Qt::Key_End, 0xff57 }, { Qt::Key_PageUp, 0xff55 }, { Qt::Key_PageDown, 0xff56 },
        { Qt::Key_Left, 0xff51 }, { Qt::Key_Up, 0xff52 }, { Qt::Key_Right, 0xff53 },
        { Qt::Key_Down, 0xff54 }, { Qt::Key_Return, 0xff0d }, { Qt::Key_Tab, 0xff09 },
        { Qt::Key_Backspace, 0xff08 }, { Qt::Key_Escape, 0xff1b } };
    for (const KeyPair& pair : kKeys)
        if (pair.nQtKey == nKey)
            return pair.nKeySym;
    return 0;
}

// The key that carries nKeySym, preferring one where it needs no Shift; 0 when none does.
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
    // The table holds nPerCode keysyms for each key, the unshifted one first. Going through the
    // columns outermost finds an unshifted match on any key before a shifted one. With a smallest
    // keycode of 8 and 7 keysyms per key, a match at i = 30 in column 0 is entry 210 and keycode
    // 38.
    for (int nColumn = 0; nColumn < nPerCode && nCode == 0; ++nColumn)
        for (int i = 0; i < nCount && nCode == 0; ++i)
            if (pSyms[i * nPerCode + nColumn] == nKeySym)
                nCode = xcb_keycode_t(pSetup->min_keycode + i);
    std::free(pReply);
    return nCode;
}

// The modifier bit NumLock sets on this server (Mod2 on most keyboards, but it is configurable).
uint16_t NumLockMask(xcb_connection_t* pConn)
{
    const xcb_keycode_t nNumLock = KeyCodeFor(pConn, 0xff7f);
    xcb_get_modifier_mapping_reply_t* pReply
        = xcb_get_modifier_mapping_reply(pConn, xcb_get_modifier_mapping(pConn), nullptr);
    // Covers both a missing reply and a keyboard without a NumLock key; free accepts the null
    // pointer of the first case.
    if (pReply == nullptr || nNumLock == 0) {
        std::free(pReply);
        return XCB_MOD_MASK_2;
    }
    const xcb_keycode_t* pCodes = xcb_get_modifier_mapping_keycodes(pReply);
    uint16_t nMask = 0;
    // The reply lists eight modifiers in the order of their mask bits, each with the same number
    // of keycodes. NumLock found in row 4 gives 1 << 4 = 16, which is Mod2.
    for (int nModifier = 0; nModifier < 8 && nMask == 0; ++nModifier)
        for (int k = 0; k < pReply->keycodes_per_modifier; ++k)
            if (pCodes[nModifier * pReply->keycodes_per_modifier + k] == nNumLock)
                nMask = uint16_t(1u << nModifier);
    std::free(pReply);
    return nMask != 0 ? nMask : uint16_t(XCB_MOD_MASK_2);
}

uint16_t ModifierMask(Qt::KeyboardModifiers modifiers)
{
    uint16_t nMask = 0;
    if (modifiers & Qt::ShiftModifier)
        nMask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        nMask |= XCB_MOD_MASK_CONTROL;
    // Alt and Meta are taken to be Mod1 and Mod4, their usual places; unlike NumLock they are not
    // looked up on the server.
    if (modifiers & Qt::AltModifier)
        nMask |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier)
        nMask |= XCB_MOD_MASK_4;
    return nMask;
}

// The modifiers a shortcut is told apart by; CapsLock, NumLock and the buttons are not.
const uint16_t kShortcutModifiers
    = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

} // namespace

bool GlobalShortcuts::GrabKey(const QKeySequence& seq, void (GlobalShortcuts::*pfnSignal)())
{
    xcb_connection_t* pConn = QtXcbConnection();
    if (pConn == nullptr || seq.isEmpty())
        return false;
    // Only the first key combination of a sequence is grabbed; any that follow it are ignored.
    const QKeyCombination combination = seq[0];
    const xcb_keysym_t nKeySym = KeySymFor(combination.key());
    // A keysym of 0 must not be searched for: it marks the unused places in the keyboard table, so
    // the search could return an unrelated key.
    const xcb_keycode_t nCode = nKeySym != 0 ? KeyCodeFor(pConn, nKeySym) : 0;
    if (nCode == 0)
        return false;
    const uint16_t nModifiers = ModifierMask(combination.keyboardModifiers());
    const uint16_t nNumLock = NumLockMask(pConn);
    // A passive grab matches its modifiers exactly: without the variants the shortcut would stop
    // working whenever CapsLock or NumLock is on.
    const uint16_t lockVariants[]
        = { 0, XCB_MOD_MASK_LOCK, nNumLock, uint16_t(XCB_MOD_MASK_LOCK | nNumLock) };
    const xcb_window_t nRoot = XcbRootWindow(pConn);
    xcb_void_cookie_t cookies[4];
    // Ctrl+Alt is 4 + 8 = 12, so with NumLock on Mod2 the four grabs use the masks 12, 14, 28 and
    // 30.
    for (int i = 0; i < 4; ++i)
        cookies[i] = xcb_grab_key_checked(pConn, 1, nRoot, uint16_t(nModifiers | lockVariants[i]),
            nCode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    // Another client holding the combination answers BadAccess; then none of ours may stay, or
    // the shortcut would work only with some lock keys on.
    bool bAll = true;
    // Goes on after a failure, so that each of the four answers is collected and each error freed.
    for (xcb_void_cookie_t cookie : cookies) {
        xcb_generic_error_t* pError = xcb_request_check(pConn, cookie);
        bAll = bAll && pError == nullptr;
        std::free(pError);
    }
    if (!bAll) {
        // Ungrabbing a variant that was refused does no harm: the request only releases grabs of
        // this client.
        for (uint16_t nVariant : lockVariants)
            xcb_ungrab_key(pConn, nCode, nRoot, uint16_t(nModifiers | nVariant));
        xcb_flush(pConn);
        return false;
    }
    // The modifiers are kept without the lock bits, the same form to which the event filter
    // reduces an incoming state.
    lstGrabs.append({ nCode, nModifiers, false, pfnSignal });
    return true;
}

void GlobalShortcuts::Release()
{
    if (pPortal != nullptr)
        pPortal->Close();
    // The application object may already be gone when the destructor calls this.
    if (bFilterInstalled && QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeNativeEventFilter(this);
    bFilterInstalled = false;
    xcb_connection_t* pConn = QtXcbConnection();
    if (pConn != nullptr) {
        const xcb_window_t nRoot = XcbRootWindow(pConn);
        const uint16_t nNumLock = NumLockMask(pConn);
        const uint16_t lockVariants[]
            = { 0, XCB_MOD_MASK_LOCK, nNumLock, uint16_t(XCB_MOD_MASK_LOCK | nNumLock) };
        for (const Grab& grab : lstGrabs)
            for (uint16_t nVariant : lockVariants)
                xcb_ungrab_key(pConn, xcb_keycode_t(grab.nKeyCode), nRoot,
                    uint16_t(grab.nModifiers | nVariant));
        // XCB only buffers these requests, and none of them waits for an answer; the flush sends
        // them, so other programs can have the keys at once.
        xcb_flush(pConn);
    }
    lstGrabs.clear();
}

bool GlobalShortcuts::nativeEventFilter(const QByteArray& eventType, void* pMessage, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    auto* pEvent = static_cast<xcb_generic_event_t*>(pMessage);
    // The top bit only marks events that a client sent with SendEvent; the rest is the type.
    const uint8_t nType = pEvent->response_type & 0x7f;
    if (nType != XCB_KEY_PRESS && nType != XCB_KEY_RELEASE)
        return false;
    // Press and release share one layout.
    auto* pKey = reinterpret_cast<xcb_key_press_event_t*>(pEvent);
    for (Grab& grab : lstGrabs) {
        if (pKey->detail != grab.nKeyCode)
            continue;
        // Modifiers are not compared on release, because the user may let go of Ctrl before R and
        // bHeld would then stay set, silencing the next press. The release is swallowed only if
        // its press was taken here.
        if (nType == XCB_KEY_RELEASE) {
            const bool bWasHeld = grab.bHeld;
            grab.bHeld = false;
            return bWasHeld;
        }
        // CapsLock and NumLock drop out here: a state of 30 masked with 77 leaves 12, which
        // matches Ctrl+Alt.
        if ((pKey->state & kShortcutModifiers) != grab.nModifiers)
            continue;
        // Held down, the key repeats; one press is one Start, End or Pause. Emitted from the event
        // loop, not from inside the filter: what answers may open a modal box.
        if (!grab.bHeld) {
            grab.bHeld = true;
            QMetaObject::invokeMethod(this, grab.pfnSignal, Qt::QueuedConnection);
        }
        // Keeps the press from Qt, repeats included, so the focused widget does not act on it as
        // well.
        return true;
    }
    return false;
}

#else

// Apply does not get this far in such a build, since WhyUnavailable returns a reason outside a
// Wayland session.
bool GlobalShortcuts::GrabKey(const QKeySequence&, void (GlobalShortcuts::*)()) { return false; }

void GlobalShortcuts::Release()
{
    // The portal needs no X library, so there may be a session to close in this build too.
    if (pPortal != nullptr)
        pPortal->Close();
    if (bFilterInstalled && QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeNativeEventFilter(this);
    bFilterInstalled = false;
    lstGrabs.clear();
}

bool GlobalShortcuts::nativeEventFilter(const QByteArray&, void*, qintptr*) { return false; }

#endif
