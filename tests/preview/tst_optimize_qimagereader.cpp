// The optimizer never changes what a viewer sees: animations built here (moving shapes,
// transparency, local colormaps, disposals 2 and 3, more colours than one table holds) are
// written as they are and after optimisation, both files are decoded with Qt's own GIF reader
// (QImageReader, which shares no code with the engine), and the timelines of composed screens
// must match pixel for pixel. It lives with the GUI tests because the image reader needs QtGui;
// it needs no display.

#include "../engine/enginetest.h"
#include "sorbex.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QTest>

#include <random>

using namespace enginetest;

namespace {

const int W = 48;
const int H = 40;

enum Kind { MovingSquare, Sprites, Disposal2, Disposal3, LocalColormaps, Mixed, Restore };

// A colormap of ncol colours starting at a seeded offset, so that different frames' local
// colormaps share some colours and differ in others.
Gif_Colormap* seededColormap(int ncol, std::mt19937& rng)
{
    Gif_Colormap* colormap = Gif_NewFullColormap(ncol, 256);
    const int first = int(rng() % 200);
    for (int i = 0; i < ncol; ++i)
        colormap->colors[i]
            = rgb((first + i) % 256, (7 * (first + i)) % 256, (first + i) / 256 * 90 + 3);
    return colormap;
}

// One frame of the animation kind: a rectangle of the screen painted from the rng.
Gif_Image* makeFrame(Kind kind, int i, std::mt19937& rng)
{
    const bool full = i == 0 || kind == MovingSquare;
    int w = full ? W : 4 + int(rng() % 20);
    int h = full ? H : 4 + int(rng() % 16);
    int left = full ? 0 : int(rng() % unsigned(W - w + 1));
    int top = full ? 0 : int(rng() % unsigned(H - h + 1));
    int disposal = 1;
    int transparent = -1;
    int ncol = 32;
    switch (kind) {
    case MovingSquare:
        break;
    case Sprites:
        transparent = i > 0 ? 5 : -1;
        break;
    case Disposal2:
        transparent = 5; // the first frame's transparency makes the background transparent
        disposal = i > 0 ? 2 : 1;
        break;
    case Disposal3:
        transparent = i > 0 ? 5 : -1;
        disposal = i > 0 ? 3 : 1;
        break;
    case LocalColormaps:
        ncol = 200;
        transparent = i > 0 ? 0 : -1;
        break;
    case Mixed:
    case Restore:
        ncol = i % 3 == 0 ? 250 : 40;
        transparent = 3;
        disposal = int(rng() % 4);
        break;
    }
    Gif_Image* image = makeUnfilledImage(left, top, w, h, transparent, disposal);
    // Qt keeps a frame without a graphic control block at the previous frame's delay, where
    // other viewers take 0; delays of 0 would measure that difference, not the optimizer.
    image->delay = uint16_t(5 + i % 4);
    const int sx = int(rng() % unsigned(W - 10));
    const int sy = int(rng() % unsigned(H - 10));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int v;
            if (kind == MovingSquare)
                v = (x >= sx && x < sx + 10 && y >= sy && y < sy + 10) ? 1 + i % 7
                                                                       : (x / 8 + y / 8) % 4 + 10;
            else if (rng() % 4 == 0)
                v = int(rng() % unsigned(ncol));
            else
                v = (x / 3 + y / 2 + i) % ncol;
            image->rows[y][x] = uint8_t(v);
        }
    if (kind == LocalColormaps || kind == Mixed)
        image->local = seededColormap(ncol, rng);
    return image;
}

// A full screen of 256 global colours, then two half-screen frames with 256 colours of their own
// each, the first of which the input removes again (disposal 3). Over the optimised screen the
// second frame would have to redraw the first screen's colours as well as its own 256, so the
// optimizer must give the first frame its disposal back.
Gif_Stream* makeClearingAnimation()
{
    Gif_Stream* stream = makeStream(32, 16, makeColormap(256));
    Gif_Image* frames[3] = { makeUnfilledImage(0, 0, 32, 16),
        makeUnfilledImage(0, 0, 16, 16, -1, 3), makeUnfilledImage(16, 0, 16, 16) };
    for (int i = 0; i < 3; ++i) {
        Gif_Image* image = frames[i];
        for (int y = 0; y < image->height; ++y)
            for (int x = 0; x < image->width; ++x)
                image->rows[y][x] = uint8_t(y * image->width + x);
        if (i > 0) {
            image->local = Gif_NewFullColormap(256, 256);
            for (int c = 0; c < 256; ++c)
                image->local->colors[c] = rgb(c, i * 40, 7);
        }
        image->delay = 10;
        Gif_AddImage(stream, image);
    }
    return stream;
}

Gif_Stream* makeAnimation(Kind kind, unsigned seed)
{
    if (kind == Restore)
        return makeClearingAnimation();
    std::mt19937 rng(seed);
    Gif_Stream* stream = makeStream(W, H, makeColormap(kind == Mixed ? 256 : 64, 1));
    stream->loopcount = 0;
    for (int i = 0; i < 10; ++i)
        Gif_AddImage(stream, makeFrame(kind, i, rng));
    return stream;
}

struct Shown {
    QImage screen;
    int delay;
};

// The screens Qt shows, each with its time on screen; a screen that repeats the one before it
// only extends that one's time, as a viewer could not tell them apart.
QList<Shown> timeline(QByteArray file, QString* why)
{
    QBuffer device(&file);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, "gif");
    QList<Shown> shown;
    for (;;) {
        QImage frame = reader.read();
        if (frame.isNull())
            break;
        frame = frame.convertToFormat(QImage::Format_ARGB32);
        // A transparent pixel shows nothing, whatever colour the decoder left in it.
        for (int y = 0; y < frame.height(); ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(frame.scanLine(y));
            for (int x = 0; x < frame.width(); ++x)
                if (qAlpha(line[x]) == 0)
                    line[x] = 0;
        }
        const int delay = reader.nextImageDelay();
        if (!shown.isEmpty() && shown.last().screen == frame)
            shown.last().delay += delay;
        else
            shown.append(Shown { frame, delay });
    }
    if (shown.isEmpty())
        *why = reader.errorString();
    return shown;
}

QString firstDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return QString("size %1x%2 against %3x%4")
            .arg(a.width())
            .arg(a.height())
            .arg(b.width())
            .arg(b.height());
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return QString("pixel %1,%2: #%3 against #%4")
                    .arg(x)
                    .arg(y)
                    .arg(a.pixel(x, y), 8, 16)
                    .arg(b.pixel(x, y), 8, 16);
    return QString();
}

} // namespace

class TestOptimizeQImageReader : public QObject {
    Q_OBJECT

private slots:
    void showsTheSameScreens_data();
    void showsTheSameScreens();
};

void TestOptimizeQImageReader::showsTheSameScreens_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("huge"); // frames arrive compressed and are decoded one at a time
    const struct {
        const char* name;
        Kind kind;
    } kinds[] = {
        { "moving square", MovingSquare },
        { "sprites with transparency", Sprites },
        { "disposal 2 on a transparent background", Disposal2 },
        { "disposal 3", Disposal3 },
        { "local colormaps past 256 colours", LocalColormaps },
        { "mixed disposals, transparency and colormaps", Mixed },
        { "a removed frame given back its disposal", Restore },
    };
    for (const auto& k : kinds) {
        for (int level = 1; level <= 3; ++level)
            QTest::addRow("%s, level %d", k.name, level) << int(k.kind) << level << false;
        QTest::addRow("%s, level 3, one frame decoded at a time", k.name)
            << int(k.kind) << 3 << true;
    }
}

void TestOptimizeQImageReader::showsTheSameScreens()
{
    QFETCH(int, kind);
    QFETCH(int, level);
    QFETCH(bool, huge);

    for (unsigned seed = 1; seed <= 4; ++seed) {
        Gif_Stream* stream = makeAnimation(Kind(kind), seed);
        const QByteArray input = writeStream(stream);
        for (int i = 0; huge && i < stream->nimages; ++i) {
            Gif_FullCompressImage(stream, stream->images[i], nullptr);
            Gif_ReleaseUncompressedImage(stream->images[i]);
        }
        optimize_fragments(stream, level, huge ? 1 : 0);
        const QByteArray output = writeStream(stream);
        if (Kind(kind) == Restore)
            QCOMPARE(int(stream->images[1]->disposal), 3);
        Gif_DeleteStream(stream);
        QVERIFY(!input.isEmpty() && !output.isEmpty());

        QString why;
        const QList<Shown> expected = timeline(input, &why);
        QVERIFY2(!expected.isEmpty(), qPrintable(why));
        const QList<Shown> got = timeline(output, &why);
        QVERIFY2(!got.isEmpty(), qPrintable(why));
        for (int i = 0; i < qMin(expected.size(), got.size()); ++i) {
            const QString difference = firstDifference(got[i].screen, expected[i].screen);
            QVERIFY2(difference.isEmpty(),
                qPrintable(QString("seed %1, screen %2: %3").arg(seed).arg(i).arg(difference)));
            QCOMPARE(got[i].delay, expected[i].delay);
        }
        QCOMPARE(got.size(), expected.size());
        if (Kind(kind) == MovingSquare)
            QVERIFY2(output.size() < input.size(),
                qPrintable(QString("seed %1: %2 bytes from %3")
                               .arg(seed)
                               .arg(output.size())
                               .arg(input.size())));
    }
}

QTEST_APPLESS_MAIN(TestOptimizeQImageReader)
#include "tst_optimize_qimagereader.moc"
