// A request to end by signal ends the program the way closing it does. In this process: the
// event loop and every modal loop in it are left, dialogs opened on the way out return at once,
// and an ignored signal stays ignored. Through the program itself (build/bin/tavrel on this
// test's X display, and this test as a stand-in for it where a run must be encoding): the
// settings are written and the private temporary folder is gone, also when the signal comes
// while a message box is open or while an encoding runs, and a killed run's folder is removed
// by the next start.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "app/opengif.h"
#include "app/quitsignals.h"
#include "app/startup.h"
#include "editing/gifeditdialog.h"
#include "preview/previewdialog.h"
#include "recording/cxframe.h"
#include "tests/app/sprawlinggif.h"

namespace {

// Runs in the child: the program's own run on a long GIF, whose editor is accepted at once, so
// an encoding starts; "encoding" is printed as the window shows its progress, "preview" should
// the encoding end while the program still runs.
int RunEncoding(char* argv[])
{
    int nArgc = 2;
    char* args[] = { argv[0], argv[2], nullptr };
    QApplication app(nArgc, args);
    bool bEncoding = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&bEncoding] {
        QWidget* w = QApplication::activeModalWidget();
        if (auto* editor = qobject_cast<GifEditDialog*>(w)) {
            for (QPushButton* pb : editor->findChildren<QPushButton*>())
                if (pb->text() == QStringLiteral("生成GIF"))
                    pb->click();
        } else if (qobject_cast<PreviewDialog*>(w)) {
            std::printf("preview\n");
            static_cast<QDialog*>(w)->reject();
        }
        for (QWidget* top : QApplication::topLevelWidgets())
            for (QLabel* lbl : top->findChildren<QLabel*>())
                if (!bEncoding && lbl->text().startsWith(QStringLiteral("Creating: "))) {
                    bEncoding = true;
                    std::printf("encoding\n");
                }
        std::fflush(stdout);
    });
    watch.start(10);
    const int nExit = RunTavrel(app);
    std::printf("exit %d\n", nExit);
    std::fflush(stdout);
    return nExit;
}

// Fails the running test and closes every modal widget, so a quit that did not leave the loops
// cannot hang the test.
class Watchdog : public QObject {
public:
    Watchdog()
    {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, [this] {
            bFired = true;
            while (QWidget* w = QApplication::activeModalWidget())
                w->close();
            QCoreApplication::exit(-1);
        });
        timer.start(20000);
    }
    bool bFired = false;

private:
    QTimer timer;
};

QStringList LeftFolders(const QString& strTmp)
{
    return QDir(strTmp).entryList({ QStringLiteral("tavrel-*") }, QDir::Dirs | QDir::Hidden);
}

// Whether a top-level window with exactly this title is on the X display (no window manager
// runs there, so top-level windows are the root window's children).
bool WindowTitled(const QString& strTitle)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr)
        return false;
    xcb_connection_t* c = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto atom = [c](const char* pszName) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, uint16_t(std::strlen(pszName)), pszName), nullptr);
        const xcb_atom_t nAtom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return nAtom;
    };
    const xcb_atom_t nName = atom("_NET_WM_NAME");
    const xcb_atom_t nUtf8 = atom("UTF8_STRING");
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree == nullptr)
        return false;
    bool bFound = false;
    const xcb_window_t* pChildren = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !bFound; ++i) {
        xcb_get_property_reply_t* prop = xcb_get_property_reply(
            c, xcb_get_property(c, 0, pChildren[i], nName, nUtf8, 0, 256), nullptr);
        if (prop != nullptr)
            bFound = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(prop)),
                         xcb_get_property_value_length(prop))
                == strTitle;
        std::free(prop);
    }
    std::free(tree);
    return bFound;
}

} // namespace

class TestQuitSignals : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home; // the runs' settings, temporary and runtime folders
    QString strConfig, strTmp, strRuntime;

    QString SettingsFile() const { return strConfig + QStringLiteral("/tavrel.org/Tavrel.conf"); }

    // A run of strProgram with the private folders, the system language C (the Chinese table)
    // and the three signals at their default handling, as a desktop session starts it.
    void Start(QProcess& run, const QString& strProgram, const QStringList& lstArgs)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), strConfig);
        env.insert(QStringLiteral("TMPDIR"), strTmp);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), strRuntime);
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        env.remove(QStringLiteral("LANGUAGE"));
        run.setProcessEnvironment(env);
        run.setChildProcessModifier([] {
            for (int nSignal : { SIGTERM, SIGINT, SIGHUP })
                std::signal(nSignal, SIG_DFL);
        });
        run.start(strProgram, lstArgs);
    }
    static QString Tavrel() { return QCoreApplication::applicationDirPath() + "/tavrel"; }

    // Waits until the run has made and locked its private folder, which it does once its
    // handlers are in place; returns the folder's name.
    QString WaitForOwnFolder(const QStringList& lstBefore = {})
    {
        QString strFolder;
        static_cast<void>(QTest::qWaitFor(
            [&] {
                for (const QString& strName : LeftFolders(strTmp))
                    if (!lstBefore.contains(strName)
                        && QFile::exists(strTmp + '/' + strName + QStringLiteral("/.lock/owner")))
                        strFolder = strName;
                return !strFolder.isEmpty();
            },
            30000));
        return strFolder;
    }

    void PutSettings()
    {
        QDir().mkpath(QFileInfo(SettingsFile()).absolutePath());
        QFile file(SettingsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A damaged rate, which the run repairs and writes back as 20 when it ends properly.
        file.write("[General]\nCaptureRate=0\nDialogWidth=520\nDialogHeight=480\n");
    }

    void CheckSettingsWritten()
    {
        QSettings settings(SettingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("CaptureRate")).toInt(), 20);
        QCOMPARE(settings.value(QStringLiteral("DialogWidth")).toInt(), 520);
        QCOMPARE(settings.value(QStringLiteral("DialogHeight")).toInt(), 480);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        strConfig = home.filePath(QStringLiteral("config"));
        strTmp = home.filePath(QStringLiteral("tmp"));
        strRuntime = home.filePath(QStringLiteral("runtime"));
        QVERIFY(QDir().mkpath(strTmp));
        QVERIFY(QDir().mkpath(strRuntime));
        QVERIFY(QFile::setPermissions(
            strRuntime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    void cleanup()
    {
        QDir(strConfig).removeRecursively();
        QDir(strTmp).removeRecursively();
        QDir().mkpath(strTmp);
    }

    void leavesEveryModalLoop_data()
    {
        QTest::addColumn<QList<int>>("lstSignals"); // raised in this order
        QTest::newRow("SIGTERM") << QList<int> { SIGTERM };
        QTest::newRow("SIGINT") << QList<int> { SIGINT };
        QTest::newRow("SIGHUP") << QList<int> { SIGHUP };
        QTest::newRow("SIGTERM, then SIGINT") << QList<int> { SIGTERM, SIGINT };
    }

    void leavesEveryModalLoop()
    {
        QFETCH(QList<int>, lstSignals);
        QuitSignals quit({ SIGTERM, SIGINT, SIGHUP });
        QVERIFY(quit.isValid());
        QSignalSpy spyQuit(&quit, &QuitSignals::quitRequested);
        Watchdog watchdog;
        QStringList lstSteps;
        // A dialog with a message box on top of it, the signals raised while the box is up, and
        // one more dialog that the code after the first opens, as the window does after the
        // preview.
        QTimer::singleShot(0, [&] {
            QDialog outer;
            QTimer::singleShot(0, &outer, [&] {
                QTimer::singleShot(50, [&] {
                    lstSteps << QStringLiteral("box up %1")
                                    .arg(qobject_cast<QMessageBox*>(
                                             QApplication::activeModalWidget())
                                        != nullptr);
                    for (int nSignal : lstSignals)
                        ::raise(nSignal);
                });
                QMessageBox::information(nullptr, QStringLiteral("inner"), QStringLiteral("box"));
                lstSteps << QStringLiteral("box returned");
            });
            lstSteps << QStringLiteral("outer %1").arg(outer.exec());
            QDialog after;
            lstSteps << QStringLiteral("after %1").arg(after.exec());
        });
        const int nExit = QCoreApplication::exec();
        QVERIFY(!watchdog.bFired);
        QCOMPARE(nExit, 128 + lstSignals.first());
        QCOMPARE(lstSteps, QStringList({ "box up 1", "box returned", "outer 0", "after 0" }));
        QCOMPARE(spyQuit.size(), 1);
        QCOMPARE(spyQuit.first().first().toInt(), lstSignals.first());
        QCOMPARE(QuitSignals::Received(), lstSignals.first());
    }

    void ignoredSignalStaysIgnored()
    {
        // As nohup starts a program: SIGHUP ignored.
        const auto previous = std::signal(SIGHUP, SIG_IGN);
        const auto restore = qScopeGuard([previous] { std::signal(SIGHUP, previous); });
        QuitSignals quit({ SIGTERM, SIGINT, SIGHUP });
        Watchdog watchdog;
        bool bRunningAfterHup = false;
        QTimer::singleShot(0, [&] {
            ::raise(SIGHUP);
            QTimer::singleShot(200, [&] {
                bRunningAfterHup = QuitSignals::Received() == 0;
                ::raise(SIGTERM);
            });
        });
        QCOMPARE(QCoreApplication::exec(), 128 + SIGTERM);
        QVERIFY(!watchdog.bFired);
        QVERIFY(bRunningAfterHup);
    }

    void readingAGifStopsWhenTheProgramEnds()
    {
        // A long read would hold the program up until its last frame; it ends as if cancelled.
        QTemporaryDir dir;
        const QString strGif = dir.filePath(QStringLiteral("long.gif"));
        QVERIFY(fixture::WriteFile(strGif, fixture::SprawlingGif(64, 48, 2000)));
        QuitSignals quit({ SIGTERM, SIGINT, SIGHUP });
        Watchdog watchdog;
        QList<CxFrame*> lstFrames;
        const auto guard = qScopeGuard([&lstFrames] { qDeleteAll(lstFrames); });
        GifReadResult result = GifReadResult::Complete;
        QTimer::singleShot(0, [&] {
            QWidget parent;
            // Taken up by the read's first look at the event loop.
            ::raise(SIGTERM);
            result = ReadGifFrames(strGif, &parent, &lstFrames);
        });
        QCOMPARE(QCoreApplication::exec(), 128 + SIGTERM);
        QVERIFY(!watchdog.bFired);
        QCOMPARE(result, GifReadResult::Cancelled);
        QCOMPARE(lstFrames.size(), 0);
    }

    void programEndsProperlyOnSignal_data()
    {
        QTest::addColumn<int>("nSignal");
        QTest::addColumn<bool>("bWithMessage"); // a message box is open when the signal comes
        for (const auto& [nSignal, pszName] : { std::pair { SIGTERM, "SIGTERM" },
                 std::pair { SIGINT, "SIGINT" }, std::pair { SIGHUP, "SIGHUP" } }) {
            QTest::addRow("%s, idle", pszName) << nSignal << false;
            QTest::addRow("%s, message box open", pszName) << nSignal << true;
        }
    }

    void programEndsProperlyOnSignal()
    {
        QFETCH(int, nSignal);
        QFETCH(bool, bWithMessage);
        PutSettings();
        // A file that does not exist: the window says so in a message box that waits for OK.
        const QString strMissing = home.filePath(QStringLiteral("no/such.gif"));
        QProcess run;
        Start(run, Tavrel(), bWithMessage ? QStringList { strMissing } : QStringList());
        QVERIFY2(run.waitForStarted(30000), qPrintable(run.errorString()));
        QVERIFY(!WaitForOwnFolder().isEmpty());
        if (bWithMessage)
            QVERIFY(QTest::qWaitFor([] { return WindowTitled(QStringLiteral("打开Gif")); }, 30000));
        QCOMPARE(::kill(pid_t(run.processId()), nSignal), 0);
        QVERIFY(run.waitForFinished(60000));
        QVERIFY2(run.exitStatus() == QProcess::NormalExit, run.readAllStandardError().constData());
        QCOMPARE(run.exitCode(), 128 + nSignal);
        CheckSettingsWritten();
        QCOMPARE(LeftFolders(strTmp), QStringList());
    }

    void programWaitsForTheEncodingAndEndsProperly()
    {
        PutSettings();
        const QString strGif = home.filePath(QStringLiteral("long.gif"));
        QVERIFY(fixture::WriteFile(strGif, fixture::SprawlingGif(960, 540, 150)));
        QProcess run;
        Start(run, QCoreApplication::applicationFilePath(),
            { QStringLiteral("--run-encoding"), strGif });
        QVERIFY(run.waitForStarted(30000));
        QVERIFY(QTest::qWaitFor([&run] { return run.canReadLine(); }, 60000));
        QCOMPARE(run.readLine(), QByteArray("encoding\n"));
        QCOMPARE(::kill(pid_t(run.processId()), SIGTERM), 0);
        QVERIFY(run.waitForFinished(120000));
        QVERIFY2(run.exitStatus() == QProcess::NormalExit, run.readAllStandardError().constData());
        QCOMPARE(run.exitCode(), 128 + SIGTERM);
        // The window was gone before the encoding could show its result.
        QCOMPARE(run.readAllStandardOutput(), QByteArray("exit 143\n"));
        CheckSettingsWritten();
        QCOMPARE(LeftFolders(strTmp), QStringList());
    }

    void killedRunsFolderGoesAtTheNextStart()
    {
        QProcess killed;
        Start(killed, Tavrel(), {});
        const QString strLeft = WaitForOwnFolder();
        QVERIFY(!strLeft.isEmpty());
        killed.kill();
        QVERIFY(killed.waitForFinished(30000));
        QCOMPARE(LeftFolders(strTmp), QStringList { strLeft });

        QProcess next;
        Start(next, Tavrel(), {});
        const QString strOwn = WaitForOwnFolder({ strLeft });
        QVERIFY(!strOwn.isEmpty());
        QCOMPARE(LeftFolders(strTmp), QStringList { strOwn });
        QCOMPARE(::kill(pid_t(next.processId()), SIGTERM), 0);
        QVERIFY(next.waitForFinished(60000));
        QCOMPARE(next.exitCode(), 128 + SIGTERM);
        QCOMPARE(LeftFolders(strTmp), QStringList());
    }
};

int main(int argc, char* argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--run-encoding") == 0)
        return RunEncoding(argv);
    QApplication app(argc, argv);
    TestQuitSignals test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quitsignals.moc"
