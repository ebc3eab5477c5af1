#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class QEventLoop;
struct CxShortcutSettings;

// Global shortcuts through the desktop's GlobalShortcuts portal, where a Wayland session lets
// no program see keys meant for another. The desktop owns the keys: this side asks for two
// shortcuts with preferred triggers, and the desktop tells when one is activated.
class PortalShortcuts : public QObject {
    Q_OBJECT

public:
    static const QLatin1String kStartEndId;
    static const QLatin1String kPauseId;

    explicit PortalShortcuts(const QDBusConnection& bus, QObject* parent = nullptr);
    ~PortalShortcuts() override;

    // Whether the desktop on bus answers on the portal's GlobalShortcuts interface.
    static bool Offered(const QDBusConnection& bus);

    // Opens a session and binds Start/End and Pause/Resume with the settings' keys as preferred
    // triggers. Returns the shortcuts (as the user reads them) the desktop did not bind; the
    // signals fire only for the bound ones. Waits for the desktop's answers, which may take a
    // dialog of its own, with the event loop running.
    QStringList Bind(const CxShortcutSettings& settings);
    // Closes the session; the desktop forgets the shortcuts and the signals stay quiet.
    void Close();

    // The trigger text the portal expects for seq ("CTRL+ALT+r"); empty for no key.
    static QString PreferredTrigger(const QKeySequence& seq);

signals:
    void startEndPressed();
    void pausePressed();

private slots:
    void onResponse(uint nResponse, const QVariantMap& results);
    void onActivated(const QDBusObjectPath& session, const QString& strId, qulonglong nTimestamp,
        const QVariantMap& options);

private:
    // Calls strMethod, whose answer comes as a Response on the request object named by
    // strToken; false when the call fails, the desktop refuses, or no answer comes in time.
    bool Request(const QString& strMethod, const QList<QVariant>& lstArguments,
        const QString& strToken, QVariantMap& results);
    QString NewToken();

    QDBusConnection connBus;
    QString strSession;
    QStringList lstBound;
    QEventLoop* pWaiting = nullptr;
    bool bAnswered = false;
    uint nLastResponse = 0;
    QVariantMap mapLastResults;
    int nTokens = 0;
};
