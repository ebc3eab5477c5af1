// The recording encoder as the user meets it: the bytes of the GIF it writes, what Qt's own GIF
// reader decodes from it, the progress it reports, scaling, the frame cap and captions.
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <memory>

#include <sched.h>

#include "captions/cxcaption.h"
#include "recording/cximage.h"
#include "recording/cxparallel.h"
#include "recording/cxrecordingencoder.h"
#include "recording/gifthread.h"
#include "recording/tempgif.h"
#include "tests/support/frames.h"
#include "tests/support/gifwalk.h"

namespace {

QByteArray Bytes(std::initializer_list<int> list)
{
    QByteArray bytes;
    for (int b : list)
        bytes.append(static_cast<char>(b));
    return bytes;
}

// A picture of at most 32 colours (8 columns x 4 rows repeating), different for each seed.
QImage Pattern(int w, int h, int nSeed)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(
                x, y, qRgb((x % 8) * 32 + nSeed, (y % 4) * 64 + 3, ((x + y) % 4) * 60 + nSeed * 3));
    return img;
}

struct FrameList {
    QList<CxFrame*> lst;
    ~FrameList() { qDeleteAll(lst); }
};

QByteArray FileBytes(const QString& strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Thousands of colours (so the palette is reduced and error diffused everywhere), a still
// background with a moving block of random colours nBlock pixels square, and a few frames of
// another size among them.
QImage Busy(int nFrame, int nBlock = 12)
{
    const bool bOther = nFrame % 9 == 4;
    QImage img(bOther ? 41 : 56, bOther ? 29 : 40, QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            img.setPixel(x, y, qRgb((x * 4 + y) % 256, y * 6, (x * y) % 256));
    QRandomGenerator rng(static_cast<quint32>(nFrame));
    const int nSide = std::min(nBlock, img.height() - 8);
    const int nLeft = (nFrame * 3) % (img.width() - nSide + 1);
    for (int y = 8; y < 8 + nSide; ++y)
        for (int x = nLeft; x < nLeft + nSide; ++x)
            img.setPixel(x, y, qRgb(rng.bounded(256), rng.bounded(256), rng.bounded(256)));
    return img;
}

} // namespace

class TestGifEncode : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void writesTheFileLayout();
    void decodesWithQtToTheSourcePixels();
    void diffusesLargeErrorsToEveryNeighbour();
    void encodesTheSameOnOneCoreAsOnAll_data();
    void encodesTheSameOnOneCoreAsOnAll();
    void reportsProgress_data();
    void reportsProgress();
    void scalesEachFrame_data();
    void scalesEachFrame();
    void halvesAsTheAreaShrinkDoes_data();
    void halvesAsTheAreaShrinkDoes();
    void encodesAtMost512Frames();
    void drawsCaptionsOnlyOnTheirFrames_data();
    void drawsCaptionsOnlyOnTheirFrames();
    void neverDrawsCaptionDecorations();
    void doesNotReplaceAnExistingTemporaryFile();
    void reportsAnUnwritableFile();

private:
    QTemporaryDir dir;
};

void TestGifEncode::cleanup()
{
    qDeleteAll(glstCaptions);
    glstCaptions.clear();
}

void TestGifEncode::writesTheFileLayout()
{
    FrameList frames;
    frames.lst << NewFrame(Pattern(3, 2, 0), 7) << NewFrame(Pattern(3, 2, 1), 300);
    const QString strPath = dir.filePath(QStringLiteral("layout.gif"));
    QVERIFY(
        CxRecordingEncoder::Encode(frames.lst, 100, strPath, CxRecordingEncoder::ReplaceFile, {}));
    const GifFile gif = ReadGif(strPath);
    QVERIFY(!gif.header.isEmpty());
    // "GIF89a", screen 3 x 2, global table of 256 entries with colour resolution 6, background 0,
    // aspect 0.
    QCOMPARE(gif.header, QByteArray("GIF89a") + Bytes({ 3, 0, 2, 0, 0xE7, 0, 0 }));
    // Endless loop.
    QCOMPARE(gif.loopExtension,
        Bytes({ 0x21, 0xFF, 0x0B }) + QByteArray("NETSCAPE2.0") + Bytes({ 3, 1, 0, 0, 0 }));
    QCOMPARE(gif.lstFrames.size(), 2);
    // Disposal 2, no transparency, the frame's delay, transparent index byte 0xFF.
    QCOMPARE(gif.lstFrames[0].gce, Bytes({ 0x21, 0xF9, 4, 0x08, 7, 0, 0xFF, 0 }));
    QCOMPARE(gif.lstFrames[1].gce, Bytes({ 0x21, 0xF9, 4, 0x08, 0x2C, 0x01, 0xFF, 0 }));
    for (const GifFrame& frame : gif.lstFrames) {
        QCOMPARE(frame.nLeft, 0);
        QCOMPARE(frame.nTop, 0);
        QCOMPARE(frame.nWidth, 3);
        QCOMPARE(frame.nHeight, 2);
        QCOMPARE(frame.nCodeSize, 8);
    }
    // The first frame uses the global table, the later one repeats it as a local table.
    QCOMPARE(gif.lstFrames[0].nPacked, 0x00);
    QCOMPARE(gif.lstFrames[1].nPacked, 0x87);
    QCOMPARE(gif.lstFrames[1].localTable, gif.globalTable);
    QVERIFY(gif.bTrailerLast);

    // The table holds the recording's colours (few enough to be exact); unused entries repeat
    // the first.
    QSet<QRgb> setSource, setTable;
    for (const CxFrame* frame : frames.lst) {
        const QImage img = frame->Image();
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                setSource.insert(img.pixel(x, y) & 0xffffff);
    }
    const auto entry = [&](int i) {
        return qRgb(static_cast<uchar>(gif.globalTable[3 * i]),
                   static_cast<uchar>(gif.globalTable[3 * i + 1]),
                   static_cast<uchar>(gif.globalTable[3 * i + 2]))
            & 0xffffff;
    };
    for (int i = 0; i < setSource.size(); ++i)
        setTable.insert(entry(i));
    QCOMPARE(setTable, setSource);
    for (int i = static_cast<int>(setSource.size()); i < 256; ++i)
        QCOMPARE(entry(i), entry(0));
}

void TestGifEncode::decodesWithQtToTheSourcePixels()
{
    FrameList frames;
    frames.lst << NewFrame(Pattern(37, 21, 3)) << NewFrame(Pattern(37, 21, 9))
               << NewFrame(Filled(37, 21, qRgb(1, 2, 3)));
    const QString strPath = dir.filePath(QStringLiteral("decode.gif"));
    QVERIFY(
        CxRecordingEncoder::Encode(frames.lst, 100, strPath, CxRecordingEncoder::ReplaceFile, {}));
    const QList<QImage> lstDecoded = DecodeAll(strPath);
    QCOMPARE(lstDecoded.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(lstDecoded[i], frames.lst[i]->Image().convertToFormat(QImage::Format_RGB32));
}

void TestGifEncode::diffusesLargeErrorsToEveryNeighbour()
{
    // The encoder's mapping with errors of 34 to 50 levels, so every tap carries something: grey
    // palette 0, 100, 200 (the rest black), two rows of three, stored order (bottom row first).
    std::vector<CxRgbQuad> vecPalette(256);
    for (int i = 0; i < 3; ++i) {
        CxRgbQuad& q = vecPalette[static_cast<size_t>(i)];
        q.rgbRed = q.rgbGreen = q.rgbBlue = static_cast<uint8_t>(100 * i);
    }
    const int arrGrey[2][3] = { { 151, 118, 167 }, { 67, 77, 79 } };
    CxImage image(3, 2, 24);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            std::memset(image.GetBits(y) + 3 * x, arrGrey[y][x], 3);
    QVERIFY(image.DecreaseBpp(8, true, vecPalette.data(), 0));
    // Worked by hand (taps 7/16 right; 2/16, 4/16, 1/16 above-left, above, above-right):
    //  151 -> 200 (err -49): right 118-21=97, above 67-12=55, above-right 77-3=74
    //   97 -> 100 (err -3):  right 167-1=166
    //  166 -> 200 (err -34): above-left 74-4=70, above 79-8=71
    //   55 -> 100 (err -45): right 70-19=51
    //   51 -> 100 (err -49): right 71-21=50
    //   50 -> 0: as far from 0 as from 100, and the first such entry wins.
    // Weights 7/3/5/1, or an above-left or above-right tap of 0, 1/16 or 2/16 in the other's
    // place, each end elsewhere.
    std::vector<std::vector<int>> vecIndexes(2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            vecIndexes[static_cast<size_t>(y)].push_back(image.GetBits(y)[x]);
    QCOMPARE(vecIndexes, (std::vector<std::vector<int>> { { 2, 1, 2 }, { 1, 1, 0 } }));
}

void TestGifEncode::encodesTheSameOnOneCoreAsOnAll_data()
{
    QTest::addColumn<bool>("captions");
    QTest::addColumn<int>("block");
    QTest::addColumn<bool>("alpha"); // the last frames with transparent pixels
    QTest::newRow("without captions") << false << 12 << false;
    QTest::newRow("with captions") << true << 12 << false;
    // About 60000 random colours, more than the quantizer keeps one by one.
    QTest::newRow("more colours than are counted exactly") << false << 32 << false;
    QTest::newRow("transparent frames at the end, with captions") << true << 12 << true;
}

void TestGifEncode::encodesTheSameOnOneCoreAsOnAll()
{
    QFETCH(bool, captions);
    QFETCH(int, block);
    QFETCH(bool, alpha);
    if (CxThreadCount() < 2)
        QSKIP("one core: nothing runs in parallel here");
    FrameList frames;
    // More frames than cores on any machine of up to 32 of them.
    for (int i = 0; i < 70; ++i) {
        QImage img = Busy(i, block);
        if (alpha && i >= 60) {
            img.convertTo(QImage::Format_ARGB32);
            for (int y = 2; y < 10; ++y)
                for (int x = 0; x < img.width(); ++x)
                    img.setPixel(x, y, qRgba(0, 0, 0, 0));
        }
        frames.lst << NewFrame(img, 3 + i % 4);
    }
    if (captions) {
        auto* pAll = new CxCaption(70);
        pAll->nFontSize = 14;
        pAll->nOutlineWidth = 2;
        auto* pSome = new CxCaption(70);
        pSome->nStartFrame = 20;
        pSome->nEndFrame = 47;
        pSome->nFontSize = 20;
        pSome->strCaption = QStringLiteral("Tavrel");
        pSome->setPos(-4, 12);
        glstCaptions << pAll << pSome;
    }
    const QString strAll = dir.filePath(QStringLiteral("all-cores.gif"));
    const QString strOne = dir.filePath(QStringLiteral("one-core.gif"));
    // On all cores from a thread of its own, as the worker runs it.
    bool bAll = false;
    std::unique_ptr<QThread> pThread(QThread::create([&] {
        bAll = CxRecordingEncoder::Encode(
            frames.lst, 75, strAll, CxRecordingEncoder::ReplaceFile, {});
    }));
    pThread->start();
    QVERIFY(pThread->wait(120000));
    QVERIFY(bAll);
    // Then with this thread pinned to one core, so every step runs one after another.
    cpu_set_t setSaved;
    QCOMPARE(sched_getaffinity(0, sizeof(setSaved), &setSaved), 0);
    cpu_set_t setOne;
    CPU_ZERO(&setOne);
    for (int nCpu = 0; nCpu < CPU_SETSIZE; ++nCpu) {
        if (CPU_ISSET(nCpu, &setSaved)) {
            CPU_SET(nCpu, &setOne);
            break;
        }
    }
    QCOMPARE(sched_setaffinity(0, sizeof(setOne), &setOne), 0);
    {
        const auto restore
            = qScopeGuard([&] { sched_setaffinity(0, sizeof(setSaved), &setSaved); });
        QCOMPARE(CxThreadCount(), 1);
        QVERIFY(CxRecordingEncoder::Encode(
            frames.lst, 75, strOne, CxRecordingEncoder::ReplaceFile, {}));
    }
    const QByteArray bytes = FileBytes(strAll);
    const GifFile gif = ReadGif(strAll);
    QCOMPARE(gif.lstFrames.size(), 70);
    QCOMPARE(static_cast<uchar>(gif.lstFrames[69].gce[3]), uchar(alpha ? 0x09 : 0x08));
    QVERIFY(bytes == FileBytes(strOne));
}

void TestGifEncode::reportsProgress_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<QList<int>>("progress");
    QTest::newRow("no frames") << 0 << QList<int> { 10, 91 };
    QTest::newRow("3 frames") << 3 << QList<int> { 10, 10, 36, 63, 91 };
    QTest::newRow("4 frames") << 4 << QList<int> { 10, 10, 30, 50, 70, 91 };
}

void TestGifEncode::reportsProgress()
{
    QFETCH(int, frames);
    QFETCH(QList<int>, progress);
    GifThread thread;
    for (int i = 0; i < frames; ++i)
        thread.lstImg.append(NewFrame(Pattern(8, 8, i)));
    QSignalSpy spy(&thread, &GifThread::sendEncodeIngMsgToMain);
    const int nFileID = 5000 + frames;
    QFile::remove(TempGifPath(nFileID));
    thread.GifEncode(nFileID);
    QList<int> lstSeen;
    for (const QList<QVariant>& args : spy)
        lstSeen.append(args.at(0).toInt());
    QCOMPARE(lstSeen, progress);
    // An empty recording still leaves a file, empty; otherwise a GIF of all frames.
    QFile file(TempGifPath(nFileID));
    QVERIFY(file.exists());
    if (frames == 0)
        QCOMPARE(file.size(), 0);
    else
        QCOMPARE(ReadGif(TempGifPath(nFileID)).lstFrames.size(), frames);
    QFile::remove(TempGifPath(nFileID));
}

void TestGifEncode::scalesEachFrame_data()
{
    QTest::addColumn<float>("ratio");
    QTest::addColumn<QList<QSize>>("sizes");
    QTest::addColumn<QList<QSize>>("expected");
    const QList<QSize> lstSizes { QSize(390, 315), QSize(100, 61) };
    QTest::newRow("100% keeps every size") << 100.0f << lstSizes << lstSizes;
    QTest::newRow("50% rounds halves up")
        << 50.0f << lstSizes << QList<QSize> { QSize(195, 158), QSize(50, 31) };
    QTest::newRow("a side below 1 pixel keeps the frame's size")
        << 0.1f << lstSizes << QList<QSize> { QSize(390, 315), QSize(100, 61) };
}

void TestGifEncode::scalesEachFrame()
{
    QFETCH(float, ratio);
    QFETCH(QList<QSize>, sizes);
    QFETCH(QList<QSize>, expected);
    FrameList frames;
    for (const QSize& size : sizes)
        frames.lst << NewFrame(Pattern(size.width(), size.height(), 1));
    const QString strPath = dir.filePath(QStringLiteral("scale.gif"));
    QVERIFY(CxRecordingEncoder::Encode(
        frames.lst, ratio, strPath, CxRecordingEncoder::ReplaceFile, {}));
    const GifFile gif = ReadGif(strPath);
    QCOMPARE(gif.lstFrames.size(), sizes.size());
    // The logical screen is the first frame's size; each frame keeps its own.
    QCOMPARE(QSize(Word(gif.header, 6), Word(gif.header, 8)), expected[0]);
    for (int i = 0; i < sizes.size(); ++i)
        QCOMPARE(QSize(gif.lstFrames[i].nWidth, gif.lstFrames[i].nHeight), expected[i]);
}

void TestGifEncode::halvesAsTheAreaShrinkDoes_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("one output pixel") << QSize(2, 2);
    QTest::newRow("rows of odd length") << QSize(14, 6);
    QTest::newRow("wide") << QSize(96, 40);
}

void TestGifEncode::halvesAsTheAreaShrinkDoes()
{
    // Noise with every sum of four, halves included, on one frame scaled to 50 % by the encoder,
    // against the full-size frame shrunk by the general resampling.
    QFETCH(QSize, size);
    QRandomGenerator rng(static_cast<quint32>(size.width() * 1000 + size.height()));
    QImage img(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            img.setPixel(x, y, qRgb(rng.bounded(256), rng.bounded(256), rng.bounded(256)));
    const std::unique_ptr<CxFrame> frame(NewFrame(img));
    const std::unique_ptr<CxImage> half(
        CxRecordingEncoder::CreateCximageFromQBitmap(frame.get(), 50));
    std::unique_ptr<CxImage> expected(
        CxRecordingEncoder::CreateCximageFromQBitmap(frame.get(), 100));
    QVERIFY(expected->Resample2(size.width() / 2, size.height() / 2));
    QCOMPARE(half->GetWidth(), size.width() / 2);
    QCOMPARE(half->GetHeight(), size.height() / 2);
    for (int y = 0; y < half->GetHeight(); ++y)
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(half->GetBits(y)), 3 * half->GetWidth()),
            QByteArray(reinterpret_cast<const char*>(expected->GetBits(y)), 3 * half->GetWidth()));
}

void TestGifEncode::encodesAtMost512Frames()
{
    FrameList frames;
    for (int i = 0; i < 600; ++i)
        frames.lst << NewFrame(Filled(2, 2, qRgb(i % 256, i / 256, 0)), 4);
    const QString strPath = dir.filePath(QStringLiteral("cap.gif"));
    QVERIFY(
        CxRecordingEncoder::Encode(frames.lst, 100, strPath, CxRecordingEncoder::ReplaceFile, {}));
    const GifFile gif = ReadGif(strPath);
    QCOMPARE(gif.lstFrames.size(), 512);
    QCOMPARE(frames.lst.size(), 600); // the rest stay in the list
}

void TestGifEncode::drawsCaptionsOnlyOnTheirFrames_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("first"); // the caption's frame range, from 1
    QTest::addColumn<int>("last");
    // Stored as a recording stores them, each as its difference from the one before: a frame
    // after the range is decoded from a captioned one's picture.
    QTest::addColumn<bool>("recorded");
    QTest::newRow("frames 2 to 3 of 4") << 4 << 2 << 3 << false;
    // Drawn by whichever thread takes a frame.
    const int nCores = CxThreadCount();
    QTest::newRow("a range in the middle, more frames than cores")
        << 2 * nCores + 9 << nCores + 1 << nCores + 4 << false;
    QTest::newRow("recorded frames 2 to 3 of 40") << 40 << 2 << 3 << true;
    QTest::newRow("recorded, a range in the middle")
        << 2 * nCores + 9 << nCores + 1 << nCores + 4 << true;
}

void TestGifEncode::drawsCaptionsOnlyOnTheirFrames()
{
    QFETCH(int, frames);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(bool, recorded);
    FrameList list;
    const QImage white = Filled(240, 100, qRgb(255, 255, 255));
    for (int i = 0; i < frames; ++i) {
        list.lst << new CxFrame;
        list.lst.last()->SetPicture(
            white, recorded && i > 0 ? list.lst[i - 1]->pPixmap : CxPicture());
    }
    auto* caption = new CxCaption(frames);
    caption->nStartFrame = first;
    caption->nEndFrame = last;
    glstCaptions.append(caption);
    const QString strPath = dir.filePath(QStringLiteral("captions.gif"));
    QVERIFY(
        CxRecordingEncoder::Encode(list.lst, 100, strPath, CxRecordingEncoder::ReplaceFile, {}));
    const QList<QImage> lstDecoded = DecodeAll(strPath);
    QCOMPARE(lstDecoded.size(), frames);
    for (int i = 0; i < frames; ++i)
        QCOMPARE(lstDecoded[i] != white, first <= i + 1 && i + 1 <= last);
    // Every frame of the range shows the same caption.
    for (int i = first; i < last; ++i)
        QCOMPARE(lstDecoded[i], lstDecoded[first - 1]);
    // Drawn on copies: the recording itself is untouched.
    for (const CxFrame* frame : list.lst)
        QCOMPARE(frame->Image().convertToFormat(QImage::Format_RGB32), white);
}

void TestGifEncode::neverDrawsCaptionDecorations()
{
    const QImage grey = Filled(300, 120, qRgb(128, 128, 128));
    const std::unique_ptr<CxFrame> frame(NewFrame(grey, 9));
    auto* caption = new CxCaption(1);
    glstCaptions.append(caption);

    // What the caption looks like unselected, and selected, on the same picture.
    QPixmap plain = QPixmap::fromImage(grey), decorated = QPixmap::fromImage(grey);
    {
        QPainter painter(&plain);
        painter.setRenderHint(QPainter::Antialiasing);
        caption->Draw(&painter);
    }
    caption->bSelected = true;
    {
        QPainter painter(&decorated);
        painter.setRenderHint(QPainter::Antialiasing);
        caption->Draw(&painter);
    }
    QVERIFY(plain.toImage() != decorated.toImage());

    const std::unique_ptr<CxFrame> copy(CxRecordingEncoder::CreateFrameWithCaption(frame.get(), 1));
    QVERIFY(!caption->bSelected);
    QCOMPARE(copy->nDelay, 9);
    QCOMPARE(copy->Image(), plain.toImage());
    QCOMPARE(frame->Image().convertToFormat(QImage::Format_RGB32), grey);
}

void TestGifEncode::doesNotReplaceAnExistingTemporaryFile()
{
    // A file already under the temporary name (a stale one, or a planted link) is left as it is.
    const int nFileID = 7777;
    const QString strPath = TempGifPath(nFileID);
    QFile::remove(strPath);
    {
        QFile file(strPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    GifThread thread;
    thread.lstImg.append(NewFrame(Pattern(4, 4, 0)));
    thread.GifEncode(nFileID);
    QFile file(strPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep"));
    file.remove();
}

void TestGifEncode::reportsAnUnwritableFile()
{
    FrameList frames;
    frames.lst << NewFrame(Pattern(4, 4, 0));
    const QString strPath = dir.filePath(QStringLiteral("missing/folder/out.gif"));
    QVERIFY(
        !CxRecordingEncoder::Encode(frames.lst, 100, strPath, CxRecordingEncoder::ReplaceFile, {}));
    QVERIFY(!QFile::exists(strPath));
}

QTEST_MAIN(TestGifEncode)
#include "tst_gifencode.moc"
