/*
 * Tests how runs of the program find each other over D-Bus and how received commands act on the
 * capture window. initTestCase starts a private bus daemon whose address goes to the started
 * tavrel processes, while connBus is the test's own connection to it. The test plays the first run
 * itself in one case and starts a real one in another, so the bus name must be free again whenever
 * a case or row ends. The last test needs no bus: it gives commands directly to a SingleInstance
 * and watches the button texts of a MainDialog.
 */
#include "app/maindialog.h"
#include "app/quitsignals.h"
#include "app/settingsstore.h"
#include "app/singleinstance.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// One Tavrel per session: a later `tavrel` reaches the first over a private session bus with
// its options and files and ends; without a bus it runs on its own.
class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the tests; if it fails, the tests are not run, but cleanupTestCase still
    // is.
    void initTestCase();
    void cleanupTestCase();

    void secondRunHandsItsCommandLineOver_data();
    void secondRunHandsItsCommandLineOver();
    void programOwnsTheNameAndAnswers();
    void runsAloneWithoutBus();
    void commandsDriveTheCaptureWindow();

private:
    // A tavrel process of this build on the given bus, its output kept.
    void StartTavrel(QProcess& process, const QString& strBus, const QStringList& lstArguments,
        const QString& strWorkDir = QString());
    // QProcess learns of the child's end while events are processed, so this is polled through the
    // QTRY macros, which keep the event loop running.
    static bool Finished(QProcess& process) { return process.state() == QProcess::NotRunning; }

    QProcess busDaemon;
    QString strBusAddress;
    // QDBusConnection has no default constructor; the name of no existing connection gives a
    // disconnected placeholder until initTestCase assigns the real one.
    QDBusConnection connBus { QStringLiteral("unset") };
};

namespace {

const QLatin1String kConnectionName("tst-private-bus");
// A stuck call or a run that does not end fails the test within this, never hangs it.
const int kProcessTimeoutMs = 20000;

} // namespace

void TestSingleInstance::initTestCase()
{
    // A bus of its own: the test never talks to (or takes the name on) the desktop's bus.
    busDaemon.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--session"), QStringLiteral("--nofork"),
            QStringLiteral("--print-address=1") });
    QVERIFY2(busDaemon.waitForStarted(5000), "dbus-daemon (package dbus-daemon) did not start");
    // The daemon prints its address to standard output as one line. Waiting for the complete line
    // avoids reading half an address, and the trimming below removes its line break.
    QTRY_VERIFY_WITH_TIMEOUT(busDaemon.canReadLine(), 10000);
    strBusAddress = QString::fromUtf8(busDaemon.readLine()).trimmed();
    connBus = QDBusConnection::connectToBus(strBusAddress, kConnectionName);
    QVERIFY2(connBus.isConnected(), qPrintable(connBus.lastError().message()));
}

void TestSingleInstance::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(kConnectionName);
    // Also covers a daemon that never started or has already ended. --nofork kept it a direct
    // child, so the signals below reach the daemon itself.
    if (busDaemon.state() != QProcess::NotRunning) {
        busDaemon.terminate();
        // A daemon that ignores the request for five seconds is killed; the wait after that
        // collects it before the QProcess is destroyed.
        if (!busDaemon.waitForFinished(5000))
            busDaemon.kill();
        busDaemon.waitForFinished(5000);
    }
}

void TestSingleInstance::StartTavrel(QProcess& process, const QString& strBus,
    const QStringList& lstArguments, const QString& strWorkDir)
{
    // Starts from the test's own environment, so the child keeps the display and the other
    // settings; just the two variables below are replaced.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), strBus);
    // The source texts, which the Chinese table keeps, are what the checks compare with.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(env);
    // Relative file arguments are resolved against this folder; when empty, the child inherits the
    // test's.
    if (!strWorkDir.isEmpty())
        process.setWorkingDirectory(strWorkDir);
    // The program is expected in the same folder as the test binary.
    process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tavrel"), lstArguments);
}

void TestSingleInstance::secondRunHandsItsCommandLineOver_data()
{
    QTest::addColumn<QStringList>("lstArguments");
    QTest::addColumn<QStringList>("lstCommands");
    QTest::addColumn<QStringList>("lstFiles"); // relative to the second run's folder

    QTest::newRow("--toggle") << QStringList { "--toggle" } << QStringList { "toggle" }
                              << QStringList();
    QTest::newRow("--start") << QStringList { "--start" } << QStringList { "start" }
                             << QStringList();
    QTest::newRow("--stop") << QStringList { "--stop" } << QStringList { "stop" } << QStringList();
    QTest::newRow("--pause") << QStringList { "--pause" } << QStringList { "pause" }
                             << QStringList();
    // A file alone arrives as an open request, with no "show" command beside it.
    QTest::newRow("a GIF, relative path")
        << QStringList { "clip.gif" } << QStringList() << QStringList { "clip.gif" };
    QTest::newRow("nothing: bring the window up")
        << QStringList() << QStringList { "show" } << QStringList();
    // Given as --pause --stop but expected as stop, pause: the order of arrival does not follow
    // the command line.
    QTest::newRow("two options, in their order")
        << QStringList { "--pause", "--stop" } << QStringList { "stop", "pause" } << QStringList();
}

void TestSingleInstance::secondRunHandsItsCommandLineOver()
{
    QFETCH(QStringList, lstArguments);
    QFETCH(QStringList, lstCommands);
    QFETCH(QStringList, lstFiles);

    SingleInstance first;
    // The name has to be taken before the child starts, or the child would become the first run
    // and stay open.
    QCOMPARE(first.Register(connBus), SingleInstance::First);
    QSignalSpy spyCommand(&first, &SingleInstance::commandReceived);
    QSignalSpy spyOpen(&first, &SingleInstance::openFileRequested);

    QTemporaryDir dir;
    QProcess second;
    StartTavrel(second, strBusAddress, lstArguments, dir.path());
    // The event loop runs while waiting: the second run's call is answered from it.
    QTRY_VERIFY_WITH_TIMEOUT(Finished(second), kProcessTimeoutMs);
    QVERIFY2(second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0,
        second.readAllStandardError().constData());

    // "clip.gif" must arrive as an absolute path in the second run's folder, as the receiver may
    // have another working folder. The file is never created, so the path is handed over without
    // it existing.
    QStringList lstExpectedFiles;
    for (const QString& strFile : lstFiles)
        lstExpectedFiles << QDir(dir.path()).absoluteFilePath(strFile);
    // Waits for the total over both signals, for example 2 + 0 for the two options and 0 + 1 for
    // the GIF. Commands and files are then compared separately, so their order relative to each
    // other is not checked.
    QTRY_COMPARE(spyCommand.count() + spyOpen.count(), lstCommands.size() + lstFiles.size());
    QStringList lstGotCommands;
    for (const QList<QVariant>& args : spyCommand)
        lstGotCommands << args.first().toString();
    QStringList lstGotFiles;
    for (const QList<QVariant>& args : spyOpen)
        lstGotFiles << args.first().toString();
    QCOMPARE(lstGotCommands, lstCommands);
    QCOMPARE(lstGotFiles, lstExpectedFiles);
}

void TestSingleInstance::programOwnsTheNameAndAnswers()
{
    QProcess first;
    StartTavrel(first, strBusAddress, {});
    // Being started is not enough: asking for the name before the program holds it would make the
    // test the first run.
    QTRY_VERIFY_WITH_TIMEOUT(
        connBus.interface()->isServiceRegistered(SingleInstance::kServiceName), kProcessTimeoutMs);
    SingleInstance mine;
    QCOMPARE(mine.Register(connBus), SingleInstance::Second);

    QProcess second;
    StartTavrel(second, strBusAddress, { QStringLiteral("--toggle") });
    QTRY_VERIFY_WITH_TIMEOUT(Finished(second), kProcessTimeoutMs);
    QCOMPARE(second.exitCode(), 0);
    // The call must be answered without ending the run that answers it.
    QVERIFY(!Finished(first));

    first.terminate();
    QTRY_VERIFY_WITH_TIMEOUT(Finished(first), kProcessTimeoutMs);
    // The run is expected to end with the code QuitSignals gives for the signal, not with 0.
    QCOMPARE(first.exitCode(), QuitSignals::ExitCode(SIGTERM));
    // The name goes with the run, so the next tavrel becomes the first.
    QTRY_VERIFY(!connBus.interface()->isServiceRegistered(SingleInstance::kServiceName));
}

void TestSingleInstance::runsAloneWithoutBus()
{
    QTemporaryDir dir;
    // The address is well formed but names a socket that does not exist in the fresh folder, so
    // connecting fails.
    const QString strNoBus = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("none"));
    QProcess alone;
    StartTavrel(alone, strNoBus, { QStringLiteral("--stop") });
    const QString strSaid = SingleInstance::tr("tavrel：找不到会话总线，本程序独立运行。");
    QString strError;
    // Reading empties the process's buffer, so each poll appends to strError and the message is
    // found even if it arrives in pieces. An early end stops the waiting too; the next check tells
    // the two outcomes apart and shows the collected output.
    QTRY_VERIFY_WITH_TIMEOUT(
        (strError += QString::fromUtf8(alone.readAllStandardError())).contains(strSaid)
            || Finished(alone),
        kProcessTimeoutMs);
    QVERIFY2(!Finished(alone), qPrintable(strError));
    alone.terminate();
    QTRY_VERIFY_WITH_TIMEOUT(Finished(alone), kProcessTimeoutMs);
    QCOMPARE(alone.exitCode(), QuitSignals::ExitCode(SIGTERM));
}

void TestSingleInstance::commandsDriveTheCaptureWindow()
{
    // Choices stored by an earlier run would otherwise shape the window under test.
    QSettings(kSettingsOrganisation, kSettingsApplication).clear();
    SingleInstance instance;
    MainDialog dlg;
    dlg.move(700, 300);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QPushButton* pbCapture = nullptr;
    // The button is found by its idle text and the pointer is kept, since the text changes once
    // capturing begins.
    for (QPushButton* pb : dlg.findChildren<QPushButton*>())
        if (pb->text() == QWidget::tr("开始"))
            pbCapture = pb;
    QVERIFY(pbCapture != nullptr);
    const QString strStart = QWidget::tr("开始");
    const QString strEnd = MainDialog::tr("结束");

    // Stop while idle and start while capturing change nothing; toggle always acts.
    QVERIFY(instance.Command(SingleInstance::kStop));
    // Lets any queued reaction run before checking that nothing changed; a QTRY comparison would
    // succeed at once and prove nothing.
    QCoreApplication::processEvents();
    QCOMPARE(pbCapture->text(), strStart);
    QVERIFY(instance.Command(SingleInstance::kStart));
    QTRY_COMPARE(pbCapture->text(), strEnd);
    // The two toggles go from capturing to idle and back, which leaves a recording running for the
    // pause checks.
    QVERIFY(instance.Command(SingleInstance::kToggle));
    QTRY_COMPARE(pbCapture->text(), strStart);
    QVERIFY(instance.Command(SingleInstance::kToggle));
    QTRY_COMPARE(pbCapture->text(), strEnd);
    // Pause holds the running recording and a second one resumes it.
    QPushButton* pbPause = nullptr;
    // Searched while capturing and not paused, when the button carries this text; it reads
    // differently during a pause.
    for (QPushButton* pb : dlg.findChildren<QPushButton*>())
        if (pb->text() == MainDialog::tr("暂停"))
            pbPause = pb;
    QVERIFY(pbPause != nullptr);
    QVERIFY(instance.Command(SingleInstance::kPause));
    QTRY_COMPARE(pbPause->text(), MainDialog::tr("继续"));
    QVERIFY(instance.Command(SingleInstance::kPause));
    QTRY_COMPARE(pbPause->text(), MainDialog::tr("暂停"));
    QVERIFY(instance.Command(SingleInstance::kStop));
    QTRY_COMPARE(pbCapture->text(), strStart);
    // An unknown command is refused with false, where the known ones above returned true.
    QVERIFY(!instance.Command(QStringLiteral("format-disk")));
}

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
