#pragma once

#include <QAbstractNativeEventFilter>
#include <QKeySequence>
#include <QObject>
#include <QStringList>

// What the user chose in the Global Shortcuts dialog, as the settings store keeps it. Off by
// default: a global shortcut takes its keys away from every other program.
struct CxShortcutSettings {
    bool bEnabled = false;
    QKeySequence seqStartEnd = QKeySequence(QStringLiteral("Ctrl+Alt+R"));
    QKeySequence seqPause = QKeySequence(QStringLiteral("Ctrl+Alt+P"));
};

// The stored choice (defaults where nothing is stored), and storing a new one.
CxShortcutSettings ReadShortcutSettings();
void WriteShortcutSettings(const CxShortcutSettings& settings);

// Start/End and Pause/Resume while another program has the keyboard focus. On X11 each shortcut
// is a passive grab of its key on the root window, made on Qt's own connection; the key press
// then comes to this program whichever window has the focus, and is read by a native event
// filter before Qt sees it. Nothing is grabbed until Apply is called with shortcuts turned on.
class PortalShortcuts;

// In a Wayland session, where the desktop offers the GlobalShortcuts portal, the desktop holds
// the keys instead and the shortcuts come through PortalShortcuts.
class GlobalShortcuts : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    explicit GlobalShortcuts(QObject* parent = nullptr);
    ~GlobalShortcuts() override;

    // Releases every grab of this object and, when settings.bEnabled, grabs the two shortcuts.
    // Returns the shortcuts (as the user reads them) that could not be had: held by another
    // program, or keys this keyboard has not got. Both signals fire only for the ones grabbed.
    QStringList Apply(const CxShortcutSettings& settings);
    // Releases every grab; the signals stay quiet until the next Apply.
    void Release();

    // Empty when global shortcuts work on this desktop; else why not, for the menu's tool tip.
    static QString WhyUnavailable();
    // The same decision from Qt's platform plugin and the value of XDG_SESSION_TYPE, for a
    // desktop without the portal.
    static QString WhyUnavailable(const QString& strPlatformName, const QString& strSessionType);
    // Whether the shortcuts go through the desktop's portal: a Wayland session whose desktop
    // offers it. The desktop may then assign keys other than the ones asked for.
    static bool ThroughPortal();

    bool nativeEventFilter(const QByteArray& eventType, void* pMessage, qintptr* pResult) override;

signals:
    void startEndPressed();
    void pausePressed();

private:
    struct Grab {
        unsigned int nKeyCode = 0;
        unsigned int nModifiers = 0;
        bool bHeld = false; // pressed and not yet released: auto-repeat fires once only
        void (GlobalShortcuts::*pfnSignal)() = nullptr;
    };
    // Grabs seq for pfnSignal; false when the key cannot be had.
    bool GrabKey(const QKeySequence& seq, void (GlobalShortcuts::*pfnSignal)());

    QList<Grab> lstGrabs;
    bool bFilterInstalled = false;
    PortalShortcuts* pPortal = nullptr;
};
