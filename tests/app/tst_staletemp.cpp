// At start the program removes the private temporary folders that killed runs of its user left
// behind, and nothing else: a running instance's folder, another user's, a link, or a folder of
// another name all stay. The folders of killed and of running instances are made by child
// processes of this test (the same program, started with --hold) exactly as a run makes its own.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "recording/tempgif.h"

namespace {

// Runs in the child: makes the run's private folder, says where, and holds it until its input
// closes or it is killed.
int HoldFolder(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    std::printf("%s\n", qPrintable(TempGifDir()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) { }
    return 0;
}

// The ways a folder can come to be in the temporary directory.
enum class Origin {
    KilledRun, // a run that was killed with SIGKILL
    RunningInstance, // a run that still runs
    IdReused, // a killed run whose process id another program has since
    UnlockedOld, // no lock file (an older version's), unchanged for two days
    UnlockedNew, // no lock file, just made (a run that is about to lock it)
};

bool SetFolderTime(const QString& strPath, qint64 nSecsAgo)
{
    const timeval now { time(nullptr) - nSecsAgo, 0 };
    const timeval times[2] = { now, now };
    return ::utimes(QFile::encodeName(strPath).constData(), times) == 0;
}

} // namespace

Q_DECLARE_METATYPE(Origin)

class TestStaleTemp : public QObject {
    Q_OBJECT

private:
    QTemporaryDir base; // the temporary directory the runs share
    QTemporaryDir elsewhere; // outside it, for the targets of links
    QList<QProcess*> lstHolders;

    // Starts a run that makes its private folder in strIn and holds it; returns the folder.
    QString StartRun(const QString& strIn, QProcess** ppRun)
    {
        auto* run = new QProcess;
        lstHolders.append(run);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), strIn);
        run->setProcessEnvironment(env);
        run->start(QCoreApplication::applicationFilePath(), { QStringLiteral("--hold") });
        if (!run->waitForReadyRead(30000))
            return QString();
        *ppRun = run;
        return QString::fromLocal8Bit(run->readLine().trimmed());
    }

    // A folder in strIn as origin leaves it, holding a GIF and a subfolder; empty on failure.
    QString MakeFolder(Origin origin, const QString& strIn)
    {
        QString strDir;
        if (origin == Origin::UnlockedOld || origin == Origin::UnlockedNew) {
            strDir = strIn + QStringLiteral("/tavrel-a1B2c3");
            if (!QDir().mkpath(strDir + QStringLiteral("/sub")))
                return QString();
        } else {
            QProcess* run = nullptr;
            strDir = StartRun(strIn, &run);
            if (strDir.isEmpty() || !QFile::exists(strDir + QStringLiteral("/.lock/owner")))
                return QString();
            if (origin != Origin::RunningInstance) {
                run->kill();
                run->waitForFinished(30000);
            }
            if (origin == Origin::IdReused && !PointLockAtOtherProgram(strDir))
                return QString();
        }
        QFile gif(strDir + QStringLiteral("/1234.gif"));
        if (!gif.open(QIODevice::WriteOnly) || gif.write("GIF89a", 6) != 6)
            return QString();
        gif.close();
        if (origin == Origin::UnlockedOld && !SetFolderTime(strDir, 2 * 24 * 60 * 60))
            return QString();
        return strDir;
    }

    // Rewrites the lock's process id to that of a running program of another name.
    bool PointLockAtOtherProgram(const QString& strDir)
    {
        auto* other = new QProcess;
        lstHolders.append(other);
        other->start(QStringLiteral("cat")); // runs until its input closes
        if (!other->waitForStarted(30000))
            return false;
        QFile lock(strDir + QStringLiteral("/.lock/owner"));
        if (!lock.open(QIODevice::ReadWrite))
            return false;
        QList<QByteArray> lstLines = lock.readAll().split('\n');
        lstLines[0] = QByteArray::number(other->processId());
        lock.resize(0);
        lock.seek(0);
        return lock.write(lstLines.join('\n')) > 0;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(base.isValid());
        QVERIFY(elsewhere.isValid());
    }

    void cleanup()
    {
        for (QProcess* run : lstHolders) {
            run->closeWriteChannel();
            if (!run->waitForFinished(30000))
                run->kill();
            run->waitForFinished(30000);
            delete run;
        }
        lstHolders.clear();
        QDir(base.path()).removeRecursively();
        QDir().mkpath(base.path());
    }

    void removesOnlyWhatEndedRunsLeft_data()
    {
        QTest::addColumn<Origin>("origin");
        QTest::addColumn<QString>("strRename"); // empty: the name the run gave it
        QTest::addColumn<bool>("bOtherUser");
        QTest::addColumn<bool>("bRemoved");
        QTest::newRow("a killed run's") << Origin::KilledRun << QString() << false << true;
        QTest::newRow("a running instance's")
            << Origin::RunningInstance << QString() << false << false;
        QTest::newRow("a killed run's whose id another program now has")
            << Origin::IdReused << QString() << false << true;
        QTest::newRow("without a lock, unchanged for two days")
            << Origin::UnlockedOld << QString() << false << true;
        QTest::newRow("without a lock, just made")
            << Origin::UnlockedNew << QString() << false << false;
        QTest::newRow("a killed run's, of another user")
            << Origin::KilledRun << QString() << true << false;
        QTest::newRow("an old one without a lock, of another user")
            << Origin::UnlockedOld << QString() << true << false;
        for (const char* pszName : { "tavrel-abcde", "tavrel-abcdefg", "tavrel_abcdef",
                 "Tavrel-abcdef", "other-abcdef", "tavrel-abc.ef" })
            QTest::addRow("a killed run's, renamed %s", pszName)
                << Origin::KilledRun << QString::fromLatin1(pszName) << false << false;
    }

    void removesOnlyWhatEndedRunsLeft()
    {
        QFETCH(Origin, origin);
        QFETCH(QString, strRename);
        QFETCH(bool, bOtherUser);
        QFETCH(bool, bRemoved);
        if (bOtherUser && ::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QString strDir = MakeFolder(origin, base.path());
        QVERIFY(!strDir.isEmpty());
        if (!strRename.isEmpty()) {
            const QString strRenamed = base.filePath(strRename);
            QVERIFY(QDir().rename(strDir, strRenamed));
            strDir = strRenamed;
        }
        if (bOtherUser) {
            // nobody, the usual unprivileged user
            for (const QString& strPath : { strDir, strDir + QStringLiteral("/1234.gif") })
                QCOMPARE(::lchown(QFile::encodeName(strPath).constData(), 65534, 65534), 0);
            if (origin == Origin::UnlockedOld)
                QVERIFY(SetFolderTime(strDir, 2 * 24 * 60 * 60));
        }

        QCOMPARE(RemoveStaleTempGifDirs(base.path()), bRemoved ? 1 : 0);
        QCOMPARE(QFileInfo::exists(strDir), !bRemoved);
        if (!bRemoved)
            QVERIFY(QFile::exists(strDir + QStringLiteral("/1234.gif")));
    }

    void linkIsNeverFollowed()
    {
        // A killed run's folder outside the temporary directory, and a link to it inside under
        // the program's own pattern.
        const QString strTarget = MakeFolder(Origin::KilledRun, elsewhere.path());
        QVERIFY(!strTarget.isEmpty());
        const QString strLink = base.filePath(QStringLiteral("tavrel-L1nk00"));
        QVERIFY(QFile::link(strTarget, strLink));
        QCOMPARE(RemoveStaleTempGifDirs(base.path()), 0);
        QVERIFY(QFileInfo(strLink).isSymLink());
        QVERIFY(QFile::exists(strTarget + QStringLiteral("/1234.gif")));
        QVERIFY(QFile::exists(strTarget + QStringLiteral("/.lock/owner")));
    }

    void runningInstanceKeepsItsFolderAndEndedOnesGo()
    {
        // As several runs leave it: two killed, one running; the running one's folder stays
        // usable, and its own end removes it.
        QString strKilled1 = MakeFolder(Origin::KilledRun, base.path());
        QString strKilled2 = MakeFolder(Origin::KilledRun, base.path());
        QProcess* running = nullptr;
        const QString strRunning = StartRun(base.path(), &running);
        QVERIFY(!strKilled1.isEmpty() && !strKilled2.isEmpty() && !strRunning.isEmpty());
        QCOMPARE(RemoveStaleTempGifDirs(base.path()), 2);
        QCOMPARE(QDir(base.path()).entryList({ QStringLiteral("tavrel-*") }, QDir::Dirs),
            QStringList { QFileInfo(strRunning).fileName() });
        QVERIFY(QFile::exists(strRunning + QStringLiteral("/.lock/owner")));
        running->closeWriteChannel();
        QVERIFY(running->waitForFinished(30000));
        QCOMPARE(running->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(strRunning));
    }
};

int main(int argc, char* argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--hold") == 0)
        return HoldFolder(argc, argv);
    QCoreApplication app(argc, argv);
    TestStaleTemp test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_staletemp.moc"
