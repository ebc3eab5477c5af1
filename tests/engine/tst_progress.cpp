// How far a compression has come, as its watchers see it: the engine's progress hook rises frame
// by frame to the end, never falls and reaches the end exactly once, on every path through the
// driver; tavrel-compress draws that progress on standard error when it is a terminal, keeps the
// engine's messages readable around it, and prints nothing of it into a pipe or a file.

#include "enginetest.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

using namespace enginetest;

namespace {

struct Report {
    long done;
    long total;
};

void recordReport(long done, long total, void* user)
{
    static_cast<std::vector<Report>*>(user)->push_back(Report { done, total });
}

// Frames that cover the screen, bands moving under seeded noise: every pass of the driver has
// work in every frame.
Gif_Stream* movingBands(int count)
{
    Gif_Stream* stream = makeStream(60, 40, makeColormap(64));
    for (int f = 0; f < count; ++f) {
        Gif_Image* image = makeNoisyImage(60, 40, 64, 3u + unsigned(f));
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 60; x += 3)
                image->rows[y][x] = uint8_t((x + f) % 64);
        image->delay = 4;
        Gif_AddImage(stream, image);
    }
    return stream;
}

// What a terminal shows for text written to it: carriage returns go back to the start of the
// line, later characters overwrite earlier ones, and newlines (written "\r\n" by the terminal)
// start the next line.
QStringList rendered(const QByteArray& text)
{
    QStringList lines;
    QString line;
    int column = 0;
    for (char c : text) {
        if (c == '\n') {
            lines.append(line);
            line.clear();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else {
            if (column < line.size())
                line[column] = QLatin1Char(c);
            else
                line.append(QLatin1Char(c));
            ++column;
        }
    }
    if (!line.isEmpty())
        lines.append(line);
    return lines;
}

// Runs tavrel-compress with standard output and standard error on a new terminal and returns what
// the terminal received; empty when it did not end within a minute.
QByteArray runOnTerminal(const QStringList& args)
{
    const QByteArray tool = QFile::encodeName(
        QCoreApplication::applicationDirPath() + QStringLiteral("/tavrel-compress"));
    std::vector<QByteArray> owned { tool };
    for (const QString& arg : args)
        owned.push_back(QFile::encodeName(arg));
    std::vector<char*> argv;
    for (QByteArray& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return QByteArray();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    QByteArray text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd fd { master, POLLIN, 0 };
        if (left <= 0 || poll(&fd, 1, int(left)) <= 0) {
            kill(pid, SIGKILL);
            text.clear();
            break;
        }
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // the terminal closes with the tool
        text.append(buffer, int(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : QByteArray();
}

} // namespace

class TestProgress : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    std::vector<Report> compressWatched(int ncolors, const QString& in, int* result)
    {
        std::vector<Report> reports;
        progress_hook = recordReport;
        progress_user = &reports;
        MessageCapture capture;
        *result = compress(ncolors, QFile::encodeName(in).constData(),
            QFile::encodeName(path("out.gif")).constData());
        progress_hook = nullptr;
        progress_user = nullptr;
        return reports;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(writeGif(path("bands.gif"), movingBands(30)));
        Gif_Stream* stream = movingBands(30);
        const QByteArray gif = writeStream(stream);
        Gif_DeleteStream(stream);
        QVERIFY(writeFile(path("trailing.gif"), gif + "!"));
    }

    void risesToTheEndOnce_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("ncolors");
        QTest::addColumn<bool>("huge");
        QTest::addColumn<int>("result");
        QTest::newRow("trivial palette") << "bands.gif" << 256 << false << 0;
        QTest::newRow("16 colours") << "bands.gif" << 16 << false << 0;
        QTest::newRow("16 colours, conserving memory") << "bands.gif" << 16 << true << 0;
        QTest::newRow("a read error, still written") << "trailing.gif" << 64 << false << 1;
    }

    void risesToTheEndOnce()
    {
        QFETCH(QString, input);
        QFETCH(int, ncolors);
        QFETCH(bool, huge);
        QFETCH(int, result);
        const long saved = huge_gif_units;
        if (huge)
            huge_gif_units = 0;
        int got = -1;
        const std::vector<Report> reports = compressWatched(ncolors, path(input.toLatin1()), &got);
        huge_gif_units = saved;
        QCOMPARE(got, result);

        QVERIFY(!reports.empty());
        const long total = reports.front().total;
        int ends = 0, inside = 0;
        for (size_t k = 0; k < reports.size(); ++k) {
            QCOMPARE(reports[k].total, total);
            QVERIFY(reports[k].done >= 0 && reports[k].done <= total);
            if (k > 0)
                QVERIFY2(reports[k].done > reports[k - 1].done,
                    qPrintable(
                        QString("%1 after %2").arg(reports[k].done).arg(reports[k - 1].done)));
            ends += reports[k].done == total;
            inside += reports[k].done > 0 && reports[k].done < total;
        }
        QCOMPARE(reports.back().done, total);
        QCOMPARE(ends, 1);
        // The bar moves with the frames, not only between the stages.
        QVERIFY2(inside >= 30, qPrintable(QString::number(inside)));
    }

    void aRunThatReadsNothingReportsNothing()
    {
        int got = -1;
        const std::vector<Report> reports = compressWatched(64, path("missing.gif"), &got);
        QCOMPARE(got, 1);
        QCOMPARE(reports.size(), size_t(0));
    }

    void terminalShowsTheProgressLine()
    {
        const QByteArray text = runOnTerminal({ "256", path("bands.gif"), path("out.gif") });
        QVERIFY(!text.isEmpty());
        // On the screen: the message whole on its own line, then the finished progress line.
        QCOMPARE(rendered(text),
            QStringList(
                { "tavrel-compress: warning: trivial adaptive palette (only 64 colors in source)",
                    "tavrel-compress: 100%" }));
        // On the way there the line showed the percentage rising, 100 once, at the end.
        QList<int> shown;
        // Messages begin with the tool's name too: only "NNN%" after it is the progress line.
        for (int at = 0; (at = text.indexOf("tavrel-compress: ", at)) >= 0;) {
            at += 17;
            if (text.mid(at + 3, 1) == "%")
                shown.append(text.mid(at, 3).trimmed().toInt());
        }
        QVERIFY2(shown.size() >= 10, qPrintable(QString::number(shown.size())));
        for (int k = 1; k < shown.size(); ++k)
            QVERIFY(shown[k] >= shown[k - 1]);
        QCOMPARE(shown.count(100), 1);
        QCOMPARE(shown.back(), 100);
    }

    void fileOrPipeGetsTheMessagesAlone_data()
    {
        QTest::addColumn<bool>("toFile");
        QTest::newRow("pipe") << false;
        QTest::newRow("file") << true;
    }

    void fileOrPipeGetsTheMessagesAlone()
    {
        QFETCH(bool, toFile);
        QProcess process;
        const QString errors = path("errors.txt");
        if (toFile)
            process.setStandardErrorFile(errors);
        process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tavrel-compress"),
            { "256", path("bands.gif"), path("out.gif") });
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        QByteArray text = process.readAllStandardError();
        if (toFile) {
            QFile file(errors);
            QVERIFY(file.open(QIODevice::ReadOnly));
            text = file.readAll();
        }
        QCOMPARE(text,
            QByteArray(
                "tavrel-compress: warning: trivial adaptive palette (only 64 colors in source)\n"));
    }
};

QTEST_GUILESS_MAIN(TestProgress)
#include "tst_progress.moc"
