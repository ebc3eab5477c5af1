/*
 * Receives the pictures of one or more monitors as PipeWire video streams over a descriptor handed
 * in, and cuts rectangles of the logical screen layout out of them. Connecting starts PipeWire's
 * own thread, checks that the wanted nodes exist, opens one stream per monitor and succeeds once
 * each has brought a frame. From then on that thread converts the newest buffer into a back image
 * and swaps it with the front image, which Grab reads from the caller's thread. Two locks divide
 * the shared state: the loop's lock covers what connecting waits for, and each stream's mutex
 * covers its front image and size.
 */
#include "recording/pipewirecapture.h"

#include <QMutex>
#include <QMutexLocker>
#include <QPainter>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// RGB32 is 0xffRRGGBB in a native 32-bit word: on a little-endian machine the bytes B, G, R, 0xff.
// BGRx and BGRA rows are that but for the fourth byte; RGBx and RGBA have red and blue swapped.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the row conversion assumes little-endian words");

namespace {

// One row of a buffer into RGB32, opaque whatever the fourth byte held (padding in BGRx, an alpha
// that a screen does not have in BGRA). The source may sit at any byte offset, hence memcpy.
void ConvertRow(const uchar* pSrc, QRgb* pDst, int nWidth, bool bSwapRedBlue)
{
    // With the swap, the bytes 11 22 33 44 (R, G, B, fourth) load as 0x44332211 and become
    // 0xff112233: the low byte moves up to red, green stays, and the third byte moves down to
    // blue.
    if (bSwapRedBlue) {
        for (int x = 0; x < nWidth; ++x) {
            quint32 v;
            std::memcpy(&v, pSrc + 4 * x, 4);
            pDst[x] = 0xff000000u | ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu);
        }
    } else {
        for (int x = 0; x < nWidth; ++x) {
            quint32 v;
            std::memcpy(&v, pSrc + 4 * x, 4);
            pDst[x] = v | 0xff000000u;
        }
    }
}

// The stream pixels that show rcRel (logical, relative to a monitor of sizeLogical) on a stream of
// sizeStream: scaled per axis, widened to whole pixels, never empty, inside the stream.
QRect StreamPixels(const QRect& rcRel, const QSize& sizeLogical, const QSize& sizeStream)
{
    // On a 1920x1080 monitor streamed at 2880x1620 both factors are 1.5. A 3x3 rectangle at (1, 1)
    // then runs from floor(1.5) = 1 to ceil(4 * 1.5) = 6, so 5x5 stream pixels. The + 1 below is
    // there because QRect::right() is the last column inside, not the one after it. Both sizes
    // must be non-empty: the logical one divides and the stream one bounds the clamps.
    const double fx = double(sizeStream.width()) / sizeLogical.width();
    const double fy = double(sizeStream.height()) / sizeLogical.height();
    const int x0 = qBound(0, int(std::floor(rcRel.left() * fx)), sizeStream.width() - 1);
    const int y0 = qBound(0, int(std::floor(rcRel.top() * fy)), sizeStream.height() - 1);
    const int x1 = qBound(x0 + 1, int(std::ceil((rcRel.right() + 1) * fx)), sizeStream.width());
    const int y1 = qBound(y0 + 1, int(std::ceil((rcRel.bottom() + 1) * fy)), sizeStream.height());
    return QRect(x0, y0, x1 - x0, y1 - y0);
}

void InitPipeWire()
{
    // However many captures are made, and from whichever threads, the library is initialised once;
    // a caller that arrives during the first call waits until it is done.
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

QString ErrorText(int nRes, const char* pMessage)
{
    // Takes both conventions: PipeWire results are negative error codes, errno is positive. With a
    // message, the system's text follows it in brackets, so -ENOENT and "no target" give "no
    // target (No such file or directory)".
    QString str = QString::fromLocal8Bit(std::strerror(nRes < 0 ? -nRes : nRes));
    if (pMessage != nullptr && *pMessage != '\0')
        str = QString::fromUtf8(pMessage) + QStringLiteral(" (") + str + QLatin1Char(')');
    return str;
}

} // namespace

struct PipeWireCapture::Impl {
    // One monitor's stream and the newest frame it brought.
    struct Stream {
        // The stream callbacks are handed only the Stream, so this is their way to the loop they
        // signal and to the frame counter.
        Impl* pOwner = nullptr;
        Monitor monitor;
        pw_stream* pStream = nullptr;
        // Linked into PipeWire's listener list by address, so the Stream must not move or be freed
        // while it is hooked in.
        spa_hook listener {};

        // PipeWire's thread only.
        QSize sizeFormat;
        bool bSwapRedBlue = false;
        QImage imgBack; // the next frame is written here, then swapped with imgFront

        // Under the loop's lock: what Connect waits for.
        bool bHasFrame = false;
        // Keeps the first error only; empty means that the stream has not failed.
        QString strError;

        // Under mutex: what Grab reads.
        mutable QMutex mutex;
        QImage imgFront;
        QSize sizeStream;

        // The monitor in the logical layout; the mutex is held.
        QRect LogicalRect() const
        {
            // A monitor given without geometry is taken to lie at the origin with the size of its
            // newest frame, one logical pixel per stream pixel. Until a frame has come that
            // rectangle is empty.
            return monitor.rcLogical.isNull() ? QRect(QPoint(0, 0), imgFront.size())
                                              : monitor.rcLogical;
        }
        QRect LockedLogicalRect() const
        {
            // The mutex is not recursive: code that already holds it, as Grab does, must call
            // LogicalRect instead or it would block on itself.
            QMutexLocker lock(&mutex);
            return LogicalRect();
        }
    };

    pw_thread_loop* pLoop = nullptr;
    pw_context* pContext = nullptr;
    pw_core* pCore = nullptr;
    spa_hook coreListener {};
    pw_registry* pRegistry = nullptr;
    spa_hook registryListener {};
    // The number of the round trip ListNodes waits for. It is written under the loop's lock, so
    // the answer cannot be handled before the number is in place.
    int nSyncSeq = -1;
    bool bSynced = false;
    // Node ids announced while ListNodes was listening: a snapshot taken at connection time, not
    // kept current afterwards.
    std::set<quint32> setNodes;
    QString strCoreError;
    // Held by pointer because PipeWire keeps the address of each Stream and its listener, which
    // must stay put as the vector grows. After a successful Connect the vector is unchanged until
    // Teardown, so Grab walks it without the loop's lock.
    std::vector<std::unique_ptr<Stream>> vecStreams;
    // Counts the converted frames of all streams together; atomic because PipeWire's thread adds
    // while other threads read.
    std::atomic<qint64> nFrames { 0 };
    bool bConnected = false;

    ~Impl() { Teardown(); }

    bool Connect(int nFd, const QList<Monitor>& lstMonitors, int nTimeoutMs, QString* pError);
    bool ConnectLocked(int nFd, const QList<Monitor>& lstMonitors, int nTimeoutMs,
        const timespec& tsDeadline, QString* pError);
    bool ListNodes(int nTimeoutMs, const timespec& tsDeadline, QString* pError);
    bool ConnectStream(const Monitor& monitor, QString* pError);
    bool WaitLocked(const timespec& tsDeadline, const std::function<bool()>& fnDone);
    void Teardown();

    Stream* StreamFor(const QRect& rcGlobal) const;
    // The first row of a buffer's picture and its stride, or null for a buffer to skip.
    static const uchar* FrameBits(const Stream& stream, const spa_buffer* pBuffer, int* pStride);
    void TakeFrame(Stream& stream, const uchar* pBits, int nStride);

    static void onCoreDone(void* pData, uint32_t nId, int nSeq);
    static void onCoreError(void* pData, uint32_t nId, int nSeq, int nRes, const char* pMessage);
    static void onRegistryGlobal(void* pData, uint32_t nId, uint32_t nPermissions,
        const char* pType, uint32_t nVersion, const spa_dict* pProps);
    static void onRegistryGlobalRemove(void* pData, uint32_t nId);
    static void onStreamStateChanged(
        void* pData, pw_stream_state nOld, pw_stream_state nState, const char* pError);
    static void onStreamParamChanged(void* pData, uint32_t nId, const spa_pod* pParam);
    static void onStreamProcess(void* pData);

    static const pw_core_events& CoreEvents();
    static const pw_registry_events& RegistryEvents();
    static const pw_stream_events& StreamEvents();
};

const pw_core_events& PipeWireCapture::Impl::CoreEvents()
{
    // PipeWire keeps a pointer to the table instead of copying it, so the table has to outlive
    // every listener; a function's static does. Entries left null are events that are not listened
    // to. The other two tables work the same way.
    static const pw_core_events events = [] {
        pw_core_events e {};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &Impl::onCoreDone;
        e.error = &Impl::onCoreError;
        return e;
    }();
    return events;
}

const pw_registry_events& PipeWireCapture::Impl::RegistryEvents()
{
    static const pw_registry_events events = [] {
        pw_registry_events e {};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &Impl::onRegistryGlobal;
        e.global_remove = &Impl::onRegistryGlobalRemove;
        return e;
    }();
    return events;
}

const pw_stream_events& PipeWireCapture::Impl::StreamEvents()
{
    static const pw_stream_events events = [] {
        pw_stream_events e {};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Impl::onStreamStateChanged;
        e.param_changed = &Impl::onStreamParamChanged;
        e.process = &Impl::onStreamProcess;
        return e;
    }();
    return events;
}

void PipeWireCapture::Impl::onCoreDone(void* pData, uint32_t nId, int nSeq)
{
    auto* pImpl = static_cast<Impl*>(pData);
    // Other round trips on the connection also end in a done event; only the answer carrying
    // ListNodes' own number proves that the node list is complete.
    if (nId == PW_ID_CORE && nSeq == pImpl->nSyncSeq) {
        pImpl->bSynced = true;
        pw_thread_loop_signal(pImpl->pLoop, false);
    }
}

void PipeWireCapture::Impl::onCoreError(
    void* pData, uint32_t nId, int /*nSeq*/, int nRes, const char* pMessage)
{
    // Errors of a stream's own node reach the stream's state; only the connection's matter here.
    auto* pImpl = static_cast<Impl*>(pData);
    if (nId != PW_ID_CORE)
        return;
    // The first error is kept, since those after it are often just its consequences. The signal
    // below wakes WaitLocked, whose condition then sees the text and ends the wait before the
    // deadline.
    if (pImpl->strCoreError.isEmpty())
        pImpl->strCoreError = ErrorText(nRes, pMessage);
    pw_thread_loop_signal(pImpl->pLoop, false);
}

void PipeWireCapture::Impl::onRegistryGlobal(void* pData, uint32_t nId, uint32_t /*nPermissions*/,
    const char* pType, uint32_t /*nVersion*/, const spa_dict* /*pProps*/)
{
    // The registry announces every kind of object; only nodes can be a monitor's source, and only
    // their ids are compared with the monitors asked for.
    if (pType != nullptr && std::strcmp(pType, PW_TYPE_INTERFACE_Node) == 0)
        static_cast<Impl*>(pData)->setNodes.insert(nId);
}

void PipeWireCapture::Impl::onRegistryGlobalRemove(void* pData, uint32_t nId)
{
    static_cast<Impl*>(pData)->setNodes.erase(nId);
}

void PipeWireCapture::Impl::onStreamStateChanged(
    void* pData, pw_stream_state /*nOld*/, pw_stream_state nState, const char* pError)
{
    auto* pStream = static_cast<Stream*>(pData);
    // The other states need no action: that a stream works is shown by its first frame, which
    // TakeFrame reports.
    if (nState != PW_STREAM_STATE_ERROR)
        return;
    if (pStream->strError.isEmpty())
        pStream->strError = QString::fromUtf8(pError != nullptr ? pError : "unknown error");
    pw_thread_loop_signal(pStream->pOwner->pLoop, false);
}

void PipeWireCapture::Impl::onStreamParamChanged(void* pData, uint32_t nId, const spa_pod* pParam)
{
    auto* pStream = static_cast<Stream*>(pData);
    // A null parameter means that the format was cleared. It is ignored, so the last known size
    // stays until a new format arrives.
    if (pParam == nullptr || nId != SPA_PARAM_Format)
        return;
    uint32_t nMediaType = 0, nMediaSubtype = 0;
    spa_video_info_raw info {};
    if (spa_format_parse(pParam, &nMediaType, &nMediaSubtype) < 0
        || nMediaType != SPA_MEDIA_TYPE_video || nMediaSubtype != SPA_MEDIA_SUBTYPE_raw
        || spa_format_video_raw_parse(pParam, &info) < 0)
        return;
    // Set together with sizeFormat from the same format event, before buffers of that format are
    // read, so FrameBits and ConvertRow agree on the layout of the bytes.
    pStream->bSwapRedBlue
        = info.format == SPA_VIDEO_FORMAT_RGBx || info.format == SPA_VIDEO_FORMAT_RGBA;
    pStream->sizeFormat = QSize(int(info.size.width), int(info.size.height));
    {
        // sizeFormat needs no lock, as PipeWire's thread alone uses it; this copy is the one other
        // threads read through StreamSize.
        QMutexLocker lock(&pStream->mutex);
        pStream->sizeStream = pStream->sizeFormat;
    }

    // Plain memory only: a buffer the GPU owns (DMA-BUF) would need the GPU to read it back.
    // The header travels with each buffer and says whether the producer damaged it.
    uint8_t arrBuffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(arrBuffer, sizeof arrBuffer);
    const spa_pod* arrParams[2];
    // Asks for 8 buffers but accepts 2 to 16, each with its picture in a single block, which is
    // why FrameBits looks at datas[0] alone. The stride is left to the producer and read from each
    // buffer's chunk.
    arrParams[0] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
            SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks,
            SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    arrParams[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder,
        SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(pStream->pStream, arrParams, 2);
}

void PipeWireCapture::Impl::onStreamProcess(void* pData)
{
    // Only the newest usable buffer is copied; older ones queued meanwhile go back unread.
    auto* pStream = static_cast<Stream*>(pData);
    pw_buffer* pNewest = nullptr;
    const uchar* pBits = nullptr;
    int nStride = 0;
    // Every buffer taken out is queued back exactly once, or the producer would run out of them.
    // With a good A, a damaged B and a good C waiting, A is held, B goes back at once, A goes back
    // when C proves usable, and C goes back after it was copied.
    while (pw_buffer* pBuffer = pw_stream_dequeue_buffer(pStream->pStream)) {
        int nThisStride = 0;
        const uchar* pThisBits = FrameBits(*pStream, pBuffer->buffer, &nThisStride);
        if (pThisBits == nullptr) {
            pw_stream_queue_buffer(pStream->pStream, pBuffer);
            continue;
        }
        if (pNewest != nullptr)
            pw_stream_queue_buffer(pStream->pStream, pNewest);
        pNewest = pBuffer;
        pBits = pThisBits;
        nStride = nThisStride;
    }
    if (pNewest == nullptr)
        return;
    // The copy has to be finished before the buffer is returned: once queued, the producer may
    // write the next picture into it.
    pStream->pOwner->TakeFrame(*pStream, pBits, nStride);
    pw_stream_queue_buffer(pStream->pStream, pNewest);
}

const uchar* PipeWireCapture::Impl::FrameBits(
    const Stream& stream, const spa_buffer* pBuffer, int* pStride)
{
    // A damaged buffer is skipped, and so is one with no picture in it (a producer may send
    // buffers that only move the pointer): the frame before it is still what the screen shows.
    const QSize size = stream.sizeFormat;
    if (size.isEmpty() || pBuffer == nullptr || pBuffer->n_datas < 1)
        return nullptr;
    // The header was only asked for, so a producer may leave it out; a buffer without one is
    // judged by its chunk alone.
    const auto* pHeader = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(pBuffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (pHeader != nullptr && (pHeader->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0)
        return nullptr;
    const spa_data& data = pBuffer->datas[0];
    if (data.data == nullptr || data.chunk == nullptr
        || (data.type != SPA_DATA_MemFd && data.type != SPA_DATA_MemPtr)
        || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0)
        return nullptr;
    // The offset and size come from the producer, so both are cut to the mapped memory: the offset
    // first, which keeps nMax - nOffset from going below zero. The 64-bit sums cannot wrap as
    // 32-bit ones could.
    const qint64 nMax = data.maxsize;
    const qint64 nOffset = qMin<qint64>(data.chunk->offset, nMax);
    const qint64 nSize = qMin<qint64>(data.chunk->size, nMax - nOffset);
    const qint64 nRow = qint64(size.width()) * 4;
    // A stride of zero or less is read as rows packed without padding.
    const qint64 nStride = data.chunk->stride > 0 ? data.chunk->stride : nRow;
    // The last row needs its pixels but not its padding. At 1920x1080 a row is 7680 bytes; with a
    // stride of 7936 the picture needs 7936 * 1079 + 7680 = 8570624 bytes. A chunk of size 0 fails
    // here, and the buffer is skipped.
    if (nStride < nRow || nStride > INT_MAX || nStride * (size.height() - 1) + nRow > nSize)
        return nullptr;
    *pStride = int(nStride);
    return static_cast<const uchar*>(data.data) + nOffset;
}

void PipeWireCapture::Impl::TakeFrame(Stream& stream, const uchar* pBits, int nStride)
{
    const QSize size = stream.sizeFormat;
    // The back image is the front image of one frame earlier, so after two frames of one size
    // nothing more is allocated. A new size needs a new image; so does one that is still shared,
    // because bits() would first copy old pixels that are about to be overwritten.
    if (stream.imgBack.size() != size || !stream.imgBack.isDetached())
        stream.imgBack = QImage(size, QImage::Format_RGB32);
    // Without memory for the image this frame is dropped and the front image stays as it was.
    if (stream.imgBack.isNull())
        return;
    uchar* pDst = stream.imgBack.bits();
    const qsizetype nDstStride = stream.imgBack.bytesPerLine();
    for (int y = 0; y < size.height(); ++y)
        ConvertRow(pBits + qsizetype(y) * nStride, reinterpret_cast<QRgb*>(pDst + y * nDstStride),
            size.width(), stream.bSwapRedBlue);
    {
        // Only the swap is done under the mutex, so a grab never waits for a whole conversion.
        QMutexLocker lock(&stream.mutex);
        std::swap(stream.imgFront, stream.imgBack);
    }
    ++nFrames;
    // Only the first frame can end Connect's wait, so later ones wake nobody. The flag is set
    // after the swap: when Connect returns true, every front image is filled.
    if (!stream.bHasFrame) {
        stream.bHasFrame = true;
        pw_thread_loop_signal(pLoop, false);
    }
}

bool PipeWireCapture::Impl::WaitLocked(
    const timespec& tsDeadline, const std::function<bool()>& fnDone)
{
    // Call with the loop's lock held. The wait gives the lock up while it sleeps, which is what
    // lets the callbacks run and change the condition. The deadline is a point in time, not a
    // span, so repeated wake-ups do not prolong it.
    timespec ts = tsDeadline;
    while (!fnDone()) {
        // A wake-up may be meant for another condition, hence the loop. After a timeout the
        // condition is tested once more, as it may have come true just before the lock was
        // regained.
        if (pw_thread_loop_timed_wait_full(pLoop, &ts) != 0)
            return fnDone();
    }
    return true;
}

bool PipeWireCapture::Impl::Connect(
    int nFd, const QList<Monitor>& lstMonitors, int nTimeoutMs, QString* pError)
{
    // The descriptor belongs to this call from the start: each refusal below closes it, except
    // where it is negative and there is nothing to close. pLoop, not bConnected, tells whether an
    // attempt has already set things up.
    if (pLoop != nullptr) {
        ::close(nFd);
        *pError = QStringLiteral("already connected");
        return false;
    }
    if (nFd < 0) {
        *pError = QStringLiteral("no PipeWire remote was given");
        return false;
    }
    // A PipeWire remote is always a local socket; anything else is refused before PipeWire sees
    // it (its loop could not even watch a regular file).
    struct stat st { };
    if (fstat(nFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        ::close(nFd);
        *pError
            = QStringLiteral("descriptor %1 is not a socket, so not a PipeWire remote").arg(nFd);
        return false;
    }
    if (lstMonitors.isEmpty()) {
        ::close(nFd);
        *pError = QStringLiteral("no monitor to capture");
        return false;
    }
    InitPipeWire();
    pLoop = pw_thread_loop_new("tavrel-capture", nullptr);
    pContext
        = pLoop != nullptr ? pw_context_new(pw_thread_loop_get_loop(pLoop), nullptr, 0) : nullptr;
    if (pContext == nullptr || pw_thread_loop_start(pLoop) < 0) {
        ::close(nFd);
        *pError = QStringLiteral("cannot start PipeWire: ") + ErrorText(errno, nullptr);
        return false;
    }
    timespec tsDeadline {};
    // One deadline covers both the node list and the first frames, so the whole of Connect keeps
    // to nTimeoutMs instead of each step taking that long. A negative timeout counts as 0.
    pw_thread_loop_get_time(pLoop, &tsDeadline, qMax(0, nTimeoutMs) * SPA_NSEC_PER_MSEC);
    // The thread is already running. Under the lock no callback can run between creating an object
    // and hooking up its listener, so no event is missed.
    pw_thread_loop_lock(pLoop);
    const bool bOk = ConnectLocked(nFd, lstMonitors, nTimeoutMs, tsDeadline, pError);
    pw_thread_loop_unlock(pLoop);
    bConnected = bOk;
    return bOk;
}

bool PipeWireCapture::Impl::ConnectLocked(int nFd, const QList<Monitor>& lstMonitors,
    int nTimeoutMs, const timespec& tsDeadline, QString* pError)
{
    // From here the descriptor is PipeWire's: its connection closes it when it goes.
    pCore = pw_context_connect_fd(pContext, nFd, nullptr, 0);
    if (pCore == nullptr) {
        *pError
            = QStringLiteral("cannot connect to the PipeWire remote: ") + ErrorText(errno, nullptr);
        return false;
    }
    pw_core_add_listener(pCore, &coreListener, &CoreEvents(), this);
    if (!ListNodes(nTimeoutMs, tsDeadline, pError))
        return false;
    // All nodes are checked before the first stream is opened, so a wrong id is reported by its
    // number at once and not as a stream that stays silent until the deadline.
    for (const Monitor& monitor : lstMonitors) {
        if (setNodes.count(monitor.nNodeId) == 0) {
            *pError = QStringLiteral("the PipeWire remote has no node %1").arg(monitor.nNodeId);
            return false;
        }
    }
    for (const Monitor& monitor : lstMonitors) {
        if (!ConnectStream(monitor, pError))
            return false;
    }

    auto fnFailed = [this] {
        if (!strCoreError.isEmpty())
            return true;
        for (const auto& pStream : vecStreams) {
            if (!pStream->strError.isEmpty())
                return true;
        }
        return false;
    };
    // Ends on the first failure, when every stream has a frame, or at the deadline. The result is
    // not used, because the checks below find out which of these it was.
    WaitLocked(tsDeadline, [&] {
        if (fnFailed())
            return true;
        for (const auto& pStream : vecStreams) {
            if (!pStream->bHasFrame)
                return false;
        }
        return true;
    });
    // The order decides which message the caller gets: a lost connection can make its streams fail
    // too, so it comes first, and a stream's own error comes before the missing frame it would
    // explain.
    if (!strCoreError.isEmpty()) {
        *pError = QStringLiteral("the PipeWire connection failed: ") + strCoreError;
        return false;
    }
    for (const auto& pStream : vecStreams) {
        const quint32 nNode = pStream->monitor.nNodeId;
        if (!pStream->strError.isEmpty()) {
            *pError = QStringLiteral("the stream of PipeWire node %1 failed: %2")
                          .arg(nNode)
                          .arg(pStream->strError);
            return false;
        }
        if (!pStream->bHasFrame) {
            *pError = QStringLiteral("no frame came from PipeWire node %1 within %2 ms")
                          .arg(nNode)
                          .arg(nTimeoutMs);
            return false;
        }
    }
    return true;
}

bool PipeWireCapture::Impl::ListNodes(int nTimeoutMs, const timespec& tsDeadline, QString* pError)
{
    // Every global is announced before the answer to a round trip issued after asking for them,
    // so once the answer is in, a node that was not announced does not exist for this remote.
    pRegistry = pw_core_get_registry(pCore, PW_VERSION_REGISTRY, 0);
    if (pRegistry == nullptr) {
        *pError = QStringLiteral("cannot list the PipeWire nodes: ") + ErrorText(errno, nullptr);
        return false;
    }
    pw_registry_add_listener(pRegistry, &registryListener, &RegistryEvents(), this);
    // The listener is in place before this request goes out, so the announcements that precede its
    // answer are all heard.
    nSyncSeq = pw_core_sync(pCore, PW_ID_CORE, 0);
    WaitLocked(tsDeadline, [this] { return bSynced || !strCoreError.isEmpty(); });
    // The list is needed only once. The hook goes before the object it is linked to, and the
    // pointer is cleared so that Teardown does not destroy the registry a second time.
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(pRegistry));
    pRegistry = nullptr;
    if (!strCoreError.isEmpty()) {
        *pError = QStringLiteral("the PipeWire remote failed: ") + strCoreError;
        return false;
    }
    if (!bSynced) {
        *pError = QStringLiteral("the PipeWire remote did not answer within %1 ms").arg(nTimeoutMs);
        return false;
    }
    return true;
}

bool PipeWireCapture::Impl::ConnectStream(const Monitor& monitor, QString* pError)
{
    auto pStream = std::make_unique<Stream>();
    pStream->pOwner = this;
    pStream->monitor = monitor;
    pw_properties* pProps = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
        "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    pStream->pStream = pw_stream_new(pCore, "tavrel-screen", pProps);
    if (pStream->pStream == nullptr) {
        *pError = QStringLiteral("cannot make a PipeWire stream: ") + ErrorText(errno, nullptr);
        return false;
    }
    pw_stream_add_listener(pStream->pStream, &pStream->listener, &StreamEvents(), pStream.get());
    Stream* p = pStream.get();
    // Handed to the list before the stream is connected: if a later step fails, Teardown finds the
    // stream there and destroys it. From here on p is only a borrowed pointer.
    vecStreams.push_back(std::move(pStream));

    // Raw video in the four 32-bit layouts a compositor hands out, at whatever size and rate the
    // monitor has. No modifier is offered, so no producer picks GPU buffers.
    const spa_rectangle sizeDefault { 1920, 1080 }, sizeMin { 1, 1 }, sizeMax { 16384, 16384 };
    const spa_fraction rateDefault { 25, 1 }, rateMin { 0, 1 }, rateMax { 1000, 1 };
    uint8_t arrBuffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(arrBuffer, sizeof arrBuffer);
    // In the format choice the 5 counts the preferred value, BGRx, and then the four alternatives,
    // BGRx among them. The ranges for size and rate are written as default, least, greatest; a
    // least rate of 0/1 also admits streams of variable rate.
    const spa_pod* pFormats
        = static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Format,
            SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&sizeDefault, &sizeMin, &sizeMax),
            SPA_FORMAT_VIDEO_framerate,
            SPA_POD_CHOICE_RANGE_Fraction(&rateDefault, &rateMin, &rateMax)));
    // Never moved to another node when this one goes: that would be another monitor's pixels.
    const auto nFlags = pw_stream_flags(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT);
    // Mapping the buffers is what gives FrameBits a data pointer for memory passed as a
    // descriptor. Success here only means that the request was made: the format, the frames and
    // later errors arrive through the callbacks.
    const int nRes
        = pw_stream_connect(p->pStream, PW_DIRECTION_INPUT, monitor.nNodeId, nFlags, &pFormats, 1);
    if (nRes < 0) {
        *pError = QStringLiteral("cannot connect to PipeWire node %1: %2")
                      .arg(monitor.nNodeId)
                      .arg(ErrorText(nRes, nullptr));
        return false;
    }
    return true;
}

void PipeWireCapture::Impl::Teardown()
{
    // Copes with any half-built state, since each pointer is tested, and leaves the object as new,
    // so a failed Connect can be tried again. The lock keeps callbacks out while their listeners
    // are unhooked and the objects destroyed, streams before the core they were made on.
    if (pLoop != nullptr)
        pw_thread_loop_lock(pLoop);
    for (const auto& pStream : vecStreams) {
        if (pStream->pStream != nullptr) {
            spa_hook_remove(&pStream->listener);
            pw_stream_destroy(pStream->pStream);
        }
    }
    if (pRegistry != nullptr) {
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(pRegistry));
    }
    if (pCore != nullptr) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(pCore); // closes the remote's descriptor
    }
    if (pLoop != nullptr) {
        // Unlocked before the stop, which waits for the thread to end, and the thread needs the
        // lock to get that far. The context goes after the thread has stopped and before the loop
        // it runs on.
        pw_thread_loop_unlock(pLoop);
        pw_thread_loop_stop(pLoop);
    }
    if (pContext != nullptr)
        pw_context_destroy(pContext);
    if (pLoop != nullptr)
        pw_thread_loop_destroy(pLoop);
    pLoop = nullptr;
    pContext = nullptr;
    pCore = nullptr;
    pRegistry = nullptr;
    nSyncSeq = -1;
    bSynced = false;
    setNodes.clear();
    strCoreError.clear();
    vecStreams.clear();
    nFrames = 0;
    bConnected = false;
}

PipeWireCapture::Impl::Stream* PipeWireCapture::Impl::StreamFor(const QRect& rcGlobal) const
{
    // The monitor under the centre wins. With 1920-wide monitors at x = 0 and x = 1920, a
    // rectangle 300 wide at x = 1800 has its centre at 1949 and goes to the second. A centre in a
    // gap between monitors falls back to the largest overlap.
    const QPoint ptCentre = rcGlobal.center();
    Stream* pBest = nullptr;
    // Starting below zero lets even a monitor without overlap be chosen, so the result is null
    // only when there are no streams.
    qint64 nBestArea = -1;
    for (const auto& pStream : vecStreams) {
        const QRect rcMonitor = pStream->LockedLogicalRect();
        if (rcMonitor.contains(ptCentre))
            return pStream.get();
        const QRect rcOn = rcMonitor & rcGlobal;
        const qint64 nArea = rcOn.isEmpty() ? 0 : qint64(rcOn.width()) * rcOn.height();
        if (nArea > nBestArea) {
            nBestArea = nArea;
            pBest = pStream.get();
        }
    }
    return pBest;
}

PipeWireCapture::PipeWireCapture()
    : pImpl(std::make_unique<Impl>())
{
}

PipeWireCapture::~PipeWireCapture() = default;

bool PipeWireCapture::Connect(
    int nFd, const QList<Monitor>& lstMonitors, int nTimeoutMs, QString* pError)
{
    QString strError;
    // A second Connect on a capture that is already set up is refused, and the streams in use must
    // survive that; only an attempt that began from nothing is torn down.
    const bool bWasConnected = pImpl->pLoop != nullptr;
    if (pImpl->Connect(nFd, lstMonitors, nTimeoutMs, &strError))
        return true;
    if (!bWasConnected)
        pImpl->Teardown();
    if (pError)
        *pError = strError;
    return false;
}

QImage PipeWireCapture::Grab(const QRect& rcGlobal)
{
    // A null image means that there is no picture to give. Otherwise the result is RGB32 of
    // exactly the rectangle's size, taken from one monitor, with black wherever that monitor does
    // not reach.
    if (!pImpl->bConnected || rcGlobal.isEmpty())
        return QImage();
    Impl::Stream* pStream = pImpl->StreamFor(rcGlobal);
    if (pStream == nullptr)
        return QImage();

    QRect rcOn;
    QImage imgCut;
    {
        // Held until the pixels are copied or scaled: imgView below borrows the front image's
        // memory, which a swap would hand to the converter to overwrite. It also keeps the
        // monitor's rectangle and the frame it may be derived from in step.
        QMutexLocker lock(&pStream->mutex);
        const QImage& imgFrame = pStream->imgFront;
        if (imgFrame.isNull())
            return QImage();
        const QRect rcMonitor = pStream->LogicalRect();
        rcOn = rcGlobal & rcMonitor;
        if (!rcOn.isEmpty()) {
            const QRect rcPixels = StreamPixels(
                rcOn.translated(-rcMonitor.topLeft()), rcMonitor.size(), imgFrame.size());
            // The common case, a rectangle inside a monitor streamed at its logical size: one copy.
            if (rcPixels.size() == rcOn.size() && rcOn == rcGlobal)
                return imgFrame.copy(rcPixels);
            // Same scale, but the rectangle reaches past the monitor: the part on it is cut out
            // here and placed on black below.
            if (rcPixels.size() == rcOn.size()) {
                imgCut = imgFrame.copy(rcPixels);
            } else {
                // Scaled straight from the frame, not from a copy of it: at twice the density
                // the copy alone would move four times the rectangle's pixels. Smooth scaling
                // averages whole stream pixels, so each logical pixel of a 2x monitor is the mean
                // of its own 2x2 block.
                const QImage imgView(imgFrame.constScanLine(rcPixels.y()) + 4 * rcPixels.x(),
                    rcPixels.width(), rcPixels.height(), imgFrame.bytesPerLine(),
                    QImage::Format_RGB32);
                imgCut
                    = imgView.scaled(rcOn.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                          .convertToFormat(QImage::Format_RGB32);
            }
        }
    }
    // Reached with a scaled picture that already fills the rectangle, so no canvas is needed.
    if (rcOn == rcGlobal)
        return imgCut;
    // A 200x100 rectangle at (-50, 0) on a monitor at the origin meets it in 150x100 pixels, which
    // are drawn at (50, 0); the left 50 columns stay black. If nothing overlaps, the whole picture
    // is black.
    QImage img(rcGlobal.size(), QImage::Format_RGB32);
    img.fill(Qt::black);
    if (!imgCut.isNull()) {
        QPainter painter(&img);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(rcOn.topLeft() - rcGlobal.topLeft(), imgCut);
    }
    return img;
}

bool PipeWireCapture::SpansMonitors(const QRect& rcGlobal) const
{
    // Tells a caller that Grab would show only part of the rectangle, as it reads a single
    // monitor. Monitors that lie over each other, such as two given without geometry, count
    // separately.
    int nMonitors = 0;
    for (const auto& pStream : pImpl->vecStreams) {
        if (pStream->LockedLogicalRect().intersects(rcGlobal))
            ++nMonitors;
    }
    return nMonitors > 1;
}

// Covers all monitors since the connection was made. Buffers passed over for a newer one, or
// skipped as unusable, are not in it.
qint64 PipeWireCapture::FramesReceived() const { return pImpl->nFrames; }

QSize PipeWireCapture::StreamSize(int nMonitor) const
{
    // The index follows the order of the list given to Connect, as the streams are added in that
    // order. The size is that of the agreed format, so just after a change it can be ahead of the
    // newest frame.
    if (nMonitor < 0 || nMonitor >= int(pImpl->vecStreams.size()))
        return QSize();
    const Impl::Stream& stream = *pImpl->vecStreams[size_t(nMonitor)];
    QMutexLocker lock(&stream.mutex);
    return stream.sizeStream;
}
