#include "recording/framestore.h"

#include <QCache>
#include <QFile>
#include <QtEndian>

#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A picture is kept in one of three forms, all compressed with LZ4 (on screen pictures faster
// both ways than zstd even at its fastest levels, which matters more here than the third it
// would save: a 1920x1080 grab has to be stored in a couple of milliseconds):
//
// - a key: all its pixels, three bytes each when every pad byte is 0xff (as in every grab);
// - a difference from its base, the picture stored before it: a mask of the 32x8-pixel tiles
//   that changed, and those tiles' pixels as they are now. Comparing and copying whole tiles
//   makes a still screen cost almost nothing, and raw tiles (rather than, say, the exclusive or
//   of old and new) compress better for text that scrolls and need nothing of the base beyond
//   the tiles they leave alone;
// - no change at all from its base: nothing but the reference.
//
// A difference holds its base, so a picture stays decodable whatever else is released. Decoding
// walks back to a key (or to a picture in the decoded cache) and applies the differences
// forward; a new key is made once the differences since the last one are many or large, so that
// decoding any picture costs at most a few times decoding a key.

namespace {

constexpr int knTileWidth = 32;
constexpr int knTileHeight = 8;
// Differences (that change something) allowed between a key and any picture based on it.
constexpr int knMaxDeltas = 64;
// A new key once the differences since the last one hold this many times its compressed bytes.
constexpr qint64 knMaxDeltaShare = 4;
constexpr qint64 knDefaultCacheBytes = qint64(64) << 20;
// LZ4's trade of size for speed. Measured on screen recordings and video at 1920x1080: at 2,
// differences grow by 1 to 2 % and compress about a third faster; at 4, keys grow by 2 to 8 %
// and compress 15 to 50 % faster, most on photographic content, where every frame of a video
// is a key.
constexpr int knDeltaAcceleration = 2;
constexpr int knKeyAcceleration = 4;

std::atomic<qint64> gnNextKey { 1 };
std::atomic<qint64> gnMemoryBytes { 0 };
std::atomic<qint64> gnSpilledBytes { 0 };

QString ErrorText(int nError) { return QString::fromLocal8Bit(std::strerror(nError)); }

// The file compressed pictures go to beyond the memory budget. Unlinked as soon as it is made,
// so that it goes with the process however that ends; pictures are appended, and the space of
// those released is given back to the file system.
class SpillFile {
public:
    // Throws CxStoreFailed when no file can be made in strFolder.
    explicit SpillFile(const QString& strFolder_)
        : strFolder(strFolder_)
    {
        QByteArray path = QFile::encodeName(strFolder + QStringLiteral("/frames-XXXXXX"));
        fd = mkostemp(path.data(), O_CLOEXEC); // mode 0600
        if (fd < 0)
            throw CxStoreFailed { QStringLiteral("cannot create a file in %1 for the frames: %2")
                                      .arg(strFolder, ErrorText(errno)) };
        unlink(path.constData());
    }
    ~SpillFile() { close(fd); }
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Appends n bytes and returns where they went. Throws CxStoreFailed when they cannot all be
    // written (full disk, a file size limit); the file is then as it was.
    qint64 Append(const char* p, qint64 n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        qint64 nDone = 0;
        while (nDone < n) {
            const ssize_t k = pwrite(fd, p + nDone, size_t(n - nDone), nEnd + nDone);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0) {
                const int nError = k < 0 ? errno : ENOSPC;
                if (ftruncate(fd, nEnd) != 0) {
                    // The tail stays allocated until the file goes; the next append reuses it.
                }
                throw CxStoreFailed { QStringLiteral("cannot write the frames to a file in %1: %2")
                                          .arg(strFolder, ErrorText(nError)) };
            }
            nDone += k;
        }
        const qint64 nOffset = nEnd;
        nEnd += n;
        nLive += n;
        return nOffset;
    }

    bool Read(qint64 nOffset, char* p, qint64 n) const
    {
        qint64 nDone = 0;
        while (nDone < n) {
            const ssize_t k = pread(fd, p + nDone, size_t(n - nDone), nOffset + nDone);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            nDone += k;
        }
        return true;
    }

    void Release(qint64 nOffset, qint64 n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        nLive -= n;
        if (nLive == 0) {
            // Nothing left: start again from the beginning.
            if (ftruncate(fd, 0) == 0)
                nEnd = 0;
        } else {
            fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, nOffset, n);
        }
    }

private:
    const QString strFolder;
    int fd = -1;
    std::mutex mutex;
    qint64 nEnd = 0; // where the next picture goes
    qint64 nLive = 0; // bytes of pictures not released
};

// Compressed bytes, in memory or in the spill file; counted in the store's figures for as long as
// they exist.
class Blob {
public:
    Blob() = default;
    // n bytes at p compressed; the higher nAcceleration, the faster and the larger. Compressed
    // straight into memory of the largest size it can take, which is then cut to what it took:
    // no copy, and only the pages written are ever touched.
    static Blob Compressed(const char* p, qint64 n, int nAcceleration)
    {
        if (n > LZ4_MAX_INPUT_SIZE)
            throw std::bad_alloc();
        const int nBound = LZ4_compressBound(int(n));
        Blob blob;
        blob.pBytes.reset(static_cast<char*>(std::malloc(size_t(nBound))));
        if (!blob.pBytes)
            throw std::bad_alloc();
        const int nPacked = LZ4_compress_fast(p, blob.pBytes.get(), int(n), nBound, nAcceleration);
        if (nPacked <= 0)
            throw std::bad_alloc();
        if (void* pShrunk = std::realloc(blob.pBytes.get(), size_t(nPacked))) {
            blob.pBytes.release();
            blob.pBytes.reset(static_cast<char*>(pShrunk));
        }
        blob.nSize = nPacked;
        gnMemoryBytes += nPacked;
        return blob;
    }
    ~Blob()
    {
        if (pBytes)
            gnMemoryBytes -= nSize;
        if (pFile) {
            pFile->Release(nOffset, nSize);
            gnSpilledBytes -= nSize;
        }
    }
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    Blob(Blob&& other) noexcept { *this = std::move(other); }
    Blob& operator=(Blob&& other) noexcept
    {
        std::swap(pBytes, other.pBytes);
        std::swap(pFile, other.pFile);
        std::swap(nOffset, other.nOffset);
        std::swap(nSize, other.nSize);
        return *this;
    }

    qint64 Size() const { return nSize; }

    // Moves the bytes from memory to the file; throws CxStoreFailed (and stays in memory) when
    // they cannot be written.
    void SpillTo(const std::shared_ptr<SpillFile>& pTo)
    {
        nOffset = pTo->Append(pBytes.get(), nSize);
        pFile = pTo;
        pBytes.reset();
        gnMemoryBytes -= nSize;
        gnSpilledBytes += nSize;
    }

    // The bytes: in memory, or read back into vecRead. Null when the file cannot be read.
    const char* Bytes(std::vector<char>& vecRead) const
    {
        if (pBytes)
            return pBytes.get();
        vecRead.resize(size_t(nSize));
        return pFile && pFile->Read(nOffset, vecRead.data(), nSize) ? vecRead.data() : nullptr;
    }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> pBytes;
    std::shared_ptr<SpillFile> pFile;
    qint64 nOffset = 0;
    qint64 nSize = 0;
};

// Everything the store shares between threads. Never destroyed: pictures released by static
// destructors at exit still find it.
// A picture handed to StoreSoon, to be compressed.
struct HandedOver {
    CxPicture pPicture;
    QImage imgStored;
    CxPicture pPrevious;
};

// Pictures StoreSoon lets wait for the store's thread: the capture only waits when that thread
// falls this far behind (on a machine busy with other work), and the waiting pictures hold
// their pixels until then.
constexpr size_t knMaxHandedOver = 4;
// How long the store's thread waits for more before it ends.
constexpr int knLingerMs = 2000;

struct State {
    std::mutex mutex;
    // The store's thread's work, and whether it runs; a picture stored tells cvStored.
    std::deque<HandedOver> handedOver;
    int nUnstored = 0; // handed over, not yet stored
    bool bCompressing = false;
    std::condition_variable cvHandedOver;
    std::condition_variable cvStored;
    std::exception_ptr pFailure; // what the store's thread met, for StoreSoon to throw
    QCache<qint64, QImage> cache { knDefaultCacheBytes };
    // The picture stored last, as given: the base the next one is compared with.
    qint64 nLastKey = 0;
    QImage imgLast;
    QString strSpillFolder;
    qint64 nMemoryBudget = 0;
    std::shared_ptr<SpillFile> pSpill; // made when the first picture goes to it
};

State& TheState()
{
    static State& state = *new State;
    return state;
}

int TileColumns(int nWidth) { return (nWidth + knTileWidth - 1) / knTileWidth; }
int TileRows(int nHeight) { return (nHeight + knTileHeight - 1) / knTileHeight; }

bool HasAlphaPixels(const QImage& img)
{
    for (int y = 0; y < img.height(); ++y) {
        const auto* pLine = reinterpret_cast<const quint32*>(img.constScanLine(y));
        quint32 nAnd = 0xff000000u;
        for (int x = 0; x < img.width(); ++x)
            nAnd &= pLine[x];
        if (nAnd != 0xff000000u)
            return true;
    }
    return false;
}

// What QPixmap::fromImage(img).toImage() gives, made without a pixmap (which not every platform
// makes outside the GUI thread): opaque pictures in Format_RGB32, others premultiplied; an
// image with an alpha channel whose pixels are all opaque counts as opaque, and ARGB32 ones
// are then taken as they are, alpha bytes included.
QImage StoredForm(const QImage& img)
{
    QImage out;
    switch (img.format()) {
    case QImage::Format_RGB32:
        out = img;
        break;
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        if (HasAlphaPixels(img)) {
            out = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        } else {
            out = img;
            if (!out.reinterpretAsFormat(QImage::Format_RGB32))
                out = QImage();
        }
        break;
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
    case QImage::Format_Indexed8:
    case QImage::Format_Alpha8:
        // Their alpha is the colour table's (or all there is), not looked up pixel by pixel.
        out = img.convertToFormat(
            img.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
        break;
    default:
        if (!img.hasAlphaChannel()) {
            out = img.convertToFormat(QImage::Format_RGB32);
        } else {
            out = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            if (!out.isNull() && !HasAlphaPixels(out))
                out = img.convertToFormat(QImage::Format_RGB32);
        }
        break;
    }
    if (out.isNull())
        throw std::bad_alloc();
    return out;
}

// LZ4 takes sizes as int; no screen, and no GIF Qt decodes, comes near the limit.
void CheckSize(qint64 nBytes)
{
    if (nBytes > LZ4_MAX_INPUT_SIZE)
        throw std::bad_alloc();
}

} // namespace

struct CxStoredPicture::Data {
    // A picture handed to StoreSoon that could not be compressed, kept as it was given (in the
    // stored form): no blob, no base, and never the base of another.
    QImage imgPlain;
    bool bAlpha = false;
    bool bPacked = false; // three bytes a pixel in the blob, the pad byte 0xff left out
    qreal fDevicePixelRatio = 1;
    CxPicture pBase; // null for a key
    qint64 nRawBytes = 0; // decompressed size of the blob; 0 when nothing changed from pBase
    Blob blob;
    // Since the key this picture is based on: differences that change something, their bytes,
    // and the key's own.
    int nDeltas = 0;
    qint64 nDeltaBytes = 0;
    qint64 nKeyBytes = 0;

    bool Unchanged() const { return pBase && nRawBytes == 0; }

    // The picture whose pixels p shows: p itself, or the base of one that changed nothing
    // (which is never unchanged itself: see Store).
    static const CxStoredPicture* Shown(const CxStoredPicture* p)
    {
        return p->pData->Unchanged() ? p->pData->pBase.get() : p;
    }

    // Under the state's lock: walks back from picture p through the differences it is decoded
    // from, collecting them in vecDeltas (the last one first), to the picture of key nStopKey,
    // to a picture decoded already (its image in imgKept), or to a key; returns where it stopped.
    static const CxStoredPicture* BackToDecodedLocked(State& state, const CxStoredPicture* p,
        qint64 nStopKey, std::vector<const Data*>& vecDeltas, QImage& imgKept);

    // Decompresses the blob into exactly nRawBytes at pTo; false when it cannot be read back
    // (vecRead takes a spilled blob's bytes).
    bool Decompress(char* pTo, std::vector<char>& vecRead) const
    {
        const char* p = blob.Bytes(vecRead);
        return p != nullptr
            && LZ4_decompress_safe(p, pTo, int(blob.Size()), int(nRawBytes)) == nRawBytes;
    }
};

namespace {

// Under the state's lock: a decoded picture kept for key nKey, or a null image.
QImage KeptLocked(State& state, qint64 nKey)
{
    if (nKey == state.nLastKey)
        return state.imgLast;
    if (const QImage* p = state.cache.object(nKey))
        return *p;
    return QImage();
}

void KeepLocked(State& state, qint64 nKey, const QImage& img)
{
    try {
        state.cache.insert(nKey, new QImage(img), img.sizeInBytes());
    } catch (const std::bad_alloc&) {
        // Not kept: the next reader decodes again.
    }
}

// Marks in pMask the tiles where img differs from base (same size and format); returns how many.
int MarkChanged(const QImage& img, const QImage& base, quint8* pMask)
{
    const int nWidth = img.width();
    const int nColumns = TileColumns(nWidth);
    std::memset(pMask, 0, size_t(nColumns) * size_t(TileRows(img.height())));
    int nChanged = 0;
    for (int y = 0; y < img.height(); ++y) {
        const auto* pNew = reinterpret_cast<const quint32*>(img.constScanLine(y));
        const auto* pOld = reinterpret_cast<const quint32*>(base.constScanLine(y));
        // Most lines of a screen stay as they were: one comparison clears a whole line.
        if (std::memcmp(pNew, pOld, size_t(nWidth) * 4) == 0)
            continue;
        quint8* pRow = pMask + size_t(y / knTileHeight) * size_t(nColumns);
        for (int c = 0; c < nColumns; ++c) {
            if (pRow[c] != 0)
                continue;
            const int x = c * knTileWidth;
            const int n = std::min(knTileWidth, nWidth - x);
            if (std::memcmp(pNew + x, pOld + x, size_t(n) * 4) != 0) {
                pRow[c] = 1;
                ++nChanged;
            }
        }
    }
    return nChanged;
}

// Calls fn(x, y, n) for each line of each run of marked tiles, in the order a difference holds
// them: line by line, the runs of a line left to right, n pixels from (x, y). Kept in the
// order of the image's lines, neighbouring changed tiles make one run for the compressor.
template <typename Fn> void ForMarkedTiles(const QSize& size, const quint8* pMask, Fn fn)
{
    const int nColumns = TileColumns(size.width());
    for (int y = 0; y < size.height(); ++y) {
        const quint8* pRow = pMask + size_t(y / knTileHeight) * size_t(nColumns);
        for (int c = 0; c < nColumns; ++c) {
            if (pRow[c] == 0)
                continue;
            const int x = c * knTileWidth;
            while (c + 1 < nColumns && pRow[c + 1] != 0)
                ++c;
            fn(x, y, std::min((c + 1) * knTileWidth, size.width()) - x);
        }
    }
}

// Copies n pixels to pTo and returns the end: three bytes a pixel when b3 (the pad byte of an
// opaque pixel left out, which spares the compressor a quarter of its work), else four. The pad
// bytes are ANDed into nPad, so that the caller sees whether leaving them out loses anything.
char* PutPixels(const quint32* pFrom, int n, bool b3, char* pTo, quint32& nPad)
{
    if (!b3) {
        std::memcpy(pTo, pFrom, size_t(n) * 4);
        return pTo + size_t(n) * 4;
    }
    int i = 0;
    for (; i + 4 <= n; i += 4) { // four pixels in three words
        const quint32 a = pFrom[i], b = pFrom[i + 1], c = pFrom[i + 2], d = pFrom[i + 3];
        nPad &= a & b & c & d;
        qToLittleEndian<quint32>((a & 0xffffffu) | b << 24, pTo);
        qToLittleEndian<quint32>((b >> 8 & 0xffffu) | c << 16, pTo + 4);
        qToLittleEndian<quint32>((c >> 16 & 0xffu) | d << 8, pTo + 8);
        pTo += 12;
    }
    for (; i < n; ++i) {
        const quint32 v = pFrom[i];
        nPad &= v;
        pTo[0] = char(v);
        pTo[1] = char(v >> 8);
        pTo[2] = char(v >> 16);
        pTo += 3;
    }
    return pTo;
}

// The inverse of PutPixels; returns the end of what it read. Safe in place when pTo starts n
// bytes before pFrom (each pixel is read before its four bytes are written).
const char* GetPixels(const char* pFrom, int n, bool b3, quint32* pTo)
{
    if (!b3) {
        std::memcpy(pTo, pFrom, size_t(n) * 4);
        return pFrom + size_t(n) * 4;
    }
    const auto* p = reinterpret_cast<const quint8*>(pFrom);
    int i = 0;
    for (; i + 4 <= n; i += 4) { // all three words read before the four pixels are written
        const quint32 w0 = qFromLittleEndian<quint32>(p);
        const quint32 w1 = qFromLittleEndian<quint32>(p + 4);
        const quint32 w2 = qFromLittleEndian<quint32>(p + 8);
        pTo[i] = 0xff000000u | (w0 & 0xffffffu);
        pTo[i + 1] = 0xff000000u | w0 >> 24 | (w1 & 0xffffu) << 8;
        pTo[i + 2] = 0xff000000u | w1 >> 16 | (w2 & 0xffu) << 16;
        pTo[i + 3] = 0xff000000u | w2 >> 8;
        p += 12;
    }
    for (; i < n; ++i) {
        pTo[i] = 0xff000000u | quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16;
        p += 3;
    }
    return reinterpret_cast<const char*>(p);
}

// Whether the pad bytes ANDed into nPad were all 0xff.
bool PadsOpaque(quint32 nPad) { return (nPad >> 24) == 0xffu; }

// The compressed difference of img from base, or an empty blob when the two are the same; sets
// *pbKey instead when so much changed that a key serves better.
Blob CompressDelta(const QImage& img, const QImage& base, qint64* pnRawBytes, bool* pbKey)
{
    const size_t nTiles = size_t(TileColumns(img.width())) * size_t(TileRows(img.height()));
    thread_local std::vector<char> vecStage;
    if (vecStage.size() < nTiles)
        vecStage.resize(nTiles);
    const int nChanged = MarkChanged(img, base, reinterpret_cast<quint8*>(vecStage.data()));
    *pbKey = size_t(nChanged) * 4 >= nTiles * 3;
    *pnRawBytes = 0;
    if (nChanged == 0 || *pbKey)
        return Blob();
    size_t nPixels = 0;
    ForMarkedTiles(img.size(), reinterpret_cast<const quint8*>(vecStage.data()),
        [&](int, int, int n) { nPixels += size_t(n); });
    // Four bytes a pixel: leaving the pad byte out costs more here than the compressor saves.
    const size_t nRaw = nTiles + nPixels * 4;
    CheckSize(qint64(nRaw));
    if (vecStage.size() < nRaw)
        vecStage.resize(nRaw);
    char* pTo = vecStage.data() + nTiles;
    quint32 nPad = ~0u;
    ForMarkedTiles(
        img.size(), reinterpret_cast<const quint8*>(vecStage.data()), [&](int x, int y, int n) {
            pTo = PutPixels(
                reinterpret_cast<const quint32*>(img.constScanLine(y)) + x, n, false, pTo, nPad);
        });
    *pnRawBytes = qint64(nRaw);
    return Blob::Compressed(vecStage.data(), qint64(nRaw), knDeltaAcceleration);
}

Blob CompressKey(const QImage& img, bool bAlpha, qint64* pnRawBytes, bool* pbPacked)
{
    const size_t nPixels = size_t(img.width()) * size_t(img.height());
    thread_local std::vector<char> vecStage;
    for (bool b3 : { !bAlpha, false }) {
        *pnRawBytes = qint64(nPixels) * (b3 ? 3 : 4);
        *pbPacked = b3;
        CheckSize(*pnRawBytes);
        if (!b3 && img.bytesPerLine() == qsizetype(img.width()) * 4)
            return Blob::Compressed(
                reinterpret_cast<const char*>(img.constBits()), *pnRawBytes, knKeyAcceleration);
        if (vecStage.size() < size_t(*pnRawBytes))
            vecStage.resize(size_t(*pnRawBytes));
        char* pTo = vecStage.data();
        quint32 nPad = ~0u;
        for (int y = 0; y < img.height(); ++y)
            pTo = PutPixels(
                reinterpret_cast<const quint32*>(img.constScanLine(y)), img.width(), b3, pTo, nPad);
        if (!b3 || PadsOpaque(nPad))
            return Blob::Compressed(vecStage.data(), *pnRawBytes, knKeyAcceleration);
    }
    return Blob(); // not reached: the second round always returns
}

} // namespace

const CxStoredPicture* CxStoredPicture::Data::BackToDecodedLocked(State& state,
    const CxStoredPicture* p, qint64 nStopKey, std::vector<const Data*>& vecDeltas, QImage& imgKept)
{
    for (;;) {
        if (p->nKey == nStopKey)
            return p;
        imgKept = KeptLocked(state, p->nKey);
        if (!imgKept.isNull() || !p->pData->pBase)
            return p;
        vecDeltas.push_back(p->pData.get());
        p = Shown(p->pData->pBase.get());
    }
}

namespace {

// Decodes key p into img, reusing img's memory when it is the right size and format and nobody
// else holds it; false when memory is missing or the key cannot be read back.
bool DecodeKey(
    const CxStoredPicture::Data& data, QSize size, QImage& img, std::vector<char>& vecRead)
{
    const QImage::Format format
        = data.bAlpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    if (img.size() != size || img.format() != format || !img.isDetached())
        img = QImage(size, format);
    if (img.isNull())
        return false;
    if (!data.imgPlain.isNull()) {
        // Lines as long as the picture's: the one given may have padded its own.
        const size_t nLine = size_t(size.width()) * 4;
        for (int y = 0; y < size.height(); ++y)
            std::memcpy(img.scanLine(y), data.imgPlain.constScanLine(y), nLine);
        return true;
    }
    // Three bytes a pixel go to the last three quarters of the image, then are spread out in
    // place.
    const qint64 nPixels = qint64(size.width()) * size.height();
    auto* pPixels = reinterpret_cast<quint32*>(img.bits());
    char* pTo = reinterpret_cast<char*>(pPixels) + (data.bPacked ? nPixels : 0);
    if (!data.Decompress(pTo, vecRead))
        return false;
    if (data.bPacked)
        GetPixels(pTo, int(nPixels), true, pPixels);
    return true;
}

// Applies the differences in vecDeltas, the last first, to img, which shows the base of the
// last; false when memory is missing or one cannot be read back.
bool ApplyDeltas(const std::vector<const CxStoredPicture::Data*>& vecDeltas, QImage& img,
    std::vector<char>& vecRaw)
{
    if (vecDeltas.empty())
        return true;
    if (img.bits() == nullptr) // a copy of its own to change
        return false;
    const QSize size = img.size();
    const size_t nTiles = size_t(TileColumns(size.width())) * size_t(TileRows(size.height()));
    std::vector<char> vecRead;
    for (auto it = vecDeltas.rbegin(); it != vecDeltas.rend(); ++it) {
        const CxStoredPicture::Data& data = **it;
        if (vecRaw.size() < size_t(data.nRawBytes))
            vecRaw.resize(size_t(data.nRawBytes));
        if (!data.Decompress(vecRaw.data(), vecRead))
            return false;
        const char* pFrom = vecRaw.data() + nTiles;
        ForMarkedTiles(
            size, reinterpret_cast<const quint8*>(vecRaw.data()), [&](int x, int y, int n) {
                pFrom = GetPixels(
                    pFrom, n, data.bPacked, reinterpret_cast<quint32*>(img.scanLine(y)) + x);
            });
    }
    return true;
}

} // namespace

CxStoredPicture::CxStoredPicture(QSize size_, qint64 nKey_, std::unique_ptr<Data> pData_)
    : size(size_)
    , nKey(nKey_)
    , pData(std::move(pData_))
{
}

CxStoredPicture::~CxStoredPicture()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.cache.remove(nKey);
    if (state.nLastKey == nKey) {
        state.nLastKey = 0;
        state.imgLast = QImage();
    }
    // pData (and with it this picture's hold on its base) goes after the lock is released.
}

void CxStoredPicture::WaitStored() const
{
    if (!bPending.load(std::memory_order_acquire))
        return;
    State& state = TheState();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.cvStored.wait(lock, [this] { return !bPending.load(std::memory_order_acquire); });
}

QImage CxStoredPicture::Image() const
{
    WaitStored();
    State& state = TheState();
    const CxStoredPicture* pShown = Data::Shown(this);
    try {
        // Back from the picture shown to something decoded already, or to its key.
        std::vector<const Data*> vecDeltas;
        const CxStoredPicture* p = pShown;
        QImage img;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            // Keys start at 1: 0 stops at no picture.
            p = Data::BackToDecodedLocked(state, p, 0, vecDeltas, img);
        }
        std::vector<char> vecRaw;
        const bool bKeyDecoded = img.isNull();
        if (bKeyDecoded && !DecodeKey(*p->pData, p->size, img, vecRaw))
            return QImage();
        const QImage imgFrom = img;
        if (!ApplyDeltas(vecDeltas, img, vecRaw))
            return QImage();
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            // The key stays for the pictures after this one, which are decoded from it too.
            if (bKeyDecoded)
                KeepLocked(state, p->nKey, imgFrom);
            if (!vecDeltas.empty())
                KeepLocked(state, pShown->nKey, img);
        }
        img.setDevicePixelRatio(pData->fDevicePixelRatio);
        return img;
    } catch (const std::bad_alloc&) {
        return QImage();
    }
}

QPixmap CxStoredPicture::Pixmap() const
{
    // Already in a pixmap's format: looked at again, an opaque premultiplied picture (from an
    // indexed image whose colour table claims alpha) would become RGB32.
    return QPixmap::fromImage(Image(), Qt::NoFormatConversion);
}

CxFrameStore& CxFrameStore::Instance()
{
    static CxFrameStore store;
    return store;
}

std::unique_ptr<CxStoredPicture::Data> CxFrameStore::Compress(
    const QImage& imgStored, qreal fDevicePixelRatio, const CxPicture& pPrevious)
{
    auto pData = std::make_unique<CxStoredPicture::Data>();
    pData->bAlpha = imgStored.format() == QImage::Format_ARGB32_Premultiplied;
    pData->fDevicePixelRatio = fDevicePixelRatio;

    State& state = TheState();
    // The base: the picture before, unless it differs in kind or enough differences have piled
    // up since its key.
    CxPicture pBase = pPrevious;
    if (pBase)
        pBase->WaitStored();
    if (pBase && pBase->pData->Unchanged())
        pBase = pBase->pData->pBase;
    QImage imgBase;
    if (pBase && pBase->size == imgStored.size() && pBase->pData->bAlpha == pData->bAlpha
        && pBase->pData->imgPlain.isNull() && pBase->pData->nDeltas < knMaxDeltas
        && pBase->pData->nDeltaBytes < knMaxDeltaShare * pBase->pData->nKeyBytes) {
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.nLastKey == pBase->nKey)
                imgBase = state.imgLast;
        }
        if (imgBase.isNull())
            imgBase = pBase->Image();
    }
    bool bKey = imgBase.isNull();
    if (!bKey) {
        pData->blob = CompressDelta(imgStored, imgBase, &pData->nRawBytes, &bKey);
        if (!bKey) {
            const CxStoredPicture::Data& base = *pBase->pData;
            pData->pBase = pBase;
            pData->nDeltas = base.nDeltas + (pData->nRawBytes > 0 ? 1 : 0);
            pData->nDeltaBytes = base.nDeltaBytes + pData->blob.Size();
            pData->nKeyBytes = base.nKeyBytes;
        }
    }
    if (bKey) {
        pData->blob = CompressKey(imgStored, pData->bAlpha, &pData->nRawBytes, &pData->bPacked);
        pData->nKeyBytes = pData->blob.Size();
    }

    std::shared_ptr<SpillFile> pSpill;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.strSpillFolder.isEmpty() && pData->blob.Size() > 0
            && gnMemoryBytes > state.nMemoryBudget) {
            if (!state.pSpill)
                state.pSpill = std::make_shared<SpillFile>(state.strSpillFolder);
            pSpill = state.pSpill;
        }
    }
    if (pSpill)
        pData->blob.SpillTo(pSpill);
    return pData;
}

void CxFrameStore::SetLast(const CxStoredPicture& picture, const QImage& imgStored)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.nLastKey = CxStoredPicture::Data::Shown(&picture)->nKey;
    state.imgLast = imgStored;
}

CxPicture CxFrameStore::Store(const QImage& img, const CxPicture& pPrevious)
{
    if (img.isNull())
        return {};
    const QImage imgStored = StoredForm(img);
    CxPicture pPicture(new CxStoredPicture(
        imgStored.size(), gnNextKey++, Compress(imgStored, img.devicePixelRatio(), pPrevious)));
    SetLast(*pPicture, imgStored);
    return pPicture;
}

CxPicture CxFrameStore::StoreSoon(const QImage& img, const CxPicture& pPrevious)
{
    if (img.isNull())
        return {};
    State& state = TheState();
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        if (state.pFailure) {
            const std::exception_ptr pFailure = state.pFailure;
            state.pFailure = nullptr;
            lock.unlock();
            std::rethrow_exception(pFailure);
        }
        state.cvStored.wait(lock, [&] { return state.handedOver.size() < knMaxHandedOver; });
    }
    const QImage imgStored = StoredForm(img);
    auto pData = std::make_unique<CxStoredPicture::Data>();
    pData->bAlpha = imgStored.format() == QImage::Format_ARGB32_Premultiplied;
    pData->fDevicePixelRatio = img.devicePixelRatio();
    // What the picture is until it is compressed, should it never be.
    pData->imgPlain = imgStored;
    auto* pNew = new CxStoredPicture(imgStored.size(), gnNextKey++, std::move(pData));
    pNew->bPending.store(true, std::memory_order_relaxed);
    CxPicture pPicture(pNew);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.handedOver.push_back({ pPicture, imgStored, pPrevious });
        ++state.nUnstored;
        if (!state.bCompressing) {
            try {
                std::thread(&CxFrameStore::CompressHandedOver).detach();
                state.bCompressing = true;
            } catch (const std::system_error&) {
                // No thread to be had: stored here instead, below.
            }
        }
        if (state.bCompressing) {
            state.cvHandedOver.notify_one();
            return pPicture;
        }
        state.handedOver.pop_back();
        --state.nUnstored;
    }
    // Stored as Store would, the picture already made.
    auto pStored = Compress(imgStored, img.devicePixelRatio(), pPrevious);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const_cast<CxStoredPicture&>(*pPicture).pData = std::move(pStored);
        pPicture->bPending.store(false, std::memory_order_release);
    }
    SetLast(*pPicture, imgStored);
    return pPicture;
}

void CxFrameStore::CompressHandedOver()
{
    State& state = TheState();
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        if (!state.cvHandedOver.wait_for(lock, std::chrono::milliseconds(knLingerMs),
                [&] { return !state.handedOver.empty(); })) {
            state.bCompressing = false;
            return;
        }
        // Released with the lock not held: a picture that goes takes the lock.
        HandedOver job = std::move(state.handedOver.front());
        state.handedOver.pop_front();
        lock.unlock();
        std::unique_ptr<CxStoredPicture::Data> pData;
        std::exception_ptr pFailure;
        try {
            pData = Compress(job.imgStored, job.pPicture->pData->fDevicePixelRatio, job.pPrevious);
        } catch (const std::bad_alloc&) {
            pFailure = std::current_exception();
        } catch (const CxStoreFailed&) {
            pFailure = std::current_exception();
        }
        // Written while nobody reads it: readers wait until bPending is cleared.
        CxStoredPicture& picture = const_cast<CxStoredPicture&>(*job.pPicture);
        const bool bStored = pData != nullptr;
        if (bStored)
            std::swap(picture.pData, pData); // pData now holds the plain form, let go below
        if (bStored)
            SetLast(picture, job.imgStored);
        lock.lock();
        if (!bStored && !state.pFailure)
            state.pFailure = pFailure;
        picture.bPending.store(false, std::memory_order_release);
        --state.nUnstored;
        state.cvStored.notify_all();
        lock.unlock();
        pData.reset();
        job = HandedOver();
        lock.lock();
    }
}

void CxFrameStore::Flush()
{
    State& state = TheState();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.cvStored.wait(lock, [&] { return state.nUnstored == 0; });
    state.pFailure = nullptr;
}

void CxFrameStore::SetSpill(const QString& strFolder, qint64 nMemoryBytes)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (strFolder != state.strSpillFolder)
        state.pSpill.reset(); // pictures in the old file keep it until they go
    state.strSpillFolder = strFolder;
    state.nMemoryBudget = nMemoryBytes;
}

qint64 CxFrameStore::MemoryBytes() const { return gnMemoryBytes; }

qint64 CxFrameStore::SpilledBytes() const { return gnSpilledBytes; }

void CxFrameStore::SetCacheBytes(qint64 nBytes)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.cache.setMaxCost(nBytes);
}

void CxFrameStore::DropDecoded()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.cache.clear();
}

QImage CxPictureReader::Read(const CxPicture& pPicture)
{
    if (!pPicture)
        return QImage();
    using Data = CxStoredPicture::Data;
    pPicture->WaitStored();
    const CxStoredPicture* pShown = Data::Shown(pPicture.get());
    State& state = TheState();
    try {
        // Back from the picture shown to the one this reader holds, to one decoded already, or
        // to its key.
        std::vector<const Data*> vecDeltas;
        const CxStoredPicture* p = pShown;
        QImage imgKept;
        if (nKey != p->nKey) {
            std::lock_guard<std::mutex> lock(state.mutex);
            p = Data::BackToDecodedLocked(state, p, nKey, vecDeltas, imgKept);
        }
        if (p->nKey != nKey) {
            nKey = 0;
            if (!imgKept.isNull()) {
                if (img.size() != imgKept.size() || img.format() != imgKept.format()
                    || !img.isDetached())
                    img = QImage(imgKept.size(), imgKept.format());
                if (img.isNull())
                    return QImage();
                // Line by line: the picture stored last is kept as it was given, lines padded
                // as its maker padded them.
                const size_t nLine = size_t(img.width()) * 4;
                for (int y = 0; y < img.height(); ++y)
                    std::memcpy(img.scanLine(y), imgKept.constScanLine(y), nLine);
            } else if (!DecodeKey(*p->pData, p->size, img, vecRaw)) {
                img = QImage();
                return QImage();
            }
            nKey = p->nKey;
        }
        // Changed in place: should the last reader's copy still be held, this detaches from it.
        nKey = 0;
        if (!ApplyDeltas(vecDeltas, img, vecRaw)) {
            img = QImage();
            return QImage();
        }
        nKey = pShown->nKey;
        img.setDevicePixelRatio(pPicture->pData->fDevicePixelRatio);
        return img;
    } catch (const std::bad_alloc&) {
        Clear();
        return QImage();
    }
}

void CxPictureReader::Clear()
{
    img = QImage();
    nKey = 0;
    std::vector<char>().swap(vecRaw);
}
