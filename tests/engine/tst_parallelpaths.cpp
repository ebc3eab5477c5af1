// The driver's output does not depend on how the work is spread: the memory-conserving path for
// huge inputs (frames kept compressed between the stages, decoded one at a time by helper
// threads) writes the very bytes the path that keeps every frame decoded writes, and so does
// every number of threads. The fixtures are small; the size above which an input counts as huge
// is lowered to take the conserving path with them.

#include "enginetest.h"

#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <random>

using namespace enginetest;

namespace {

// Frames of a screen recording: every frame covers the screen, bands move and seeded noise
// changes a few pixels, so each frame differs from the last all over and most pixels stay.
Gif_Stream* recordingLike(int count, int colours)
{
    const int w = 90, h = 60;
    Gif_Stream* stream = makeStream(w, h, makeColormap(colours));
    std::mt19937 rng(7);
    for (int f = 0; f < count; ++f) {
        Gif_Image* image = makeUnfilledImage(0, 0, w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image->rows[y][x] = uint8_t(
                    rng() % 16 == 0 ? rng() % unsigned(colours) : unsigned(x + 2 * f + y / 4) % 40);
        image->delay = 4;
        Gif_AddImage(stream, image);
    }
    return stream;
}

// Frames with local colormaps of 100 colours each, 300 different colours in all: merging needs
// local colormaps and remaps every frame, and 256 colours is a real reduction.
Gif_Stream* localColormaps(int count, int)
{
    const int w = 50, h = 40;
    Gif_Stream* stream = makeStream(w, h);
    for (int f = 0; f < count; ++f) {
        Gif_Image* image = makeNoisyImage(w, h, 100, 11u + unsigned(f));
        image->local = Gif_NewFullColormap(100, 256);
        for (int j = 0; j < 100; ++j)
            image->local->colors[j] = rgb(2 * j, 60 * (f % 3) + 1, 255 - j);
        image->delay = 5;
        Gif_AddImage(stream, image);
    }
    return stream;
}

// A transparent start, patches that come and go with disposals 2 and 3, interlaced patches and
// frames off the first frame's area: the optimizer looks ahead at the next frame and restores
// saved screens.
Gif_Stream* patchesAndDisposals(int count, int colours)
{
    Gif_Stream* stream = makeStream(64, 48, makeColormap(colours));
    Gif_Image* first = makeNoisyImage(64, 48, colours, 3);
    first->transparent = 0;
    first->disposal = 1;
    Gif_AddImage(stream, first);
    std::mt19937 rng(5);
    for (int f = 1; f < count; ++f) {
        const int w = 8 + int(rng() % 24), h = 6 + int(rng() % 20);
        Gif_Image* image = makeNoisyImage(w, h, colours, 20u + unsigned(f));
        image->left = uint16_t(rng() % unsigned(64 - w));
        image->top = uint16_t(rng() % unsigned(48 - h));
        image->transparent = int16_t(f % 4 == 0 ? -1 : 1 + f % 5);
        image->disposal = uint8_t(f % 3 == 0 ? 2 : f % 3 == 1 ? 3 : 1);
        image->interlace = uint8_t(f % 5 == 0);
        image->delay = uint16_t(f % 7 == 0 ? 0 : 3);
        Gif_AddImage(stream, image);
    }
    return stream;
}

using Fixture = std::function<Gif_Stream*(int count, int colours)>;

struct Variant {
    const char* name;
    bool huge;
    unsigned threads; // 0: the default
};

const Variant variants[] = {
    { "conserving, default threads", true, 0 },
    { "conserving, one thread", true, 1 },
    { "conserving, three threads", true, 3 },
    { "decoded, one thread", false, 1 },
    { "decoded, three threads", false, 3 },
};

} // namespace

class TestParallelPaths : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;

    // Compresses in.gif to out.gif with the input counted huge or not and the given number of
    // threads; the file written (empty when the run failed) and the messages.
    QByteArray run(int ncolors, bool huge, unsigned threads, QByteArray* messages)
    {
        const QByteArray in = QFile::encodeName(dir.filePath("in.gif"));
        const QByteArray out = QFile::encodeName(dir.filePath("out.gif"));
        QFile::remove(dir.filePath("out.gif"));
        const long saved = huge_gif_units;
        if (huge)
            huge_gif_units = 0;
        engine_thread_limit = threads;
        MessageCapture capture;
        const int result = compress(ncolors, in.constData(), out.constData());
        *messages = capture.text();
        engine_thread_limit = 0;
        huge_gif_units = saved;
        QFile file(dir.filePath("out.gif"));
        if (result != 0 || !file.open(QIODevice::ReadOnly))
            return QByteArray();
        return file.readAll();
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void writesTheSameFileWhateverThePath_data()
    {
        QTest::addColumn<Fixture>("fixture");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("colours"); // in the input
        QTest::addColumn<int>("ncolors"); // asked for
        QTest::newRow("recording, 256 of 64") << Fixture(recordingLike) << 40 << 64 << 256;
        QTest::newRow("recording, 16 of 64") << Fixture(recordingLike) << 40 << 64 << 16;
        QTest::newRow("recording, 2 of 256") << Fixture(recordingLike) << 12 << 256 << 2;
        QTest::newRow("local colormaps, 256 of 300") << Fixture(localColormaps) << 9 << 100 << 256;
        QTest::newRow("local colormaps, 32 of 300") << Fixture(localColormaps) << 9 << 100 << 32;
        QTest::newRow("patches, 256 of 200") << Fixture(patchesAndDisposals) << 30 << 200 << 256;
        QTest::newRow("patches, 64 of 200") << Fixture(patchesAndDisposals) << 30 << 200 << 64;
    }

    void writesTheSameFileWhateverThePath()
    {
        QFETCH(Fixture, fixture);
        QFETCH(int, count);
        QFETCH(int, colours);
        QFETCH(int, ncolors);
        QVERIFY(writeGif(dir.filePath("in.gif"), fixture(count, colours)));

        QByteArray messages;
        const QByteArray expected = run(ncolors, false, 0, &messages);
        QVERIFY(!expected.isEmpty());
        QVERIFY(!messages.contains("huge GIF"));
        for (const Variant& v : variants) {
            const QByteArray written = run(ncolors, v.huge, v.threads, &messages);
            QVERIFY2(written == expected, v.name);
            // The conserving path says so, as it always has.
            QCOMPARE(messages.contains("sorbex: warning: huge GIF, conserving memory (processing "
                                       "may take a while)\n"),
                v.huge);
        }
    }

    void decodingAheadLeavesImagesAsTheLoopWould()
    {
        Gif_Stream* stream = recordingLike(3, 64);
        QByteArray plain[3];
        for (int i = 0; i < 3; ++i) {
            Gif_Image* image = stream->images[i];
            plain[i] = pixelsOf(image);
            QVERIFY(Gif_FullCompressImage(stream, image, nullptr));
            Gif_ReleaseUncompressedImage(image);
        }
        Gif_Image* a = stream->images[0];
        Gif_Image* b = stream->images[1];
        Gif_Image* c = stream->images[2];
        QVERIFY(Gif_FullUncompressImage(b, nullptr, nullptr));
        engine_thread_limit = 3;
        {
            // a twice, b already decoded, c never taken.
            Gif_Image* list[] = { a, b, a, c };
            Gt_DecodeAhead decoding(list, 4, true);
            QVERIFY(decoding.take(0));
            QCOMPARE(pixelsOf(a), plain[0]);
            QVERIFY(!decoding.take(0));
            QVERIFY(!decoding.take(1));
            QVERIFY(!decoding.take(2));
            QVERIFY(!decoding.take(4));
        }
        engine_thread_limit = 0;
        QCOMPARE(pixelsOf(b), plain[1]);
        QVERIFY(!c->rows);
        QVERIFY(c->compressed);
        Gif_DeleteStream(stream);
    }
};

QTEST_APPLESS_MAIN(TestParallelPaths)
#include "tst_parallelpaths.moc"
