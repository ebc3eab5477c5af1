// Opening a GIF, and the frame editor that follows, where memory runs short: the open fails like
// any failed open, with a message, or the editor is refused with one; the program never ends.
// Each case runs in a child process of this test (the same program, started with --child) under
// an address-space limit, so the rest of the machine and this process keep their memory.
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <utility>
#include <vector>

#include "app/maindialog.h"
#include "editing/gifeditdialog.h"
#include "recording/gifthread.h"
#include "tests/app/sprawlinggif.h"
#include "tests/support/sanitizer.h"

namespace {

// The child's whole address space: some 160 MB go to the program and its libraries.
const rlim_t kLimitBytes = rlim_t(1536) << 20;

// Takes all the address space there is, then gives back nSpareMb megabytes of it.
void LeaveSpare(int nSpareMb)
{
    static std::vector<std::pair<void*, size_t>> blocks;
    blocks.reserve(1 << 16);
    for (size_t nSize : { size_t(64) << 20, size_t(1) << 20 })
        while (blocks.size() < blocks.capacity())
            if (void* p = std::malloc(nSize))
                blocks.emplace_back(p, nSize);
            else
                break;
    // The small ones went last and go first.
    for (size_t nFreed = 0; !blocks.empty() && nFreed < (size_t(nSpareMb) << 20);) {
        nFreed += blocks.back().second;
        std::free(blocks.back().first);
        blocks.pop_back();
    }
}

// Runs in the child and prints what a user would see, one fact a line: each message box (title
// and text) and the frame editor (its number of entries), which are closed as they come; then
// the frames the window holds.
int RunChild(int argc, char* argv[])
{
    QApplication app(argc, argv);
    MainDialog dlg;
    dlg.show();
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [] {
        QWidget* w = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            std::printf(
                "message %s | %s\n", qPrintable(box->windowTitle()), qPrintable(box->text()));
            box->button(QMessageBox::Ok)->click();
        } else if (auto* editor = qobject_cast<GifEditDialog*>(w)) {
            std::printf("editor %d\n", int(editor->findChild<QListWidget*>()->count()));
            editor->reject();
        }
        std::fflush(stdout);
    });
    answer.start(20);
    QList<CxFrame*>& lstFrames = dlg.findChild<GifThread*>()->lstImg;
    const QString strMode = QString::fromLatin1(argv[2]);
    if (strMode == QLatin1String("open")) {
        if (argc > 4) {
            if (!QTest::qWaitForWindowExposed(&dlg))
                return 2;
            QCoreApplication::processEvents();
            LeaveSpare(QString::fromLatin1(argv[4]).toInt());
        }
        std::printf("result %d\n", dlg.OpenGif(QString::fromLocal8Bit(argv[3])) ? 1 : 0);
    } else {
        // Frames that share one picture take almost no memory; the editor needs it per frame.
        CxFrame first;
        first.SetPicture(fixture::Quadrants(640, 360, 1, fixture::SprawlingPalette()).first());
        for (int i = QString::fromLatin1(argv[3]).toInt(); i > 0; --i) {
            auto* frame = new CxFrame(first);
            lstFrames.append(frame);
        }
        // Painted once first, with the memory there: the threads Qt paints with are started then.
        if (!QTest::qWaitForWindowExposed(&dlg))
            return 2;
        QCoreApplication::processEvents();
        LeaveSpare(QString::fromLatin1(argv[4]).toInt());
        for (QPushButton* pb : dlg.findChildren<QPushButton*>())
            if (pb->text() == QStringLiteral("编辑"))
                pb->click();
    }
    std::printf("frames %d\n", int(lstFrames.size()));
    std::fflush(stdout);
    return 0;
}

} // namespace

class TestOpenOutOfMemory : public QObject {
    Q_OBJECT
private slots:
    void shortMemoryGivesAMessage_data()
    {
        QTest::addColumn<QStringList>("lstArgs"); // %1 in them: the GIF's path
        QTest::addColumn<int>("nGifFrames"); // 0: no GIF
        QTest::addColumn<QString>("strExpected");
        QTest::newRow("a GIF that fits: the control")
            << QStringList { "open", "%1" } << 100 << "editor 100\nresult 1\nframes 100\n";
        // However compactly its frames are kept, the editor for 3000 of them takes more than the
        // memory left.
        QTest::newRow("a GIF that does not fit")
            << QStringList { "open", "%1", "400" } << 3000
            << "message 打开Gif | 内存不足，无法打开GIF文件：%1\nresult 0\nframes 0\n";
        QTest::newRow("an editor that fits: the control")
            << QStringList { "edit", "10", "600" } << 0 << "editor 10\nframes 10\n";
        // Its entries alone would take more than twice the memory left.
        QTest::newRow("an editor that does not fit")
            << QStringList { "edit", "20000", "150" } << 0
            << "message Notice | 内存不足，无法为20000帧打开帧编辑器。\nframes 20000\n";
    }

    void shortMemoryGivesAMessage()
    {
        if (UnderAddressSanitizer())
            QSKIP("AddressSanitizer needs far more address space than the limit leaves");
        QFETCH(QStringList, lstArgs);
        QFETCH(int, nGifFrames);
        QFETCH(QString, strExpected);
        QTemporaryDir dir;
        const QString strPath = dir.filePath(QStringLiteral("long.gif"));
        if (nGifFrames > 0)
            QVERIFY(fixture::WriteFile(strPath, fixture::SprawlingGif(640, 360, nGifFrames)));
        lstArgs.replaceInStrings(QStringLiteral("%1"), strPath);

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        child.setProcessEnvironment(env);
        child.setChildProcessModifier([] {
            const rlimit limit { kLimitBytes, kLimitBytes };
            setrlimit(RLIMIT_AS, &limit);
        });
        child.start(QCoreApplication::applicationFilePath(),
            QStringList { QStringLiteral("--child") } + lstArgs);
        QVERIFY(child.waitForFinished(120000));
        const QByteArray out = child.readAllStandardOutput();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            qPrintable(QString::fromUtf8(out + child.readAllStandardError())));
        QCOMPARE(QString::fromUtf8(out), strExpected.replace(QStringLiteral("%1"), strPath));
    }
};

int main(int argc, char* argv[])
{
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0)
        return RunChild(argc, argv);
    QApplication app(argc, argv);
    TestOpenOutOfMemory test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_openoutofmemory.moc"
