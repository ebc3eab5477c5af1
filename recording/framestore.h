#pragma once

#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

// The pictures of frames, kept compressed from the moment they are stored and made again on
// demand. A recording of a full screen is gigabytes as plain pixels but changes little from one
// frame to the next; kept compressed, the same frames take a small fraction of that.
//
// A stored picture never changes: an edit stores a new one. So a picture is shared, never copied,
// between the frames and the editor's undo states that show it, and any thread may read it.

class CxFrameStore;

class CxStoredPicture {
public:
    ~CxStoredPicture();
    CxStoredPicture(const CxStoredPicture&) = delete;
    CxStoredPicture& operator=(const CxStoredPicture&) = delete;

    QSize Size() const { return size; }
    int Width() const { return size.width(); }
    int Height() const { return size.height(); }

    // Identifies this picture for as long as it exists: two frames showing the same key show the
    // same pixels (a thumbnail made for one serves the other).
    qint64 Key() const { return nKey; }

    // The picture as a QPixmap made from it would give it back: Format_RGB32 when it is opaque,
    // Format_ARGB32_Premultiplied when it has an alpha channel. A null image only when the memory
    // for it is not there (or the spilled copy cannot be read back). Safe from any thread.
    QImage Image() const;

    // The same as a pixmap, for painting.
    QPixmap Pixmap() const;

    struct Data; // how the store keeps it, known to the store alone

private:
    friend class CxFrameStore;
    friend class CxPictureReader;
    CxStoredPicture(QSize size, qint64 nKey, std::unique_ptr<Data> pData);

    // Returns once the picture is stored: one handed to StoreSoon may still be on its way.
    void WaitStored() const;

    QSize size;
    qint64 nKey = 0;
    std::unique_ptr<Data> pData; // written once, before bPending is cleared
    mutable std::atomic<bool> bPending { false };
};

// What a frame holds of its picture: shared with every other holder of the same picture.
using CxPicture = std::shared_ptr<const CxStoredPicture>;

// Reads pictures one after another into memory of its own: a pass over frames in order (an
// encoding) decodes each from the one read before, a few tiles, rather than from its key, and
// takes no memory from the system for each picture, which threads on every core would otherwise
// fault in and give back frame after frame. One reader per thread.
class CxPictureReader {
public:
    // What p->Image() gives (a null image for a null picture). It shares the reader's memory: a
    // copy kept past the next Read stays as it was, and the reader then takes memory of its own.
    QImage Read(const CxPicture& p);

    // Lets the memory go.
    void Clear();

private:
    QImage img; // the picture of key nKey, when nKey is not 0
    qint64 nKey = 0;
    std::vector<char> vecRaw; // a difference decompressed, or a spilled picture read back
};

// The one store of the process.
class CxFrameStore {
public:
    static CxFrameStore& Instance();

    // Stores img (any format; a null image gives a null picture). pPrevious, when given, is the
    // picture of the frame just before in a recording or an opened GIF: the new one may be kept
    // as its difference from it. Throws std::bad_alloc when the memory is not there, and
    // CxStoreFailed when a picture that had to be spilled could not be written. The store may go
    // on sharing img's pixels (implicitly, as QImage copies do); an image made over a buffer of
    // the caller's that is written to afterwards must be copied first.
    CxPicture Store(const QImage& img, const CxPicture& pPrevious = {});

    // Store for a capture, which must not wait: returns the picture at once and compresses it
    // on a thread of the store's own, pictures in the order they were handed over (a reader of
    // one waits for it, a few milliseconds). Throws, before taking img, what compressing a
    // picture handed over earlier threw; that picture is then kept as it was given, so nothing
    // is lost. Waits while several pictures are still to be compressed. Throws std::bad_alloc
    // when there is no memory even to hand img over.
    CxPicture StoreSoon(const QImage& img, const CxPicture& pPrevious = {});

    // Returns once every picture handed to StoreSoon is stored; a failure that StoreSoon did
    // not report yet is forgotten (its picture is kept as it was given).
    void Flush();

    // Spills the compressed pictures to files in strFolder (the run's private temporary folder)
    // once the store holds more than nMemoryBytes of them in memory. An empty folder keeps
    // everything in memory.
    void SetSpill(const QString& strFolder, qint64 nMemoryBytes);

    // Bytes held in memory for compressed pictures, and spilled to files.
    qint64 MemoryBytes() const;
    qint64 SpilledBytes() const;

    // Keeps up to nBytes of decoded pictures for readers that come back to them: the editor's
    // canvas, a reader going frame by frame, the full picture a run of differences is decoded
    // from. 0 keeps none, so that every Image() decodes (what benchmarks of decoding want).
    void SetCacheBytes(qint64 nBytes);

    // Forgets every decoded picture: after a pass over all frames (an encoding, an export) the
    // cache holds the last ones read, which nobody is coming back to.
    void DropDecoded();

    // The memory budget for SetSpill when there is no reason to choose another: a recording of
    // ordinary screen content stays far below it, one of a video at full screen spills part.
    static constexpr qint64 nDefaultMemoryBytes = qint64(512) << 20;

private:
    // The stored form of imgStored, against pPrevious when that serves, spilled when memory is
    // over the budget. Throws what Store throws.
    static std::unique_ptr<CxStoredPicture::Data> Compress(
        const QImage& imgStored, qreal fDevicePixelRatio, const CxPicture& pPrevious);
    // Makes imgStored the picture the next one is compared with.
    static void SetLast(const CxStoredPicture& picture, const QImage& imgStored);
    // The store's thread: compresses what StoreSoon handed over until nothing comes for a while.
    static void CompressHandedOver();
};

// A picture could not be stored (the spill folder is full or gone); what is already stored stays.
struct CxStoreFailed {
    QString strReason;
};
