#include "recording/screencastportal.h"
#include "tests/support/privatebus.h"
#include "tests/support/screencaststandin.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// The portal session against a stand-in portal on a private session bus: what it sends at each
// step, what it makes of each answer, and that it always ends with exactly one report.
class TestScreenCastPortal : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds these three by name: initTestCase() runs once before the first test, cleanup()
    // after every data row, and cleanupTestCase() once at the end.
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    // Each pair works together: Qt Test calls the function ending in _data first, then the
    // function of the same name once for every row it added. Renaming only one of the two breaks
    // the link.
    void grantedSessionGivesStreamsAndToken_data();
    void grantedSessionGivesStreamsAndToken();
    void restoreTokenIsSentBack_data();
    void restoreTokenIsSentBack();
    void cursorModeFollowsThePointerOption_data();
    void cursorModeFollowsThePointerOption();
    void refusalIsReported_data();
    void refusalIsReported();
    void missingPortalIsNoPortal_data();
    void missingPortalIsNoPortal();
    void unansweredStepFailsWithinItsBound_data();
    void unansweredStepFailsWithinItsBound();
    void malformedAnswerFails_data();
    void malformedAnswerFails();
    void closeEndsTheSession_data();
    void closeEndsTheSession();
    void closeDuringPendingStepReportsNothing_data();
    void closeDuringPendingStepReportsNothing();
    void desktopEndingTheSessionIsReported();
    void remoteIsConnectedToThePipeWireSocket();

private:
    std::unique_ptr<ScreenCastPortal> NewPortal();
    // One whose bound is short for what the stand-in's lstArgs leave unanswered.
    std::unique_ptr<ScreenCastPortal> NewImpatientPortal(const QStringList& lstArgs);

    PrivateBus bus;
    std::unique_ptr<ScreenCastStandIn> standIn;
};

// A macro, so that a stand-in that does not come up ends the test function there.
#define START_STAND_IN(...)                                                                        \
    do {                                                                                           \
        QString strError;                                                                          \
        QVERIFY2(standIn->Start(QStringList(__VA_ARGS__), strError), qPrintable(strError));        \
    } while (false)

// Waits for the nStarts-th started(); says what came instead when it does not.
#define VERIFY_STARTED_AGAIN(spyStarted, spyFailed, nStarts)                                       \
    do {                                                                                           \
        const QString strWhy = WhyNotStarted(spyStarted, spyFailed, nStarts);                      \
        QVERIFY2(strWhy.isEmpty(), qPrintable(strWhy));                                            \
    } while (false)
#define VERIFY_STARTED(spyStarted, spyFailed) VERIFY_STARTED_AGAIN(spyStarted, spyFailed, 1)

namespace {

// Upper limit for waits that are expected to succeed. They end as soon as the signal or call
// arrives, so the full ten seconds are spent only when something is wrong.
const int kWaitMs = 10000;
// The bounds where a test waits for a portal that never answers: each other reply must come
// within the reply bound too.
const int kShortReplyMs = 1000;
const int kShortAnswerMs = 300;

// Writes each stream as one string, so that a failed QCOMPARE shows readable values. Node 57 at
// 1280,-100 with size 960 by 540 becomes "57@1280,-100 960x540"; a null rectangle, meaning no
// position or size was given, leaves only the node number, as in "7".
QStringList Describe(const QList<ScreenCastPortal::Stream>& lstStreams)
{
    QStringList lst;
    for (const ScreenCastPortal::Stream& stream : lstStreams)
        lst << (stream.rcLogical.isNull() ? QStringLiteral("%1").arg(stream.nNodeId)
                                          : QStringLiteral("%1@%2,%3 %4x%5")
                                                .arg(stream.nNodeId)
                                                .arg(stream.rcLogical.x())
                                                .arg(stream.rcLogical.y())
                                                .arg(stream.rcLogical.width())
                                                .arg(stream.rcLogical.height()));
    return lst;
}

// Keeps the order of the recorded calls, so comparing the result with a list checks the sequence
// and that nothing else was called.
QStringList CallNames(const QList<QJsonObject>& lstCalls)
{
    QStringList lst;
    for (const QJsonObject& call : lstCalls)
        lst << call.value(QLatin1String("call")).toString();
    return lst;
}

// The four steps among the calls, without the closing ones, which may still be on their way.
QString LastStep(const QList<QJsonObject>& lstCalls)
{
    QStringList lst = CallNames(lstCalls);
    // Drops both "Session.Close" and "Request.Close".
    lst.removeIf([](const QString& strName) { return strName.endsWith(QLatin1String(".Close")); });
    // With no step left the index is -1, for which value() returns an empty string instead of
    // asserting as operator[] would.
    return lst.value(lst.size() - 1);
}

// A call without options gives an empty object, and reading a missing key from that gives 0, false
// or an empty string. Tests that must tell "not sent" from such a value ask contains() as well.
QJsonObject OptionsOf(const QJsonObject& call)
{
    return call.value(QLatin1String("options")).toObject();
}

// Gives an empty string for an empty object. The polling checks rely on this: they pass
// Calls(...).value(0), which is an empty object until the call has been recorded.
QString PathOf(const QJsonObject& call) { return call.value(QLatin1String("path")).toString(); }

// The session path the portal makes of CreateSession's options (the stand-in's own naming).
QString SessionOf(const QJsonObject& create, const QDBusConnection& conn)
{
    // The unique bus name has the form ":1.42". The colon is cut off and the dots become
    // underscores, because a D-Bus path element may not contain them, so the path continues with
    // "1_42" and then the token.
    QString strSender = conn.baseService().mid(1);
    strSender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
        .arg(strSender, OptionsOf(create).value(QLatin1String("session_handle_token")).toString());
}

// Returns an empty string once started() has been emitted nStarts times, otherwise a text for the
// failure message. The wait also ends on the first failed(), so a refused session does not use up
// the whole of kWaitMs.
QString WhyNotStarted(QSignalSpy& spyStarted, QSignalSpy& spyFailed, int nStarts)
{
    if (!QTest::qWaitFor(
            [&] { return spyStarted.count() >= nStarts || !spyFailed.isEmpty(); }, kWaitMs))
        return QStringLiteral("neither started nor failed");
    // Checked after the wait, so a failure counts even if enough started() signals came too.
    if (!spyFailed.isEmpty())
        return QStringLiteral("failed: ") + spyFailed[0][1].toString();
    return QString();
}

bool IsSocket(int nFd)
{
    // The test for a negative number comes first, so the -1 that TakePipeWireFd() gives for "no
    // remote" never reaches fstat().
    struct stat st = {};
    return nFd >= 0 && fstat(nFd, &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

void TestScreenCastPortal::initTestCase()
{
    QString strError;
    QVERIFY2(bus.Start(strError), qPrintable(strError));
    standIn = std::make_unique<ScreenCastStandIn>(bus);
}

void TestScreenCastPortal::cleanup() { standIn->Stop(); }

void TestScreenCastPortal::cleanupTestCase()
{
    standIn.reset();
    bus.Stop();
}

std::unique_ptr<ScreenCastPortal> TestScreenCastPortal::NewPortal()
{
    // Uses the private bus and not the user's session bus, so no dialog of a real desktop portal
    // can open during the tests.
    return std::make_unique<ScreenCastPortal>(bus.Connection());
}

std::unique_ptr<ScreenCastPortal> TestScreenCastPortal::NewImpatientPortal(
    const QStringList& lstArgs)
{
    auto pPortal = NewPortal();
    // The other steps keep a long bound, so that a slow machine fails no step but the one
    // left unanswered.
    if (lstArgs.contains(QStringLiteral("--hang-reply")))
        pPortal->SetTimeouts({ kShortReplyMs, kWaitMs, kWaitMs });
    else
        pPortal->SetTimeouts({ kWaitMs, kShortAnswerMs, kShortAnswerMs });
    return pPortal;
}

void TestScreenCastPortal::grantedSessionGivesStreamsAndToken_data()
{
    // QFETCH looks columns up by these names and types, so both must match the variables in the
    // test function.
    QTest::addColumn<QStringList>("lstArgs");
    QTest::addColumn<QStringList>("lstStreams");
    QTest::addColumn<QString>("strToken");

    QTest::newRow("one monitor") << QStringList { "--stream", "42,0,0,1280,800", "--restore-token",
        "tok-1" } << QStringList { "42@0,0 1280x800" }
                                 << "tok-1";
    // The second monitor starts above the first, at y = -100, which checks that a negative
    // coordinate survives the trip.
    QTest::newRow("two monitors, the second right of the first")
        << QStringList { "--stream", "42,0,0,1280,800", "--stream", "57,1280,-100,960,540",
               "--restore-token", "tok-2" }
        << QStringList { "42@0,0 1280x800", "57@1280,-100 960x540" } << "tok-2";
    // Only a node number is given, so the rectangle stays null and Describe() prints "7". No token
    // is configured either, and an empty one is expected.
    QTest::newRow("no position or size said")
        << QStringList { "--stream", "7" } << QStringList { "7" } << QString();
    QTest::newRow("session handle as an object path") << QStringList {
        "--stream", "42,0,0,640,480", "--session-handle", "path", "--restore-token", "tok-3"
    } << QStringList { "42@0,0 640x480" } << "tok-3";
}

void TestScreenCastPortal::grantedSessionGivesStreamsAndToken()
{
    QFETCH(QStringList, lstArgs);
    QFETCH(QStringList, lstStreams);
    QFETCH(QString, strToken);
    START_STAND_IN(lstArgs);

    auto pPortal = NewPortal();
    QSignalSpy spyStarted(pPortal.get(), &ScreenCastPortal::started);
    QSignalSpy spyFailed(pPortal.get(), &ScreenCastPortal::failed);
    pPortal->Open(true, QString());
    // Open() must not report from within itself, so that a caller can still finish its own set-up.
    // This has to stand before the first wait, which runs the event loop.
    QCOMPARE(spyStarted.count() + spyFailed.count(), 0);
    VERIFY_STARTED(spyStarted, spyFailed);
    QCOMPARE(spyFailed.count(), 0);
    QCOMPARE(Describe(spyStarted[0][0].value<QList<ScreenCastPortal::Stream>>()), lstStreams);
    QCOMPARE(spyStarted[0][1].toString(), strToken);

    const QList<QJsonObject> lstCalls = standIn->Calls();
    // The exact list also shows that started() waits for the remote to be opened and that no
    // session was closed on the way.
    QCOMPARE(CallNames(lstCalls),
        QStringList({ "CreateSession", "SelectSources", "Start", "OpenPipeWireRemote" }));
    // Every later step names the session CreateSession made, and asks for monitors.
    const QString strSession = SessionOf(lstCalls[0], bus.Connection());
    // Begins at 1 because CreateSession is the call that makes the session and so cannot name it
    // yet.
    for (int i = 1; i < lstCalls.size(); ++i)
        QCOMPARE(PathOf(lstCalls[i]), strSession);
    const QJsonObject select = OptionsOf(lstCalls[1]);
    QCOMPARE(select.value(QLatin1String("types")).toInt(), 1);
    // Without this the row with two monitors could not be offered both in one session.
    QCOMPARE(select.value(QLatin1String("multiple")).toBool(), true);
    QCOMPARE(OptionsOf(lstCalls[2]).value(QLatin1String("parent_window")).toString(), QString());

    // The remote goes to the caller once.
    const int nFd = pPortal->TakePipeWireFd();
    // From here the descriptor belongs to the test, which closes it itself below; the second take
    // gives -1 because the portal has let go of it.
    QVERIFY(IsSocket(nFd));
    QCOMPARE(pPortal->TakePipeWireFd(), -1);
    ::close(nFd);
}

void TestScreenCastPortal::restoreTokenIsSentBack_data()
{
    QTest::addColumn<QString>("strVersion");
    QTest::addColumn<bool>("bPersists");
    // Restore tokens came with version 4 of the ScreenCast interface, so the two rows lie on
    // either side of that limit.
    QTest::newRow("interface that keeps sessions") << "4" << true;
    QTest::newRow("interface older than restore tokens") << "3" << false;
}

void TestScreenCastPortal::restoreTokenIsSentBack()
{
    QFETCH(QString, strVersion);
    QFETCH(bool, bPersists);
    START_STAND_IN(
        { "--stream", "42,0,0,1280,800", "--restore-token", "tok-first", "--version", strVersion });

    auto pPortal = NewPortal();
    QSignalSpy spyStarted(pPortal.get(), &ScreenCastPortal::started);
    QSignalSpy spyFailed(pPortal.get(), &ScreenCastPortal::failed);
    // The first session has no stored token, so its SelectSources call must leave the key out,
    // which is checked further down.
    pPortal->Open(false, QString());
    VERIFY_STARTED(spyStarted, spyFailed);
    const QString strToken = spyStarted[0][1].toString();
    QCOMPARE(strToken, bPersists ? QStringLiteral("tok-first") : QString());

    // Opening again while the first session runs ends that one.
    pPortal->Open(false, bPersists ? strToken : QStringLiteral("tok-stored-elsewhere"));
    // The spies keep counting across both sessions, so the second start is the second signal and
    // its arguments are at index 1.
    VERIFY_STARTED_AGAIN(spyStarted, spyFailed, 2);
    // Tokens are single-use: the new one is what the next session needs.
    QCOMPARE(spyStarted[1][1].toString(), bPersists ? QStringLiteral("tok-first-2") : QString());
    const QList<QJsonObject> lstCreated = standIn->Calls(QStringLiteral("CreateSession"));
    QCOMPARE(lstCreated.size(), 2);
    const QList<QJsonObject> lstClosed = standIn->Calls(QStringLiteral("Session.Close"));
    // Exactly one close: the second session is still running here, and the path checked next is
    // that of the first.
    QCOMPARE(lstClosed.size(), 1);
    QCOMPARE(PathOf(lstClosed[0]), SessionOf(lstCreated[0], bus.Connection()));

    const QList<QJsonObject> lstSelected = standIn->Calls(QStringLiteral("SelectSources"));
    QCOMPARE(lstSelected.size(), 2);
    const QJsonObject first = OptionsOf(lstSelected[0]);
    const QJsonObject second = OptionsOf(lstSelected[1]);
    QCOMPARE(first.contains(QLatin1String("restore_token")), false);
    // In the version 3 row a token was passed to Open() all the same, and it must be held back
    // because the interface does not know the option.
    QCOMPARE(second.contains(QLatin1String("restore_token")), bPersists);
    QCOMPARE(second.value(QLatin1String("restore_token")).toString(),
        bPersists ? QStringLiteral("tok-first") : QString());
    for (const QJsonObject& options : { first, second }) {
        // Mode 2 asks for the permission to be kept until it is revoked. Without it no token would
        // be given, so it is expected in the first call too, where there is no token to send.
        QCOMPARE(options.contains(QLatin1String("persist_mode")), bPersists);
        if (bPersists)
            QCOMPARE(options.value(QLatin1String("persist_mode")).toInt(), 2);
    }
}

void TestScreenCastPortal::cursorModeFollowsThePointerOption_data()
{
    QTest::addColumn<bool>("bEmbed");
    // A bit mask of the modes the portal supports: 1 is hidden, 2 is embedded in the picture, and
    // 7 includes both.
    QTest::addColumn<QString>("strOffered");
    QTest::addColumn<int>("nModeSent"); // 0: none sent
    QTest::addColumn<bool>("bEmbedded");

    QTest::newRow("pointer asked, all offered") << true << "7" << 2 << true;
    QTest::newRow("pointer not asked, all offered") << false << "7" << 1 << false;
    // The wish cannot be met, so the offered mode is sent instead and CursorEmbedded() has to tell
    // what really happens, not what was asked.
    QTest::newRow("pointer asked, only hidden offered") << true << "1" << 1 << false;
    QTest::newRow("pointer not asked, only embedded offered") << false << "2" << 2 << true;
    // With nothing known to be offered the option is left out, and the pointer is not taken to be
    // in the picture.
    QTest::newRow("pointer asked, no cursor modes known") << true << "0" << 0 << false;
}

void TestScreenCastPortal::cursorModeFollowsThePointerOption()
{
    QFETCH(bool, bEmbed);
    QFETCH(QString, strOffered);
    QFETCH(int, nModeSent);
    QFETCH(bool, bEmbedded);
    START_STAND_IN({ "--stream", "42,0,0,1280,800", "--cursor-modes", strOffered });

    auto pPortal = NewPortal();
    QSignalSpy spyStarted(pPortal.get(), &ScreenCastPortal::started);
    QSignalSpy spyFailed(pPortal.get(), &ScreenCastPortal::failed);
    pPortal->Open(bEmbed, QString());
    VERIFY_STARTED(spyStarted, spyFailed);
    const QList<QJsonObject> lstSelected = standIn->Calls(QStringLiteral("SelectSources"));
    QCOMPARE(lstSelected.size(), 1);
    const QJsonObject options = OptionsOf(lstSelected[0]);
    // A missing key also reads as 0 in the next check, so its absence is tested on its own.
    QCOMPARE(options.contains(QLatin1String("cursor_mode")), nModeSent != 0);
    QCOMPARE(options.value(QLatin1String("cursor_mode")).toInt(), nModeSent);
    QCOMPARE(pPortal->CursorEmbedded(), bEmbedded);
}

void TestScreenCastPortal::refusalIsReported_data()
{
    QTest::addColumn<QString>("strRespond");
    QTest::addColumn<ScreenCastPortal::Failure>("nFailure");
    QTest::addColumn<bool>("bSessionMade");

    // Here the refused step is the one that makes the session, so there is none to end afterwards.
    QTest::newRow("session cancelled") << "CreateSession=1" << ScreenCastPortal::Refused << false;
    QTest::newRow("sources refused otherwise")
        << "SelectSources=2" << ScreenCastPortal::Refused << true;
    QTest::newRow("dialog cancelled") << "Start=1" << ScreenCastPortal::Refused << true;
    QTest::newRow("dialog ended otherwise") << "Start=2" << ScreenCastPortal::Refused << true;
    // Responses 1 and 2 are the portal's ways of saying no and count as Refused. Any other
    // non-zero number, such as this 3, is an answer that cannot be understood and counts as
    // Failed.
    QTest::newRow("unknown response") << "Start=3" << ScreenCastPortal::Failed << true;
}

void TestScreenCastPortal::refusalIsReported()
{
    QFETCH(QString, strRespond);
    QFETCH(ScreenCastPortal::Failure, nFailure);
    QFETCH(bool, bSessionMade);
    START_STAND_IN({ "--stream", "42,0,0,1280,800", "--respond", strRespond });

    auto pPortal = NewPortal();
    QSignalSpy spyStarted(pPortal.get(), &ScreenCastPortal::started);
    QSignalSpy spyFailed(pPortal.get(), &ScreenCastPortal::failed);
    pPortal->Open(true, QString());
    // wait() looks only for signals emitted after it is called, so this also relies on Open() not
    // reporting before it returns.
    QVERIFY(spyFailed.wait(kWaitMs));
    QCOMPARE(spyFailed[0][0].value<ScreenCastPortal::Failure>(), nFailure);
    // Takes the part before the equals sign: "SelectSources=2" gives "SelectSources", with which
    // the failure text has to begin.
    const QString strStep = strRespond.section(QLatin1Char('='), 0, 0);
    QVERIFY2(
        spyFailed[0][1].toString().startsWith(strStep), qPrintable(spyFailed[0][1].toString()));
    QCOMPARE(spyStarted.count(), 0);
    QCOMPARE(pPortal->TakePipeWireFd(), -1);
    // Nothing goes on after the refused step, and a session made before it is ended.
    QCOMPARE(CallNames(standIn->Calls()).contains(QStringLiteral("OpenPipeWireRemote")), false);
    if (bSessionMade) {
        const QString strSession
            = SessionOf(standIn->Calls(QStringLiteral("CreateSession")).value(0), bus.Connection());
        QTRY_COMPARE_WITH_TIMEOUT(
            PathOf(standIn->Calls(QStringLiteral("Session.Close")).value(0)), strSession, kWaitMs);
    }
    // Stands last, after the event loop has run on, so that a second report would have been
    // counted.
    QCOMPARE(spyFailed.count(), 1);
}

void TestScreenCastPortal::missingPortalIsNoPortal_data()
{
    QTest::addColumn<bool>("bService");
    QTest::addColumn<bool>("bOffered");
    QTest::newRow("no service on the bus") << false << false;
    QTest::newRow("service without ScreenCast") << true << false;
    QTest::newRow("portal there") << true << true;
}

void TestScreenCastPortal::missingPortalIsNoPortal()
{
    QFETCH(bool, bService);
    QFETCH(bool, bOffered);
    if (bService)
        START_STAND_IN(
            bOffered ? QStringList { "--stream", "42" } : QStringList { "--no-screencast" });

    // Asked before any portal object exists: the check needs only the connection. For the row
    // where the portal is there, this is the whole test.
    QCOMPARE(ScreenCastPortal::Offered(bus.Connection()), bOffered);
    if (bOffered)
        return;
    auto pPortal = NewPortal();
    QSignalSpy spyFailed(pPortal.get(), &ScreenCastPortal::failed);
    pPortal->Open(true, QString());
    // Even when it is clear at once that there is no portal, the report comes only after Open()
    // has returned.
    QCOMPARE(spyFailed.count(), 0);
    QVERIFY(spyFailed.wait(kWaitMs));
    QCOMPARE(spyFailed[0][0].value<ScreenCastPortal::Failure>(), ScreenCastPortal::NoPortal);
    // A service that lacks the interface must not be sent any of the steps.
    if (bService)
        QCOMPARE(CallNames(standIn->Calls()), QStringList());
}

void TestScreenCastPortal::unansweredStepFailsWithinItsBound_data()
{
    QTest::addColumn<QStringList>("lstArgs");
    QTest::addColumn<QString>("strStep");
    // Whether a request is left open at the portal and has to be closed along with the session.
    QTest::addColumn<bool>("bRequestOpen");

    QTest::newRow("CreateSession never answered")
        << QStringList { "--hang", "CreateSession" } << "CreateSession" << true;
    QTest::newRow("SelectSources never answered")
        << QStringList { "--hang", "SelectSources" } << "SelectSources" << true;
    QTest::newRow("Start never answered") << QStringList { "--hang", "Start" } << "Start" << true;
    // Without a reply to the call there is no request known to be open, so only the session is
    // closed.
    QTest::newRow("no reply to Start")
        << QStringList { "--hang-reply", "Start" } << "Start" << false;
    // This step returns the descriptor in its reply and makes no request object, unlike the three
    // before it.
    QTest::newRow("no reply to OpenPipeWireRemote")
        << QStringList { "--hang-reply", "OpenPipeWireRemote" } << "OpenPipeWireRemote" << false;
}

void TestScreenCastPortal::unansweredStepFailsWithinItsBound()
{
    QFETCH(QStringList, lstArgs);
    QFETCH(QString, strStep);
    QFETCH(bool, bRequestOpen);
    START_STAND_IN(QStringList { "--stream", "42,0,0,1280,800" } + lstArgs);

    auto pPortal = NewImpatientPortal(lstArgs);
    QSignalSpy spyStarted(pPortal.get(), &ScreenCastPortal::started);
    QSignalSpy spyFailed(pPortal.get(), &ScreenCastPortal::failed);
    pPortal->Open(true, QString());
    QVERIFY(spyFailed.wait(kWaitMs));
    QCOMPARE(spyFailed[0][0].value<ScreenCastPortal::Failure>(), ScreenCastPortal::Failed);
    QVERIFY2(
        spyFailed[0][1].toString().startsWith(strStep), qPrintable(spyFailed[0][1].toString()));
    QCOMPARE(spyStarted.count(), 0);
    QCOMPARE(LastStep(standIn->Calls()), strStep);
    // The desktop is told to drop the request (and its dialog) and the session.
    const QString strSession
        = SessionOf(standIn->Calls(QStringLiteral("CreateSession")).value(0), bus.Connection());
    QTRY_COMPARE_WITH_TIMEOUT(
        PathOf(standIn->Calls(QStringLiteral("Session.Close")).value(0)), strSession, kWaitMs);
    // Read once and not polled, so it holds only if the request's close is recorded no later than
    // the session's close awaited above.
    QCOMPARE(standIn->Calls(QStringLiteral("Request.Close")).size(), bRequestOpen ? 1 : 0);
    QCOMPARE(spyFailed.count(), 1);
}

void TestScreenCastPortal::malformedAnswerFails_data()
{
    QTest::addColumn<QStringList>("lstArgs");
    QTest::addColumn<QString>("strStep");
    QTest::newRow("no session handle")
        << QStringList { "--stream", "42", "--malformed", "CreateSession" } << "CreateSession";
    QTest::newRow("streams of another type")
        << QStringList { "--stream", "42", "--malformed", "Start" } << "Start";
    // No "--stream" argument is given, so Start succeeds with nothing to record, which has to
    // count as a failure.
    QTest::newRow("no stream at all") << QStringList() << "Start";
}

void TestScreenCastPortal::malformedAnswerFails()
{
    QFETCH(QStringList, lstArgs);
    QFETCH(QString, strStep);
    START_STAND_IN(lstArgs);

    auto pPortal = NewPortal();
    QSignalSpy spyStarted(pPortal.get(), &ScreenCastPortal::started);
    QSignalSpy spyFailed(pPortal.get(), &ScreenCastPortal::failed);
    pPortal->Open(false, QString());
    QVERIFY(spyFailed.wait(kWaitMs));
    QCOMPARE(spyFailed[0][0].value<ScreenCastPortal::Failure>(), ScreenCastPortal::Failed);
    QVERIFY2(
        spyFailed[0][1].toString().startsWith(strStep), qPrintable(spyFailed[0][1].toString()));
    QCOMPARE(spyStarted.count(), 0);
    QCOMPARE(LastStep(standIn->Calls()), strStep);
    // The session the portal made is ended, also when its handle never came.
    const QString strSession
        = SessionOf(standIn->Calls(QStringLiteral("CreateSession")).value(0), bus.Connection());
    // The expected path is built from the sender's name and the token sent with CreateSession.
    // That is why it is known even in the row where the answer carried no session handle.
    QTRY_COMPARE_WITH_TIMEOUT(
        PathOf(standIn->Calls(QStringLiteral("Session.Close")).value(0)), strSession, kWaitMs);
}

void TestScreenCastPortal::closeEndsTheSession_data()
{
    QTest::addColumn<bool>("bDestroy");
    QTest::newRow("Close") << false;
    QTest::newRow("destroyed") << true;
}

void TestScreenCastPortal::closeEndsTheSession()
{
    QFETCH(bool, bDestroy);
    START_STAND_IN({ "--stream", "42,0,0,1280,800" });

    auto pPortal = NewPortal();
    QSignalSpy spyStarted(pPortal.get(), &ScreenCastPortal::started);
    QSignalSpy spyFailed(pPortal.get(), &ScreenCastPortal::failed);
    QSignalSpy spyEnded(pPortal.get(), &ScreenCastPortal::ended);
    pPortal->Open(false, QString());
    VERIFY_STARTED(spyStarted, spyFailed);
    const QString strSession
        = SessionOf(standIn->Calls(QStringLiteral("CreateSession")).value(0), bus.Connection());
    // Nothing is closed while the session runs, so the close found below was caused by this test.
    QCOMPARE(standIn->Calls(QStringLiteral("Session.Close")).size(), 0);
    if (bDestroy) {
        // The spies outlive the portal and can still be counted, so a signal sent during
        // destruction would show.
        pPortal.reset();
    } else {
        pPortal->Close();
        // Closed, the remote is gone too.
        QCOMPARE(pPortal->TakePipeWireFd(), -1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(
        PathOf(standIn->Calls(QStringLiteral("Session.Close")).value(0)), strSession, kWaitMs);
    QCOMPARE(spyFailed.count(), 0);
    // ended() is for sessions that the desktop ends. Closing one's own session must stay silent.
    QCOMPARE(spyEnded.count(), 0);
}

void TestScreenCastPortal::closeDuringPendingStepReportsNothing_data()
{
    QTest::addColumn<QStringList>("lstArgs");
    QTest::addColumn<QString>("strStep");
    QTest::addColumn<bool>("bRequestOpen");

    QTest::newRow("during CreateSession")
        << QStringList { "--hang", "CreateSession" } << "CreateSession" << true;
    QTest::newRow("during SelectSources")
        << QStringList { "--hang", "SelectSources" } << "SelectSources" << true;
    QTest::newRow("during the dialog") << QStringList { "--hang", "Start" } << "Start" << true;
    QTest::newRow("before the remote's reply")
        << QStringList { "--hang-reply", "OpenPipeWireRemote" } << "OpenPipeWireRemote" << false;
}

void TestScreenCastPortal::closeDuringPendingStepReportsNothing()
{
    QFETCH(QStringList, lstArgs);
    QFETCH(QString, strStep);
    QFETCH(bool, bRequestOpen);
    START_STAND_IN(QStringList { "--stream", "42,0,0,1280,800" } + lstArgs);

    auto pPortal = NewImpatientPortal(lstArgs);
    QSignalSpy spyStarted(pPortal.get(), &ScreenCastPortal::started);
    QSignalSpy spyFailed(pPortal.get(), &ScreenCastPortal::failed);
    pPortal->Open(true, QString());
    // Closed while the step waits, well inside its bound.
    QTRY_VERIFY_WITH_TIMEOUT(!standIn->Calls(strStep).isEmpty(), kWaitMs);
    pPortal->Close();
    const QString strSession
        = SessionOf(standIn->Calls(QStringLiteral("CreateSession")).value(0), bus.Connection());
    QTRY_COMPARE_WITH_TIMEOUT(
        PathOf(standIn->Calls(QStringLiteral("Session.Close")).value(0)), strSession, kWaitMs);
    QCOMPARE(standIn->Calls(QStringLiteral("Request.Close")).size(), bRequestOpen ? 1 : 0);
    // Long past the step's bound: a timeout or late reply left behind would have reported.
    const int nBoundMs
        = lstArgs.contains(QStringLiteral("--hang-reply")) ? kShortReplyMs : kShortAnswerMs;
    // wait() returns false when the time runs out without a signal. Three times the bound is 900
    // ms for a missing answer and 3000 ms for a missing reply.
    QVERIFY(!spyFailed.wait(3 * nBoundMs));
    QCOMPARE(spyStarted.count(), 0);
    QCOMPARE(pPortal->TakePipeWireFd(), -1);
}

void TestScreenCastPortal::desktopEndingTheSessionIsReported()
{
    START_STAND_IN({ "--stream", "42,0,0,1280,800" });
    auto pPortal = NewPortal();
    QSignalSpy spyStarted(pPortal.get(), &ScreenCastPortal::started);
    QSignalSpy spyFailed(pPortal.get(), &ScreenCastPortal::failed);
    QSignalSpy spyEnded(pPortal.get(), &ScreenCastPortal::ended);
    pPortal->Open(false, QString());
    VERIFY_STARTED(spyStarted, spyFailed);
    // The end comes from the portal's side here, after a successful start, so it must arrive as
    // ended() and not as failed().
    QVERIFY(standIn->EndSessions());
    QVERIFY(spyEnded.wait(kWaitMs));
    QCOMPARE(spyFailed.count(), 0);
    // The remote was never taken, so the portal still owned it and has to drop it with the
    // session.
    QCOMPARE(pPortal->TakePipeWireFd(), -1);
}

void TestScreenCastPortal::remoteIsConnectedToThePipeWireSocket()
{
    // A listening socket in the PipeWire daemon's place.
    const QString strSocket = bus.Folder() + QStringLiteral("/runtime/pipewire-0");
    const int nListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    QVERIFY(nListen >= 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // sun_path is a fixed array; qstrncpy() never writes past its size and always ends the text
    // with a zero.
    qstrncpy(addr.sun_path, QFile::encodeName(strSocket).constData(), sizeof(addr.sun_path));
    QVERIFY(bind(nListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0);
    // Once the socket listens, a connection completes without accept() having been called. This
    // lets the single-threaded test accept it much later.
    QVERIFY(listen(nListen, 1) == 0);
    START_STAND_IN({ "--stream", "42,0,0,1280,800", "--pipewire-socket", strSocket });

    auto pPortal = NewPortal();
    QSignalSpy spyStarted(pPortal.get(), &ScreenCastPortal::started);
    QSignalSpy spyFailed(pPortal.get(), &ScreenCastPortal::failed);
    pPortal->Open(false, QString());
    VERIFY_STARTED(spyStarted, spyFailed);
    const int nFd = pPortal->TakePipeWireFd();
    QCOMPARE(pPortal->TakePipeWireFd(), -1);
    // The connection the stand-in made waits in the backlog (accept does not block: the socket
    // is non-blocking); what goes into the remote comes out there.
    const int nAccepted = accept(nListen, nullptr, nullptr);
    QVERIFY(nAccepted >= 0);
    QCOMPARE(write(nFd, "ping", 4), ssize_t(4));
    char buf[4] = {};
    // Does not have to wait: the four bytes were put into this end's queue by the write above.
    QCOMPARE(read(nAccepted, buf, sizeof(buf)), ssize_t(4));
    QCOMPARE(QByteArray(buf, 4), QByteArray("ping"));
    // Still ours after the portal has gone.
    pPortal.reset();
    // Had the portal kept ownership and closed the descriptor on its destruction, this write would
    // return -1.
    QCOMPARE(write(nFd, "pong", 4), ssize_t(4));
    ::close(nFd);
    ::close(nAccepted);
    ::close(nListen);
}

// No display is needed: only a QCoreApplication is made, whose event loop is enough for D-Bus and
// the timers.
QTEST_GUILESS_MAIN(TestScreenCastPortal)
#include "tst_screencastportal.moc"
