/*
 * Encodes the frames of an ExportSource into one video file with FFmpeg's libraries.
 * VideoWriter::Write opens encoder, stream and muxer, then sends each frame down the same path:
 * Padded makes its sides even, sws_scale turns it into planar YUV, the encoder takes it with a
 * time stamp, and Session::Drain passes finished packets to the muxer. The muxer's bytes reach the
 * file through WritePacket and SeekFile. A Session owns the library objects of one run and frees
 * them on every way out. The order matters: the header needs an opened encoder, and the trailer an
 * emptied one.
 */
#include "export/videowriter.h"

#include <QFileDevice>
#include <QHash>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "recording/replacefile.h"

namespace {

QString AvError(int nCode)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(nCode, text, sizeof text);
    return QString::fromUtf8(text);
}

// libavformat writes, and seeks back to fill in sizes, through these on the file WriteReplacing
// opened.
int WritePacket(void* pOpaque, uint8_t* pBuf, int nSize)
{
    auto* pDev = static_cast<QFileDevice*>(pOpaque);
    // A short write counts as a failure: libavformat gets the full count or EIO, nothing between.
    return pDev->write(reinterpret_cast<const char*>(pBuf), nSize) == nSize ? nSize : AVERROR(EIO);
}

// Returns the new position, or the file's size for AVSEEK_SIZE, which is a question and must not
// move the position. AVSEEK_FORCE is only a hint, so it is masked off before comparing. An offset
// of -8 with SEEK_END in a file of 1000 bytes goes to 992.
int64_t SeekFile(void* pOpaque, int64_t nOffset, int nWhence)
{
    auto* pDev = static_cast<QFileDevice*>(pOpaque);
    if (nWhence & AVSEEK_SIZE)
        return pDev->size();
    qint64 nTarget = nOffset;
    if ((nWhence & ~AVSEEK_FORCE) == SEEK_CUR)
        nTarget += pDev->pos();
    else if ((nWhence & ~AVSEEK_FORCE) == SEEK_END)
        nTarget += pDev->size();
    return pDev->seek(nTarget) ? nTarget : AVERROR(EIO);
}

// Everything one encoding allocates, released in one place whatever step failed.
struct Session {
    AVFormatContext* pFormat = nullptr;
    AVCodecContext* pCodec = nullptr;
    AVIOContext* pIo = nullptr;
    AVFrame* pFrame = nullptr;
    AVPacket* pPacket = nullptr;
    SwsContext* pSws = nullptr;
    AVStream* pStream = nullptr;
    // Each frame's delay by its time stamp: the encoder may hand packets out in another order
    // (B-frames), and the muxer needs every packet's duration for the last frame to last.
    QHash<int64_t, int64_t> mapDurations;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session()
    {
        // These calls accept null, so a run that stopped halfway through its allocations needs no
        // case of its own.
        sws_freeContext(pSws);
        av_packet_free(&pPacket);
        av_frame_free(&pFrame);
        avcodec_free_context(&pCodec);
        avformat_free_context(pFormat);
        // avio_context_free does not release the buffer, so that goes first. It is taken from pIo
        // because libavformat may have replaced the one Write allocated.
        if (pIo)
            av_freep(&pIo->buffer);
        avio_context_free(&pIo);
    }

    // Hands every packet the encoder has ready to the muxer.
    int Drain()
    {
        for (;;) {
            int nResult = avcodec_receive_packet(pCodec, pPacket);
            // Both are normal ends: EAGAIN means the encoder wants another frame first, EOF that
            // it has been flushed and has nothing left.
            if (nResult == AVERROR(EAGAIN) || nResult == AVERROR_EOF)
                return 0;
            if (nResult < 0)
                return nResult;
            // The lookup has to come before the rescaling, because the map's keys and values count
            // in the encoder's time base. The muxer may have chosen another one for the stream: at
            // 1/1000 s, a stamp of 15 and a duration of 20 become 150 and 200.
            pPacket->duration = mapDurations.value(pPacket->pts, 0);
            av_packet_rescale_ts(pPacket, pCodec->time_base, pStream->time_base);
            pPacket->stream_index = pStream->index;
            nResult = av_interleaved_write_frame(pFormat, pPacket);
            if (nResult < 0)
                return nResult;
        }
    }
};

// The picture with one more column and row where the coded size asks for them, each a copy of the
// last one, so the edge does not bleed a foreign colour into its neighbours' chroma.
QImage Padded(const QImage& img, const QSize& coded)
{
    if (img.size() == coded)
        return img;
    QImage out(coded, QImage::Format_ARGB32);
    if (out.isNull())
        return out;
    const int w = img.width();
    const int h = img.height();
    for (int y = 0; y < coded.height(); ++y) {
        // Rows past the last one read the last one again: with 481 rows padded to 482, row 481
        // copies row 480. The cast and the memcpy rely on four bytes a pixel.
        const auto* pSrc = reinterpret_cast<const QRgb*>(img.constScanLine(std::min(y, h - 1)));
        auto* pDst = reinterpret_cast<QRgb*>(out.scanLine(y));
        std::memcpy(pDst, pSrc, static_cast<size_t>(w) * sizeof(QRgb));
        for (int x = w; x < coded.width(); ++x)
            pDst[x] = pSrc[w - 1];
    }
    return out;
}

} // namespace

VideoWriter::VideoWriter(QByteArray strContainerIn, QByteArray strEncoderIn,
    QList<QPair<QByteArray, QByteArray>> lstOptionsIn)
    : strContainer(std::move(strContainerIn))
    , strEncoder(std::move(strEncoderIn))
    , lstOptions(std::move(lstOptionsIn))
{
}

bool VideoWriter::HasEncoder() const
{
    // The same lookup Write starts with, so a false here foretells its first error.
    return avcodec_find_encoder_by_name(strEncoder.constData()) != nullptr;
}

QSize VideoWriter::CodedSize(const QSize& size)
{
    // Rounds each side up to an even number: 641 becomes 642, while 640 stays 640.
    return QSize((size.width() + 1) & ~1, (size.height() + 1) & ~1);
}

bool VideoWriter::Write(
    ExportSource& src, const QString& strPath, const Progress& fnProgress, QString* pError)
{
    pError->clear();
    // The libraries' notes on every encoding are for their own command line; a failure comes back
    // here as a code.
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* pEncoder = avcodec_find_encoder_by_name(strEncoder.constData());
    if (!pEncoder) {
        *pError = QStringLiteral("this system's libavcodec has no %1 encoder")
                      .arg(QString::fromLatin1(strEncoder));
        return false;
    }
    const QSize size = src.Size();
    const int n = src.Count();
    if (n < 1 || size.isEmpty()) {
        *pError = QStringLiteral("there is no frame to write");
        return false;
    }
    const QSize coded = CodedSize(size);
    // Tells a cancelled run from a failed one. fnWrite returns false for both, but after a
    // cancellation *pError is emptied at the end, so the caller has no message to show.
    bool bCancelled = false;

    const auto fnWrite = [&](QFileDevice& dev, QString* pReason) {
        Session s;
        int nResult = avformat_alloc_output_context2(
            &s.pFormat, nullptr, strContainer.constData(), nullptr);
        s.pCodec = avcodec_alloc_context3(pEncoder);
        s.pFrame = av_frame_alloc();
        s.pPacket = av_packet_alloc();
        constexpr int kIoBuffer = 1 << 16;
        auto* pBuffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
        if (pBuffer) {
            // Once created, the context holds the buffer and the Session frees both; if creation
            // fails, the buffer is still ours to free. The 1 opens it for writing, so there is no
            // read callback.
            s.pIo = avio_alloc_context(pBuffer, kIoBuffer, 1, &dev, nullptr, WritePacket, SeekFile);
            if (!s.pIo)
                av_free(pBuffer);
        }
        if (nResult < 0 || !s.pFormat || !s.pCodec || !s.pFrame || !s.pPacket || !s.pIo) {
            *pReason = nResult < 0 ? AvError(nResult) : QStringLiteral("out of memory");
            return false;
        }
        // The flag tells libavformat that the caller supplied pb and keeps responsibility for it.
        s.pFormat->pb = s.pIo;
        s.pFormat->flags |= AVFMT_FLAG_CUSTOM_IO;

        s.pCodec->width = coded.width();
        s.pCodec->height = coded.height();
        s.pCodec->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick is 1/100 s, so frame delays can be added up as time stamps without conversion.
        s.pCodec->time_base = AVRational { 1, 100 };
        // Such containers keep the codec's headers once in the file header instead of in the
        // stream. The encoder must know this before it is opened.
        if (s.pFormat->oformat->flags & AVFMT_GLOBALHEADER)
            s.pCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* pOptions = nullptr;
        av_dict_set(&pOptions, "threads", "auto", 0);
        for (const auto& option : lstOptions)
            av_dict_set(&pOptions, option.first.constData(), option.second.constData(), 0);
        // Opening takes the options it recognises out of the dictionary and leaves the others, so
        // the dictionary is freed whether it succeeded or not.
        nResult = avcodec_open2(s.pCodec, pEncoder, &pOptions);
        av_dict_free(&pOptions);
        // The stream's parameters are copied only now because opening the encoder fills in some of
        // them, such as its global headers. Writing the file header needs them complete.
        s.pStream = nResult < 0 ? nullptr : avformat_new_stream(s.pFormat, nullptr);
        if (s.pStream) {
            s.pStream->time_base = s.pCodec->time_base;
            nResult = avcodec_parameters_from_context(s.pStream->codecpar, s.pCodec);
        }
        if (nResult >= 0 && s.pStream)
            nResult = avformat_write_header(s.pFormat, nullptr);
        s.pFrame->format = AV_PIX_FMT_YUV420P;
        s.pFrame->width = coded.width();
        s.pFrame->height = coded.height();
        if (nResult >= 0)
            nResult = av_frame_get_buffer(s.pFrame, 0);
        // Source and target have the same size, so this only converts colours and thins out the
        // chroma. BGRA is the byte order of QImage's ARGB32 on a little-endian machine.
        s.pSws = sws_getContext(coded.width(), coded.height(), AV_PIX_FMT_BGRA, coded.width(),
            coded.height(), AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (nResult < 0 || !s.pStream || !s.pSws) {
            *pReason = nResult < 0 ? AvError(nResult) : QStringLiteral("out of memory");
            return false;
        }

        int64_t nPts = 0;
        for (int i = 0; i < n; ++i) {
            QImage img;
            int nDelay = 0;
            if (!src.Frame(i, &img, &nDelay, pReason))
                return false;
            // The alpha of a picture with transparent parts is left out: each pixel keeps its own
            // colour, as the GIF's partly covered pixels do.
            img = Padded(img, coded);
            if (img.isNull()) {
                *pReason = QStringLiteral("out of memory");
                return false;
            }
            // The encoder may still hold a reference to the previous picture's buffer. This gives
            // the frame a new one in that case, so that sws_scale does not draw over a picture
            // waiting to be encoded.
            nResult = av_frame_make_writable(s.pFrame);
            if (nResult < 0) {
                *pReason = AvError(nResult);
                return false;
            }
            const uint8_t* pPlanes[1] = { img.constBits() };
            const int nStrides[1] = { static_cast<int>(img.bytesPerLine()) };
            sws_scale(
                s.pSws, pPlanes, nStrides, 0, coded.height(), s.pFrame->data, s.pFrame->linesize);
            // A frame starts where the one before it ends. If ExportDelay yields 10, 5 and 20, the
            // stamps are 0, 10 and 15, and the map keeps 10, 5 and 20 under them for Drain.
            s.pFrame->pts = nPts;
            s.mapDurations.insert(nPts, ExportDelay(nDelay));
            nPts += ExportDelay(nDelay);
            nResult = avcodec_send_frame(s.pCodec, s.pFrame);
            if (nResult >= 0)
                nResult = s.Drain();
            if (nResult < 0) {
                *pReason = AvError(nResult);
                return false;
            }
            if (fnProgress && !fnProgress(i + 1)) {
                bCancelled = true;
                return false;
            }
        }
        // A null frame starts the flush: the encoder gives out the packets it was holding back,
        // and Drain runs until EOF. The trailer has to wait for them.
        nResult = avcodec_send_frame(s.pCodec, nullptr);
        if (nResult >= 0)
            nResult = s.Drain();
        if (nResult >= 0)
            nResult = av_write_trailer(s.pFormat);
        // Bytes may still sit in the 64 KiB buffer, and a failed write callback is recorded in
        // pIo->error, so success is known only after flushing and reading it.
        if (nResult >= 0) {
            avio_flush(s.pIo);
            nResult = s.pIo->error;
        }
        if (nResult < 0) {
            // A write the device refused says why better than libavformat's "I/O error".
            *pReason = dev.error() != QFileDevice::NoError ? dev.errorString() : AvError(nResult);
            return false;
        }
        return true;
    };
    const bool bOk = WriteReplacing(strPath, fnWrite, pError);
    if (bCancelled)
        pError->clear();
    return bOk;
}
