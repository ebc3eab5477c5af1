// The store of frames' pictures: every picture comes back exactly as a pixmap made from the
// stored image would show it, whatever order it is read in, whatever else was released, from
// memory or from the spill file, and while other threads store and read.
#include "recording/framestore.h"

#include <QDir>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// Same format, size, pixel ratio and bytes, pad bytes of RGB32 included (QImage's own
// comparison leaves those out).
bool SameBytes(const QImage& a, const QImage& b)
{
    if (a.format() != b.format() || a.size() != b.size()
        || a.devicePixelRatio() != b.devicePixelRatio())
        return false;
    const size_t nLine = (size_t(a.width()) * size_t(a.depth()) + 7) / 8;
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), nLine) != 0)
            return false;
    return true;
}

// Frame i of a screen-like recording: a desktop pattern, a window that moves every few frames,
// a terminal whose text scrolls, a blinking cursor; every third frame repeats the one before.
QImage ScreenFrame(const QSize& size, int i)
{
    const int nStep = i - (i % 3 == 2 ? 1 : 0);
    QImage img(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* pLine = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            pLine[x] = qRgb(40 + (x * 90) / size.width(), 60 + (y * 120) / size.height(),
                150 + ((x / 8 + y / 8) & 1) * 20);
    }
    QPainter p(&img);
    const QRect rcWindow(
        (nStep / 4) * 9 % std::max(1, size.width() / 2), size.height() / 5, size.width() / 3, 60);
    p.fillRect(rcWindow, QColor(236, 236, 236));
    p.fillRect(rcWindow.x(), rcWindow.y(), rcWindow.width(), 12, QColor(30, 90, 200));
    p.setPen(Qt::black);
    p.drawText(rcWindow.adjusted(4, 14, 0, 0), QStringLiteral("Calculator %1").arg(nStep / 4));
    const QRect rcTerminal(
        size.width() / 2, size.height() / 2, size.width() / 2, size.height() / 2);
    p.fillRect(rcTerminal, Qt::black);
    p.setPen(Qt::green);
    for (int nLine = 0; nLine < 8; ++nLine)
        p.drawText(rcTerminal.x() + 2, rcTerminal.y() + 12 + nLine * 12,
            QStringLiteral("drwxr-xr-x %1 file-%2").arg(nLine).arg(nStep + nLine));
    if (nStep % 2 == 0)
        p.fillRect(size.width() / 2 + 10, size.height() - 9, 6, 9, Qt::white);
    return img;
}

QImage NoiseFrame(const QSize& size, quint32 nSeed)
{
    QRandomGenerator rng(nSeed);
    QImage img(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* pLine = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            pLine[x] = rng.generate() | 0xff000000u;
    }
    return img;
}

struct Recording {
    std::vector<QImage> vecImg; // what was stored
    std::vector<CxPicture> vecPic;
};

// Stores the frames in order, each as a difference from the one before, as a capture does.
Recording StoreAll(const std::vector<QImage>& vecImg)
{
    Recording rec;
    for (const QImage& img : vecImg) {
        rec.vecPic.push_back(CxFrameStore::Instance().Store(
            img, rec.vecPic.empty() ? CxPicture() : rec.vecPic.back()));
        rec.vecImg.push_back(img);
    }
    return rec;
}

// The indices 0..n-1 in an order of their own, always the same for the same seed.
std::vector<int> Shuffled(int n, quint32 nSeed)
{
    std::vector<int> vec(size_t(n), 0);
    for (int i = 0; i < n; ++i)
        vec[size_t(i)] = i;
    QRandomGenerator rng(nSeed);
    std::shuffle(vec.begin(), vec.end(), rng);
    return vec;
}

// The pictures that do not decode to what was stored, as text for the failure message.
QString Mismatches(const Recording& rec, const std::vector<int>& vecOrder)
{
    QStringList lst;
    for (int i : vecOrder)
        if (rec.vecPic[size_t(i)]
            && !SameBytes(rec.vecPic[size_t(i)]->Image(), rec.vecImg[size_t(i)]))
            lst.append(QString::number(i));
    return lst.join(QLatin1Char(' '));
}

// The same through one reader, which decodes each picture from the one it read before. The
// first few results are held to the end: the reader must leave them as they were.
QString ReaderMismatches(const Recording& rec, const std::vector<int>& vecOrder)
{
    CxPictureReader reader;
    std::vector<std::pair<int, QImage>> vecHeld;
    QStringList lst;
    for (int i : vecOrder) {
        if (!rec.vecPic[size_t(i)])
            continue;
        const QImage img = reader.Read(rec.vecPic[size_t(i)]);
        if (!SameBytes(img, rec.vecImg[size_t(i)]))
            lst.append(QString::number(i));
        if (vecHeld.size() < 4)
            vecHeld.emplace_back(i, img);
    }
    for (const auto& [i, img] : vecHeld)
        if (!SameBytes(img, rec.vecImg[size_t(i)]))
            lst.append(QStringLiteral("held %1").arg(i));
    return lst.join(QLatin1Char(' '));
}

// Puts the store's settings back, whatever a test did to them.
struct Restore {
    ~Restore()
    {
        CxFrameStore::Instance().SetCacheBytes(qint64(64) << 20);
        CxFrameStore::Instance().SetSpill(QString(), 0);
    }
};

} // namespace

class TestFrameStore : public QObject {
    Q_OBJECT

private slots:
    void decodesEveryPictureInAnyOrder_data();
    void decodesEveryPictureInAnyOrder();
    void keepsWhatAPixmapWouldShow_data();
    void keepsWhatAPixmapWouldShow();
    void stillScreenCostsNothing();
    void spillsBeyondTheBudgetAndReadsBack();
    void failedSpillKeepsWhatIsStored_data();
    void failedSpillKeepsWhatIsStored();
    void readsWhileAnotherThreadStores();
    void storesSoonWhatStoreWouldStore();
    void failureStoringSoonKeepsThePictureAsGiven();
};

void TestFrameStore::decodesEveryPictureInAnyOrder_data()
{
    QTest::addColumn<QString>("strKind");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("nFrames");
    // Long enough for several keys; odd sizes leave partial tiles at the right and the bottom.
    QTest::newRow("screen") << QStringLiteral("screen") << QSize(333, 199) << 150;
    QTest::newRow("screen, one partial row of tiles")
        << QStringLiteral("screen") << QSize(515, 7) << 40;
    QTest::newRow("screen, narrower than a tile")
        << QStringLiteral("screen") << QSize(19, 90) << 40;
    QTest::newRow("noise") << QStringLiteral("noise") << QSize(61, 37) << 12;
    QTest::newRow("one pixel") << QStringLiteral("noise") << QSize(1, 1) << 6;
}

void TestFrameStore::decodesEveryPictureInAnyOrder()
{
    QFETCH(QString, strKind);
    QFETCH(QSize, size);
    QFETCH(int, nFrames);
    Restore restore;
    CxFrameStore& store = CxFrameStore::Instance();
    std::vector<QImage> vecImg;
    for (int i = 0; i < nFrames; ++i)
        vecImg.push_back(strKind == QLatin1String("screen") ? ScreenFrame(size, i)
                                                            : NoiseFrame(size, quint32(i / 2)));
    Recording rec = StoreAll(vecImg);

    // Every picture decoded from its stored form, then through a cache that holds only a few.
    store.SetCacheBytes(0);
    QCOMPARE(Mismatches(rec, Shuffled(nFrames, 1)), QString());
    store.SetCacheBytes(qint64(size.width()) * size.height() * 4 * 3);
    QCOMPARE(Mismatches(rec, Shuffled(nFrames, 2)), QString());
    std::vector<int> vecBackwards = Shuffled(nFrames, 0);
    std::sort(vecBackwards.rbegin(), vecBackwards.rend());
    QCOMPARE(Mismatches(rec, vecBackwards), QString());
    std::vector<int> vecForwards(vecBackwards.rbegin(), vecBackwards.rend());
    QCOMPARE(ReaderMismatches(rec, vecForwards), QString());
    QCOMPARE(ReaderMismatches(rec, vecBackwards), QString());
    QCOMPARE(ReaderMismatches(rec, Shuffled(nFrames, 6)), QString());

    // Frames deleted in the editor: the first (a key), every third, and a run in the middle.
    for (int i = 0; i < nFrames; ++i)
        if (i == 0 || i % 3 == 1 || (i > nFrames / 2 && i < nFrames / 2 + 5))
            rec.vecPic[size_t(i)].reset();
    store.SetCacheBytes(0);
    QCOMPARE(Mismatches(rec, Shuffled(nFrames, 3)), QString());
    QCOMPARE(ReaderMismatches(rec, vecForwards), QString());

    // Frames inserted after a survivor whose pictures before were released: a new picture (an
    // image from a file) and one that follows it, and one that follows a survivor.
    const int nSurvivor = nFrames - 1;
    rec.vecImg.push_back(NoiseFrame(size, 99));
    rec.vecPic.push_back(store.Store(rec.vecImg.back()));
    rec.vecImg.push_back(ScreenFrame(size, 7));
    rec.vecPic.push_back(store.Store(rec.vecImg.back(), rec.vecPic.back()));
    rec.vecImg.push_back(ScreenFrame(size, nFrames + 1));
    rec.vecPic.push_back(store.Store(rec.vecImg.back(), rec.vecPic[size_t(nSurvivor)]));
    QCOMPARE(Mismatches(rec, Shuffled(int(rec.vecPic.size()), 4)), QString());
    QCOMPARE(ReaderMismatches(rec, Shuffled(int(rec.vecPic.size()), 7)), QString());
}

void TestFrameStore::keepsWhatAPixmapWouldShow_data()
{
    QTest::addColumn<QImage>("img");
    QTest::addColumn<QImage>("imgBefore"); // of the same kind, a little different
    const QSize size(37, 23);
    auto make = [&](QImage::Format format, bool bAlpha, int nShift) {
        QImage img(size, QImage::Format_ARGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                img.setPixel(x, y,
                    qRgba(x * 7 + (y > 9 ? nShift : 0), y * 11, (x * y) & 0xff,
                        bAlpha ? (x * 13 + y * 5) & 0xff : 255));
        if (format == QImage::Format_Indexed8 || format == QImage::Format_Mono)
            return img.convertToFormat(format, Qt::ThresholdDither);
        return img.convertToFormat(format);
    };
    auto row = [&](const char* pName, QImage::Format format, bool bAlpha) {
        QTest::newRow(pName) << make(format, bAlpha, 0) << make(format, bAlpha, 40);
    };
    row("RGB32", QImage::Format_RGB32, false);
    row("ARGB32, every pixel opaque", QImage::Format_ARGB32, false);
    row("ARGB32 with alpha", QImage::Format_ARGB32, true);
    row("ARGB32 premultiplied with alpha", QImage::Format_ARGB32_Premultiplied, true);
    row("ARGB32 premultiplied, every pixel opaque", QImage::Format_ARGB32_Premultiplied, false);
    row("RGB888", QImage::Format_RGB888, false);
    row("Grayscale8", QImage::Format_Grayscale8, false);
    row("RGB16", QImage::Format_RGB16, false);
    row("RGBA8888 with alpha", QImage::Format_RGBA8888, true);
    row("RGBA8888, every pixel opaque", QImage::Format_RGBA8888, false);
    row("Indexed8", QImage::Format_Indexed8, false);
    row("Mono", QImage::Format_Mono, false);
    QImage imgIndexed = make(QImage::Format_Indexed8, false, 0);
    QImage imgIndexedBefore = make(QImage::Format_Indexed8, false, 40);
    imgIndexed.setColor(0, qRgba(10, 20, 30, 0)); // a transparent entry, as a GIF has
    imgIndexedBefore.setColor(0, qRgba(10, 20, 30, 0));
    QTest::newRow("Indexed8, a transparent colour") << imgIndexed << imgIndexedBefore;
    // The pad byte of RGB32 is kept as it is, as a pixmap keeps it.
    QImage imgPad = make(QImage::Format_RGB32, false, 0);
    reinterpret_cast<QRgb*>(imgPad.scanLine(3))[5] = 0x12345678u;
    QTest::newRow("RGB32, a pad byte not 0xff") << imgPad << make(QImage::Format_RGB32, false, 40);
    QImage imgHiDpi = make(QImage::Format_RGB32, false, 0);
    imgHiDpi.setDevicePixelRatio(2);
    QTest::newRow("RGB32 from a high-density screen")
        << imgHiDpi << make(QImage::Format_RGB32, false, 40);
}

void TestFrameStore::keepsWhatAPixmapWouldShow()
{
    QFETCH(QImage, img);
    QFETCH(QImage, imgBefore);
    Restore restore;
    CxFrameStore& store = CxFrameStore::Instance();
    store.SetCacheBytes(0);
    const QImage imgWant = QPixmap::fromImage(img).toImage();
    // Stored whole, and as a difference from a picture of the same kind.
    const CxPicture pKey = store.Store(img);
    const CxPicture pBefore = store.Store(imgBefore);
    const CxPicture pDelta = store.Store(img, pBefore);
    QVERIFY(SameBytes(pKey->Image(), imgWant));
    QVERIFY(SameBytes(pBefore->Image(), QPixmap::fromImage(imgBefore).toImage()));
    QVERIFY(SameBytes(pDelta->Image(), imgWant));
    QVERIFY(SameBytes(pDelta->Pixmap().toImage(), imgWant));
    QCOMPARE(pDelta->Size(), img.size());
    // A reader going from one kind of picture to another and back.
    CxPictureReader reader;
    QVERIFY(SameBytes(reader.Read(pBefore), QPixmap::fromImage(imgBefore).toImage()));
    QVERIFY(SameBytes(reader.Read(pDelta), imgWant));
    QVERIFY(SameBytes(reader.Read(pKey), imgWant));
    QVERIFY(reader.Read(CxPicture()).isNull());
}

void TestFrameStore::stillScreenCostsNothing()
{
    // What a recording of an unchanging screen and then of a small change costs in memory.
    CxFrameStore& store = CxFrameStore::Instance();
    const QImage img = ScreenFrame(QSize(640, 480), 0);
    std::vector<CxPicture> vecPic { store.Store(img) };
    const qint64 nFirst = store.MemoryBytes();
    for (int i = 0; i < 50; ++i)
        vecPic.push_back(store.Store(img.copy(), vecPic.back()));
    QCOMPARE(store.MemoryBytes(), nFirst);
    QImage imgTyped = img.copy();
    imgTyped.setPixel(300, 200, qRgb(255, 0, 0));
    vecPic.push_back(store.Store(imgTyped, vecPic.back()));
    QVERIFY2(store.MemoryBytes() - nFirst < 2000,
        qPrintable(QString::number(store.MemoryBytes() - nFirst)));
    QVERIFY(SameBytes(vecPic.back()->Image(), imgTyped));
    QVERIFY(SameBytes(vecPic[30]->Image(), img));
    // All 52 pictures take less than the pixels of one.
    QVERIFY(store.MemoryBytes() < img.sizeInBytes());
    vecPic.clear();
    QCOMPARE(store.MemoryBytes(), 0);
}

void TestFrameStore::spillsBeyondTheBudgetAndReadsBack()
{
    Restore restore;
    CxFrameStore& store = CxFrameStore::Instance();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QSize size(160, 120);
    std::vector<QImage> vecImg;
    for (int i = 0; i < 30; ++i)
        vecImg.push_back(i % 10 < 7 ? ScreenFrame(size, i) : NoiseFrame(size, quint32(i)));
    const qint64 nBudget = 20000;
    store.SetSpill(dir.path(), nBudget);
    Recording rec = StoreAll(vecImg);
    QVERIFY(store.SpilledBytes() > 0);
    QVERIFY2(store.MemoryBytes() <= nBudget, qPrintable(QString::number(store.MemoryBytes())));
    store.SetCacheBytes(0);
    QCOMPARE(Mismatches(rec, Shuffled(int(rec.vecPic.size()), 5)), QString());
    std::vector<int> vecForwards = Shuffled(int(rec.vecPic.size()), 0);
    std::sort(vecForwards.begin(), vecForwards.end());
    QCOMPARE(ReaderMismatches(rec, vecForwards), QString());
    // Nothing of it shows in the folder, and nothing is left once the pictures are released.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList());
    rec.vecPic.clear();
    QCOMPARE(store.SpilledBytes(), 0);
    QCOMPARE(store.MemoryBytes(), 0);
}

void TestFrameStore::failedSpillKeepsWhatIsStored_data()
{
    QTest::addColumn<bool>("bFolderGone");
    QTest::addColumn<QString>("strError");
    QTest::newRow("folder removed") << true << QString::fromLocal8Bit(std::strerror(ENOENT));
    // A file size limit fails a write as a full disk does.
    QTest::newRow("file size limit") << false << QString::fromLocal8Bit(std::strerror(EFBIG));
}

void TestFrameStore::failedSpillKeepsWhatIsStored()
{
    QFETCH(bool, bFolderGone);
    QFETCH(QString, strError);
    Restore restore;
    CxFrameStore& store = CxFrameStore::Instance();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QSize size(96, 64);
    // Some pictures in memory, some in the spill file.
    Recording rec = StoreAll({ ScreenFrame(size, 0), ScreenFrame(size, 1), NoiseFrame(size, 1) });
    const QString strFolder = bFolderGone ? dir.filePath(QStringLiteral("gone")) : dir.path();
    if (bFolderGone) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("gone")));
        QVERIFY(QDir(strFolder).removeRecursively());
    }
    store.SetSpill(dir.path(), 0);
    rec.vecImg.push_back(NoiseFrame(size, 2));
    rec.vecPic.push_back(store.Store(rec.vecImg.back(), rec.vecPic.back()));
    store.SetSpill(strFolder, 0);
    const qint64 nMemory = store.MemoryBytes();
    const qint64 nSpilled = store.SpilledBytes();
    QVERIFY(nSpilled > 0);

    rlimit limitWas {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &limitWas), 0);
    auto* fnSignalWas = std::signal(SIGXFSZ, SIG_IGN);
    if (!bFolderGone) {
        rlimit limit = limitWas;
        limit.rlim_cur = rlim_t(nSpilled + 100);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    QString strReason;
    try {
        store.Store(NoiseFrame(size, 3), rec.vecPic.back());
    } catch (const CxStoreFailed& failed) {
        strReason = failed.strReason;
    }
    setrlimit(RLIMIT_FSIZE, &limitWas);
    std::signal(SIGXFSZ, fnSignalWas);

    QVERIFY2(strReason.contains(strFolder) && strReason.contains(strError), qPrintable(strReason));
    QCOMPARE(store.MemoryBytes(), nMemory);
    QCOMPARE(store.SpilledBytes(), nSpilled);
    store.SetCacheBytes(0);
    QCOMPARE(Mismatches(rec, { 0, 1, 2, 3 }), QString());
    // Once there is room again, storing goes on where it stopped.
    store.SetSpill(dir.path(), 0);
    rec.vecImg.push_back(NoiseFrame(size, 3));
    rec.vecPic.push_back(store.Store(rec.vecImg.back(), rec.vecPic.back()));
    QCOMPARE(Mismatches(rec, { 4, 3, 2, 1, 0 }), QString());
}

void TestFrameStore::readsWhileAnotherThreadStores()
{
    // Readers (the canvas, the encoder's threads) decode pictures of a recording while the
    // capture stores more and releases others, through a cache that holds two pictures.
    Restore restore;
    CxFrameStore& store = CxFrameStore::Instance();
    const QSize size(200, 150);
    store.SetCacheBytes(qint64(size.width()) * size.height() * 4 * 2);
    std::vector<QImage> vecImg;
    for (int i = 0; i < 90; ++i)
        vecImg.push_back(ScreenFrame(size, i));
    const Recording rec = StoreAll(vecImg);

    std::atomic<int> nWrong { 0 };
    std::vector<std::thread> vecReaders;
    for (int t = 0; t < 4; ++t) {
        vecReaders.emplace_back([&, t] {
            const std::vector<int> vecOrder = Shuffled(int(rec.vecPic.size()), quint32(10 + t));
            for (int nPass = 0; nPass < 2; ++nPass)
                for (int i : vecOrder)
                    if (!SameBytes(rec.vecPic[size_t(i)]->Image(), rec.vecImg[size_t(i)]))
                        ++nWrong;
        });
    }
    std::vector<QImage> vecMore;
    std::vector<CxPicture> vecMorePic { rec.vecPic.back() };
    for (int i = 0; i < 120; ++i) {
        vecMore.push_back(i % 5 == 4 ? NoiseFrame(size, quint32(i)) : ScreenFrame(size, 90 + i));
        vecMorePic.push_back(store.Store(vecMore.back(), vecMorePic.back()));
        if (i % 7 == 6)
            vecMorePic[size_t(i - 5)].reset(); // deleted in the editor meanwhile
    }
    for (std::thread& t : vecReaders)
        t.join();
    QCOMPARE(nWrong.load(), 0);
    for (size_t i = 1; i < vecMorePic.size(); ++i)
        if (vecMorePic[i])
            QVERIFY2(
                SameBytes(vecMorePic[i]->Image(), vecMore[i - 1]), qPrintable(QString::number(i)));
}

void TestFrameStore::storesSoonWhatStoreWouldStore()
{
    // Pictures handed over as a capture hands them: each read back at once (the reader waits
    // for it), and all of them stored as Store would have stored them, to the byte.
    Restore restore;
    CxFrameStore& store = CxFrameStore::Instance();
    const QSize size(300, 200);
    std::vector<QImage> vecImg;
    for (int i = 0; i < 40; ++i)
        vecImg.push_back(i % 9 == 8 ? NoiseFrame(size, quint32(i)) : ScreenFrame(size, i));
    const qint64 nBefore = store.MemoryBytes();
    Recording rec = StoreAll(vecImg);
    const qint64 nStored = store.MemoryBytes() - nBefore;
    rec.vecPic.clear();

    Recording soon;
    QStringList lstWrong;
    for (size_t i = 0; i < vecImg.size(); ++i) {
        soon.vecPic.push_back(
            store.StoreSoon(vecImg[i], soon.vecPic.empty() ? CxPicture() : soon.vecPic.back()));
        soon.vecImg.push_back(vecImg[i]);
        if (i % 4 == 0 && !SameBytes(soon.vecPic.back()->Image(), vecImg[i]))
            lstWrong.append(QString::number(i));
    }
    QCOMPARE(lstWrong.join(QLatin1Char(' ')), QString());
    store.Flush();
    QCOMPARE(store.MemoryBytes() - nBefore, nStored);
    store.SetCacheBytes(0);
    QCOMPARE(Mismatches(soon, Shuffled(int(soon.vecPic.size()), 8)), QString());
    QCOMPARE(ReaderMismatches(soon, Shuffled(int(soon.vecPic.size()), 9)), QString());
    QVERIFY(store.StoreSoon(QImage()) == nullptr);
}

void TestFrameStore::failureStoringSoonKeepsThePictureAsGiven()
{
    // The store's thread cannot spill a picture (its folder is gone): that picture stays as it
    // was given, the next hand-over says why, and nothing else is harmed.
    Restore restore;
    CxFrameStore& store = CxFrameStore::Instance();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strGone = dir.filePath(QStringLiteral("gone"));
    const QSize size(96, 64);
    Recording rec;
    rec.vecImg = { ScreenFrame(size, 0), NoiseFrame(size, 1), ScreenFrame(size, 2) };
    rec.vecPic.push_back(store.StoreSoon(rec.vecImg[0]));
    store.Flush();
    store.SetSpill(strGone, 0);
    rec.vecPic.push_back(store.StoreSoon(rec.vecImg[1], rec.vecPic.back()));
    QVERIFY(SameBytes(rec.vecPic[1]->Image(), rec.vecImg[1])); // waits until it was tried
    QString strReason;
    try {
        store.StoreSoon(rec.vecImg[2], rec.vecPic.back());
    } catch (const CxStoreFailed& failed) {
        strReason = failed.strReason;
    }
    QVERIFY2(strReason.contains(strGone), qPrintable(strReason));
    // Told once: with room again the next picture is stored, against the one kept as given.
    store.SetSpill(QString(), 0);
    rec.vecPic.push_back(store.StoreSoon(rec.vecImg[2], rec.vecPic.back()));
    store.Flush();
    store.SetCacheBytes(0);
    QCOMPARE(Mismatches(rec, { 2, 1, 0 }), QString());
    QCOMPARE(ReaderMismatches(rec, { 0, 1, 2, 1 }), QString());
    QCOMPARE(store.SpilledBytes(), 0);
}

QTEST_MAIN(TestFrameStore)

#include "tst_framestore.moc"
