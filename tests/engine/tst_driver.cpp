// The compression driver as its callers see it: the file it writes, the lines it prints on
// standard error and the result it returns, over GIFs built here, damaged on purpose where a
// test needs it.

#include "asanlimits.h"
#include "enginetest.h"
#include "sorbex.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace enginetest;

namespace {

// A stream of `count` frames of width x height over a global colormap of ncol colours: frame k
// is a diagonal pattern of all ncol colours, with a 10 x 10 square of colour k at (2k, 3) when
// the frame is large enough. The screen is the frame size.
Gif_Stream* makeAnimation(int width, int height, int ncol, int count)
{
    Gif_Stream* stream = makeStream(width, height, makeColormap(ncol));
    for (int k = 0; k < count; ++k) {
        Gif_Image* image = makeUnfilledImage(0, 0, width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image->rows[y][x] = uint8_t((x + y * width) % ncol);
        for (int y = 3; y < 13 && y < height; ++y)
            for (int x = 2 * k; x < 2 * k + 10 && x < width; ++x)
                image->rows[y][x] = uint8_t(k % ncol);
        image->delay = 5;
        Gif_AddImage(stream, image);
    }
    return stream;
}

// The bytes of the stream as the engine writes it; the stream is deleted.
QByteArray bytesOf(Gif_Stream* stream)
{
    const QByteArray data = writeStream(stream);
    Gif_DeleteStream(stream);
    return data;
}

// The stream in the file at path, decoded; null when it cannot be read.
Gif_Stream* readGif(const QString& path)
{
    FILE* file = fopen(QFile::encodeName(path).constData(), "rb");
    if (!file)
        return nullptr;
    Gif_Stream* stream = Gif_ReadFile(file);
    fclose(file);
    return stream;
}

// Every colour that a visible pixel of the decoded stream shows.
QSet<uint32_t> visibleColors(const Gif_Stream* stream)
{
    QSet<uint32_t> colors;
    for (int i = 0; i < stream->nimages; ++i) {
        const Gif_Image* image = stream->images[i];
        const Gif_Colormap* colormap = image->local ? image->local : stream->global;
        for (int y = 0; y < image->height; ++y)
            for (int x = 0; x < image->width; ++x) {
                const int p = image->rows[y][x];
                if (p == image->transparent)
                    continue;
                const Gif_Color& c = colormap->colors[p];
                colors.insert(uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue);
            }
    }
    return colors;
}

// Offsets of the image descriptors (0x2C) of a GIF written by the engine with a global colormap.
QList<int> imageDescriptors(const QByteArray& gif)
{
    QList<int> found;
    const auto byte = [&](int i) { return uint8_t(gif[i]); };
    const auto skipBlocks = [&](int i) {
        while (i < gif.size() && byte(i) != 0)
            i += byte(i) + 1;
        return i + 1;
    };
    int i = 13;
    if (byte(10) & 0x80)
        i += 3 << ((byte(10) & 7) + 1);
    while (i < gif.size() && byte(i) != 0x3B) {
        if (byte(i) == 0x21) {
            i = skipBlocks(i + 2);
        } else if (byte(i) == 0x2C) {
            found.append(i);
            int next = i + 10;
            if (byte(i + 9) & 0x80)
                next += 3 << ((byte(i + 9) & 7) + 1);
            i = skipBlocks(next + 1);
        } else {
            break;
        }
    }
    return found;
}

// Bounds this process's address space to what it uses now plus extra bytes while the object
// lives, so that a run that tries to allocate gigabytes fails at once instead of taking the
// machine's memory. Under AddressSanitizer, which reserves terabytes up front, asanlimits.h
// bounds each allocation instead.
class AddressSpaceBound {
public:
    explicit AddressSpaceBound(rlim_t extra)
    {
#ifndef ENGINETEST_ASAN
        unsigned long pages = 0;
        FILE* statm = fopen("/proc/self/statm", "r");
        bSet = statm && fscanf(statm, "%lu", &pages) == 1 && getrlimit(RLIMIT_AS, &saved) == 0;
        if (statm)
            fclose(statm);
        rlimit bound = saved;
        bound.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + extra;
        bSet = bSet && setrlimit(RLIMIT_AS, &bound) == 0;
#else
        (void)extra;
#endif
    }
    ~AddressSpaceBound()
    {
        if (bSet)
            setrlimit(RLIMIT_AS, &saved);
    }
    AddressSpaceBound(const AddressSpaceBound&) = delete;
    AddressSpaceBound& operator=(const AddressSpaceBound&) = delete;

private:
    rlimit saved {};
    bool bSet = false;
};

} // namespace

class TestDriver : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    // Runs compress on two files of the test folder and returns its result; the messages it
    // printed go to *messages.
    int run(int ncolors, const QString& in, const QString& out, QByteArray* messages)
    {
        MessageCapture capture;
        const int result = compress(
            ncolors, QFile::encodeName(in).constData(), QFile::encodeName(out).constData());
        *messages = capture.text();
        return result;
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void init()
    {
        QFile::remove(path("out.gif"));
        no_warnings = 0;
    }

    void keepsATrivialPaletteAndStillOptimizes()
    {
        QVERIFY(writeGif(path("200.gif"), makeAnimation(40, 30, 200, 2)));
        QByteArray messages;
        QCOMPARE(run(256, path("200.gif"), path("out.gif"), &messages), 0);
        QCOMPARE(messages,
            QByteArray("sorbex: warning: trivial adaptive palette (only 200 colors "
                       "in source)\n"));

        Gif_Stream* in = readGif(path("200.gif"));
        Gif_Stream* out = readGif(path("out.gif"));
        QVERIFY(in && out);
        QCOMPARE(out->nimages, 2);
        QCOMPARE(visibleColors(out), visibleColors(in));
        // The second frame differs from the first only where the square moved by two pixels.
        const Gif_Image* second = out->images[1];
        QVERIFY2(second->width <= 12 && second->height <= 10,
            qPrintable(QString("%1x%2").arg(second->width).arg(second->height)));
        Gif_DeleteStream(in);
        Gif_DeleteStream(out);
    }

    void reducesToTheRequestedColors_data()
    {
        QTest::addColumn<int>("ncolors");
        QTest::newRow("16") << 16;
        QTest::newRow("2") << 2;
        QTest::newRow("199 of 200") << 199;
    }

    void reducesToTheRequestedColors()
    {
        QFETCH(int, ncolors);
        QVERIFY(writeGif(path("200.gif"), makeAnimation(40, 30, 200, 3)));
        QByteArray messages;
        QCOMPARE(run(ncolors, path("200.gif"), path("out.gif"), &messages), 0);
        QCOMPARE(messages, QByteArray());
        Gif_Stream* out = readGif(path("out.gif"));
        QVERIFY(out);
        QCOMPARE(out->nimages, 3);
        const int used = int(visibleColors(out).size());
        QVERIFY2(used <= ncolors && used >= 2, qPrintable(QString::number(used)));
        QVERIFY(out->global && out->global->ncol <= 256);
        for (int i = 0; i < out->nimages; ++i)
            QVERIFY(!out->images[i]->local);
        Gif_DeleteStream(out);
    }

    void reportsTrailingGarbageAndStillWrites()
    {
        const QByteArray gif = bytesOf(makeAnimation(20, 20, 4, 3));
        QVERIFY(writeFile(path("trailing.gif"), gif + "x"));
        QByteArray messages;
        QCOMPARE(run(256, path("trailing.gif"), path("out.gif"), &messages), 1);
        const QByteArray name = QFile::encodeName(path("trailing.gif"));
        QCOMPARE(messages,
            "sorbex: While reading '" + name
                + "' frame #3:\n"
                  "sorbex:   warning: trailing garbage after GIF ignored\n"
                  "sorbex: warning: trivial adaptive palette (only 4 colors in source)\n");
        Gif_Stream* out = readGif(path("out.gif"));
        QVERIFY(out);
        QCOMPARE(out->nimages, 3);
        Gif_DeleteStream(out);
    }

    void missingInputWritesNothingAndNextRunWorks()
    {
        QByteArray messages;
        const QString missing = path("missing.gif");
        QCOMPARE(run(256, missing, path("out.gif"), &messages), 1);
        QCOMPARE(
            messages, "sorbex: " + QFile::encodeName(missing) + ": No such file or directory\n");
        QVERIFY(!QFile::exists(path("out.gif")));

        QVERIFY(writeGif(path("good.gif"), makeAnimation(20, 20, 44, 2)));
        QCOMPARE(run(16, path("good.gif"), path("out.gif"), &messages), 0);
        QCOMPARE(messages, QByteArray());
        QVERIFY(QFile::exists(path("out.gif")));
    }

    void refusesWhatIsNotAGif_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("empty") << QByteArray() << QByteArray(": empty file\n");
        QTest::newRow("no signature")
            << QByteArray("PNG image") << QByteArray(": file not in GIF format\n");
        // A screen descriptor and then the trailer cut short: no image and an error.
        QTest::newRow("header only")
            << bytes({ 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x21, 0xF9, 3, 0, 0, 0 })
            << QByteArray(": file not in GIF format\n");
    }

    void refusesWhatIsNotAGif()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, message);
        QVERIFY(writeFile(path("bad.gif"), content));
        QByteArray messages;
        QCOMPARE(run(64, path("bad.gif"), path("out.gif"), &messages), 1);
        QVERIFY2(messages.endsWith(QFile::encodeName(path("bad.gif")) + message), messages);
        QVERIFY(!QFile::exists(path("out.gif")));
    }

    void imagelessInputWritesNothingAndSucceeds()
    {
        // A screen descriptor and the trailer: a valid GIF without a single image.
        QVERIFY(writeFile(path("imageless.gif"),
            bytes({ 'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0, 0, 0, 0x3B })));
        QByteArray messages;
        QCOMPARE(run(64, path("imageless.gif"), path("out.gif"), &messages), 0);
        QCOMPARE(messages, QByteArray());
        QVERIFY(!QFile::exists(path("out.gif")));
    }

    void reportsDamageFoundWhenDecoding_data()
    {
        // The three ways the pipeline first decodes an input's images.
        QTest::addColumn<QString>("how");
        QTest::newRow("on all cores ahead of merging") << "all cores";
        QTest::newRow("on one core while merging") << "one core";
        QTest::newRow("kept compressed while merging") << "conserving memory";
    }

    void reportsDamageFoundWhenDecoding()
    {
        QFETCH(QString, how);
        // The reader keeps image data compressed and sees nothing wrong with a file that ends
        // inside its last image; cut where half of the third frame's data is gone.
        QByteArray gif = bytesOf(makeAnimation(64, 48, 200, 3));
        const QList<int> descriptors = imageDescriptors(gif);
        QCOMPARE(descriptors.size(), 3);
        gif.truncate(descriptors[2] + (int(gif.size()) - descriptors[2]) / 2);
        QVERIFY(writeFile(path("cut.gif"), gif));
        const QByteArray in = QFile::encodeName(path("cut.gif"));
        const QByteArray out = QFile::encodeName(path("out.gif"));

        cpu_set_t all;
        QCOMPARE(sched_getaffinity(0, sizeof(all), &all), 0);
        if (how == "one core") {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            QCOMPARE(sched_setaffinity(0, sizeof(one), &one), 0);
        }
        QByteArray messages;
        int result;
        if (how == "conserving memory") {
            // What compress does, with the one option it never gives. A run first, so that
            // the driver starts from a clean state.
            QVERIFY(writeGif(path("good.gif"), makeAnimation(20, 20, 40, 2)));
            QCOMPARE(run(16, path("good.gif"), path("out.gif"), &messages), 0);
            QFile::remove(path("out.gif"));
            active_output_data.colormap_size = 16;
            active_output_data.optimizing = 3;
            active_output_data.conserve_memory = 1;
            {
                MessageCapture capture;
                input_stream(in.constData());
                active_output_data.output_name = out.constData();
                input_done();
                output_frames();
                messages = capture.text();
            }
            input_name = nullptr;
            active_output_data.conserve_memory = 0;
            result = error_count ? 1 : 0;
        } else {
            result = run(16, path("cut.gif"), path("out.gif"), &messages);
        }
        sched_setaffinity(0, sizeof(all), &all);

        QCOMPARE(result, 1);
        QCOMPARE(messages,
            "sorbex: While reading '" + in
                + "' frame #2:\n"
                  "sorbex:   error: not enough image data for image size\n");
        Gif_Stream* written = readGif(path("out.gif"));
        QVERIFY(written);
        QCOMPARE(written->nimages, 3);
        Gif_DeleteStream(written);
    }

    void refusesScreensOverTheLimit_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("message");
        // A 2-colour global table and one pixel of colour 0 (code size 2: clear, 0, end).
        const QByteArray table = bytes({ 0, 0, 0, 255, 255, 255 });
        const QByteArray pixel = bytes({ 2, 2, 0x44, 0x01, 0, 0x3B });
        QTest::newRow("screen of 40000x40000")
            << bytes({ 'G', 'I', 'F', '8', '9', 'a', 0x40, 0x9C, 0x40, 0x9C, 0x80, 0, 0 }) + table
                + bytes({ 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0 }) + pixel
            << QByteArray(": logical screen 40000x40000 is too large (more than 268435456 "
                          "pixels)\n");
        // Two images that each fit, one far to the right and one far down: a screen covering
        // both does not.
        QTest::newRow("images reaching 40000 to the right and down")
            << bytes({ 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0 }) + table
                + bytes({ 0x2C, 0x3F, 0x9C, 0, 0, 1, 0, 1, 0, 0 }) + pixel.left(5)
                + bytes({ 0x2C, 0, 0, 0x3F, 0x9C, 1, 0, 1, 0, 0 }) + pixel
            << QByteArray(": frames span 40000x40000 pixels, too large (more than 268435456 "
                          "pixels)\n");
    }

    void refusesScreensOverTheLimit()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, message);
        QVERIFY(writeFile(path("vast.gif"), content));
        QByteArray messages;
        int result;
        {
            AddressSpaceBound bound(rlim_t(1) << 30);
            result = run(64, path("vast.gif"), path("out.gif"), &messages);
        }
        QCOMPARE(result, 1);
        QCOMPARE(messages, "sorbex: " + QFile::encodeName(path("vast.gif")) + message);
        QVERIFY(!QFile::exists(path("out.gif")));
    }

    void groupsReadErrorsAndStopsAfterTen()
    {
        // Twelve images, each after a graphic control extension of the wrong length (3 bytes
        // instead of 4): one error per image, so twelve groups.
        QByteArray gif = bytesOf(makeAnimation(8, 8, 4, 12));
        const QList<int> descriptors = imageDescriptors(gif);
        QCOMPARE(descriptors.size(), 12);
        const QByteArray odd = bytes({ 0x21, 0xF9, 3, 0, 0, 0, 0 });
        for (int i = int(descriptors.size()) - 1; i >= 0; --i)
            gif.insert(descriptors[i], odd);
        QVERIFY(writeFile(path("errors.gif"), gif));

        QByteArray messages;
        QCOMPARE(run(256, path("errors.gif"), path("out.gif"), &messages), 1);
        const QByteArray name = QFile::encodeName(path("errors.gif"));
        QByteArray expected;
        for (int i = 0; i < 10; ++i)
            expected += "sorbex: While reading '" + name + "' frame #" + QByteArray::number(i)
                + ":\nsorbex:   error: odd graphic extension format\n";
        expected += "sorbex: (more errors while reading '" + name + "')\n";
        // Nothing more about the file: the eleventh and twelfth groups stay unprinted.
        expected += "sorbex: warning: trivial adaptive palette (only 4 colors in source)\n";
        QCOMPARE(messages, expected);
        QVERIFY(QFile::exists(path("out.gif")));
    }

    void countsARepeatedMessageOnce()
    {
        // Three odd graphic control extensions before the same image: one group, three times.
        QByteArray gif = bytesOf(makeAnimation(8, 8, 4, 1));
        const QList<int> descriptors = imageDescriptors(gif);
        QCOMPARE(descriptors.size(), 1);
        const QByteArray odd = bytes({ 0x21, 0xF9, 3, 0, 0, 0, 0 });
        gif.insert(descriptors[0], odd + odd + odd);
        QVERIFY(writeFile(path("repeat.gif"), gif));

        QByteArray messages;
        QCOMPARE(run(256, path("repeat.gif"), path("out.gif"), &messages), 1);
        const QByteArray name = QFile::encodeName(path("repeat.gif"));
        QVERIFY2(messages.startsWith("sorbex: While reading '" + name
                     + "' frame #0:\nsorbex:   error: odd graphic extension format (3 times)\n"),
            messages);
    }

    void keepsTheLoopCountOfOneImage_data()
    {
        QTest::addColumn<int>("loopcount");
        QTest::newRow("forever") << 0;
        QTest::newRow("three times") << 3;
        QTest::newRow("no loop extension") << -1;
    }

    void keepsTheLoopCountOfOneImage()
    {
        QFETCH(int, loopcount);
        Gif_Stream* stream = makeAnimation(16, 16, 8, 1);
        stream->loopcount = loopcount;
        QVERIFY(writeGif(path("still.gif"), stream));
        QByteArray messages;
        QCOMPARE(run(128, path("still.gif"), path("out.gif"), &messages), 0);
        Gif_Stream* out = readGif(path("out.gif"));
        QVERIFY(out);
        QCOMPARE(out->loopcount, int64_t(loopcount));
        Gif_DeleteStream(out);
    }

    void fatalErrorEndsTheRunNotTheProcess()
    {
        // A screen without a global colour table and an image without a local one: nothing says
        // what its pixels look like. Made from a written GIF by dropping its global table.
        QByteArray gif = bytesOf(makeAnimation(2, 2, 2, 1));
        const int flags = uint8_t(gif[10]);
        QVERIFY(flags & 0x80);
        gif.remove(13, 3 << ((flags & 7) + 1));
        gif[10] = char(flags & 0x70);
        QVERIFY(writeFile(path("nocolormap.gif"), gif));
        QByteArray messages;
        QCOMPARE(run(256, path("nocolormap.gif"), path("out.gif"), &messages), 1);
        QVERIFY2(messages.endsWith(
                     "sorbex: fatal error: no global or local colormap for source image\n"),
            messages);

        QVERIFY(writeGif(path("good.gif"), makeAnimation(20, 20, 40, 2)));
        QCOMPARE(run(16, path("good.gif"), path("out.gif"), &messages), 0);
        QCOMPARE(messages, QByteArray());
        Gif_Stream* out = readGif(path("out.gif"));
        QVERIFY(out);
        QCOMPARE(out->nimages, 2);
        Gif_DeleteStream(out);
    }

    void unwritableOutputIsAnError_data()
    {
        QTest::addColumn<QString>("out");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("no such folder")
            << path("no-such-folder/out.gif") << QByteArray("No such file or directory");
        // Opens fine; the bytes fail when they reach the device.
        QTest::newRow("full device")
            << QStringLiteral("/dev/full") << QByteArray("No space left on device");
    }

    void unwritableOutputIsAnError()
    {
        QFETCH(QString, out);
        QFETCH(QByteArray, reason);
        QVERIFY(writeGif(path("good.gif"), makeAnimation(20, 20, 40, 2)));
        QByteArray messages;
        QCOMPARE(run(16, path("good.gif"), out, &messages), 1);
        QCOMPARE(messages, "sorbex: " + QFile::encodeName(out) + ": " + reason + "\n");
    }

    void unreadableInputIsNamedForWhatItIs()
    {
        // A folder opens for reading but yields no byte: the system's reason, not "empty file".
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("folder.gif")));
        QByteArray messages;
        QCOMPARE(run(16, path("folder.gif"), path("out.gif"), &messages), 1);
        QCOMPARE(
            messages, "sorbex: " + QFile::encodeName(path("folder.gif")) + ": Is a directory\n");
        QVERIFY(!QFile::exists(path("out.gif")));
    }

    void warnsAboutARedundantOption()
    {
        QByteArray messages;
        {
            MessageCapture capture;
            give_output_option(OUTPUT_OPTIMIZE);
            give_output_option(OUTPUT_OPTIMIZE);
            flush_output_options();
            give_output_option(OUTPUT_COLORMAP_SIZE);
            flush_output_options();
            give_output_option(OUTPUT_COLORMAP_SIZE); // applied, and nothing output since
            flush_output_options();
            messages = capture.text();
        }
        // The explanation comes once per process; the warning every time.
        QCOMPARE(messages,
            QByteArray("sorbex: warning: redundant optimization option\n"
                       "sorbex: (The optimization option was overridden by another optimization "
                       "option\n"
                       "sorbex: before it had any effect.)\n"
                       "sorbex: warning: redundant colormap size option\n"));

        // A run starts from its own options, whatever was given before.
        QVERIFY(writeGif(path("good.gif"), makeAnimation(20, 20, 40, 2)));
        QCOMPARE(run(16, path("good.gif"), path("out.gif"), &messages), 0);
        QCOMPARE(messages, QByteArray());
    }

    void explodesOneFilePerFrame()
    {
        QVERIFY(writeGif(path("three.gif"), makeAnimation(20, 20, 40, 3)));
        QByteArray messages;
        QCOMPARE(run(16, path("three.gif"), path("out.gif"), &messages), 0);

        // The frame set the run left behind is empty; read into it once more, in explode mode.
        const QByteArray in = QFile::encodeName(path("three.gif"));
        const QByteArray out = QFile::encodeName(path("frame.gif"));
        mode = EXPLODING;
        {
            MessageCapture capture;
            input_stream(in.constData());
            active_output_data.output_name = out.constData();
            input_done();
            messages = capture.text();
        }
        mode = MERGING;
        input_name = nullptr;
        QCOMPARE(messages, QByteArray());
        for (const char* suffix : { ".000", ".001", ".002" }) {
            Gif_Stream* frame = readGif(path("frame.gif") + suffix);
            QVERIFY2(frame, suffix);
            QCOMPARE(frame->nimages, 1);
            Gif_DeleteStream(frame);
        }
        QVERIFY(!QFile::exists(path("frame.gif.003")));
    }

    void namesExplodedFrames_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("byName");
        QTest::addColumn<QStringList>("suffixes");
        QTest::newRow("1001 frames take four digits")
            << 1001 << false << QStringList { ".0000", ".0999", ".1000" };
        QTest::newRow("by name, else by number")
            << 3 << true << QStringList { ".first", ".001", ".third" };
    }

    void namesExplodedFrames()
    {
        QFETCH(int, count);
        QFETCH(bool, byName);
        QFETCH(QStringList, suffixes);
        Gif_Stream* stream = makeAnimation(2, 2, 2, count);
        if (byName) {
            stream->images[0]->name = strdup("first");
            stream->images[2]->name = strdup("third");
        }
        QVERIFY(writeGif(path("many.gif"), stream));
        const QString base = dir.filePath(QStringLiteral("exploded-%1-%2").arg(count).arg(byName));
        const QByteArray in = QFile::encodeName(path("many.gif"));
        const QByteArray out = QFile::encodeName(base);

        QByteArray messages;
        QCOMPARE(run(16, path("many.gif"), path("out.gif"), &messages), 0);
        mode = EXPLODING;
        def_frame.explode_by_name = byName ? 1 : 0;
        {
            MessageCapture capture;
            input_stream(in.constData());
            active_output_data.output_name = out.constData();
            input_done();
        }
        def_frame.explode_by_name = 0;
        mode = MERGING;
        input_name = nullptr;
        for (const QString& suffix : suffixes) {
            Gif_Stream* frame = readGif(base + suffix);
            QVERIFY2(frame, qPrintable(suffix));
            QCOMPARE(frame->nimages, 1);
            Gif_DeleteStream(frame);
        }
        QCOMPARE(QDir(dir.path()).entryList({ QFileInfo(base).fileName() + ".*" }).size(), count);
    }

    void writesOnlyInTheModesThatOutput_data()
    {
        QTest::addColumn<int>("outputMode");
        QTest::addColumn<bool>("written");
        QTest::newRow("merge") << int(MERGING) << true;
        QTest::newRow("batch") << int(BATCHING) << true;
        QTest::newRow("four") << 4 << true;
        QTest::newRow("five") << 5 << false;
    }

    void writesOnlyInTheModesThatOutput()
    {
        // Modes past explode belong to front ends that report on their inputs; they write nothing.
        QFETCH(int, outputMode);
        QFETCH(bool, written);
        QVERIFY(writeGif(path("two.gif"), makeAnimation(8, 8, 4, 2)));
        const QByteArray in = QFile::encodeName(path("two.gif"));
        const QByteArray out = QFile::encodeName(path("out.gif"));
        mode = outputMode;
        {
            MessageCapture capture;
            input_stream(in.constData());
            active_output_data.output_name = out.constData();
            input_done();
            output_frames();
        }
        mode = MERGING;
        input_name = nullptr;
        QCOMPARE(QFile::exists(path("out.gif")), written);
        QCOMPARE(frames->count, 0);
    }

    void showsProgressWhenVerbose()
    {
        QVERIFY(writeGif(path("good.gif"), makeAnimation(20, 20, 40, 2)));
        const QByteArray in = QFile::encodeName(path("good.gif"));
        const QByteArray out = QFile::encodeName(path("out.gif"));
        QVERIFY(in.size() + out.size() < 70); // both items fit on one line
        QByteArray messages;
        verbosing = 1;
        const int result = run(16, path("good.gif"), path("out.gif"), &messages);
        verbosing = 0;
        QCOMPARE(result, 0);
        QCOMPARE(messages, "<" + in + "> [" + out + "]\n");
    }

    void fileNamePrefixSurvivesAnEarlierFileMessage()
    {
        // In merge mode no header names the file, so an error about the file's contents starts
        // with the file's name even after another message about that file.
        mode = MERGING;
        nested_mode = BLANK_MODE;
        input_name = "in.gif";
        MessageCapture capture;
        warning(1, "input images have conflicting background colors");
        error(2, "%s color not in colormap", "background");
        input_name = nullptr;
        QCOMPARE(capture.text(),
            QByteArray("sorbex: warning: input images have conflicting background colors\n"
                       "in.gif: background color not in colormap\n"));
    }
};

QTEST_APPLESS_MAIN(TestDriver)
#include "tst_driver.moc"
