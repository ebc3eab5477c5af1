#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class PrivateBus;

// The stand-in ScreenCast portal (screencaststandin.py beside this file) on a PrivateBus: it
// owns org.freedesktop.portal.Desktop there and answers as its arguments say (the script's
// head lists them: streams, restore token, responses, steps left unanswered, cursor modes,
// the PipeWire socket to hand out). Every call it is sent is recorded for Calls().
class ScreenCastStandIn {
public:
#ifdef TAVREL_TEST_DATA
    explicit ScreenCastStandIn(const PrivateBus& bus)
        : ScreenCastStandIn(bus, QStringLiteral(TAVREL_TEST_DATA "/support/screencaststandin.py"))
    {
    }
#endif
    ScreenCastStandIn(const PrivateBus& bus, const QString& strScript);
    // Stops the stand-in.
    ~ScreenCastStandIn();
    ScreenCastStandIn(const ScreenCastStandIn&) = delete;
    ScreenCastStandIn& operator=(const ScreenCastStandIn&) = delete;

    // Starts it with lstArgs and waits until it owns the portal's name; false, with the reason in
    // strError, when it does not. A stand-in already running is stopped first; the record of
    // calls starts empty.
    bool Start(const QStringList& lstArgs, QString& strError);
    // Stops it and waits until the name is gone from the bus; safe to call twice.
    void Stop();

    // Every call the stand-in last started was sent, in order, as {"call": "SelectSources",
    // "path": session or request path, "options": {...}}; strCall keeps only those of that name
    // ("Session.Close" and "Request.Close" for the closing calls).
    QList<QJsonObject> Calls(const QString& strCall = QString()) const;
    // Closes every session as the desktop does when the user stops sharing.
    bool EndSessions();

private:
    bool NameOnBus() const;

    const PrivateBus& bus;
    QString strScript;
    QTemporaryDir dirLog;
    QProcess procStandIn;
};
