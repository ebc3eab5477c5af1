/*
 * Encodes the frames of an ExportSource into an animated WebP with libwebp. WebpWriter::Write
 * imports each picture, adds it to the animation encoder with its start time, closes the animation
 * with an end mark and assembles the file in memory. Only then does WriteReplacing run, so a
 * cancelled or failed encoding ends before the target path is used. Small guard types release
 * libwebp's objects on every return.
 */
#include "export/webpwriter.h"

#include <QFileDevice>

#include <webp/encode.h>
#include <webp/mux.h>

#include <memory>

#include "recording/replacefile.h"

namespace {

struct AnimEncoderDeleter {
    void operator()(WebPAnimEncoder* p) const { WebPAnimEncoderDelete(p); }
};

struct PictureGuard {
    // Initialised before anything else can fail, so freeing it is valid even when no pixels were
    // imported.
    WebPPicture pic;
    PictureGuard() { WebPPictureInit(&pic); }
    ~PictureGuard() { WebPPictureFree(&pic); }
    PictureGuard(const PictureGuard&) = delete;
    PictureGuard& operator=(const PictureGuard&) = delete;
};

struct DataGuard {
    WebPData data;
    DataGuard() { WebPDataInit(&data); }
    ~DataGuard() { WebPDataClear(&data); }
    DataGuard(const DataGuard&) = delete;
    DataGuard& operator=(const DataGuard&) = delete;
};

QString EncoderError(WebPAnimEncoder* pEnc)
{
    // The text belongs to the encoder, so it is copied while pEnc is alive. It can be empty, for
    // instance when the picture import failed, which the encoder knows nothing of; the general
    // message covers that.
    const char* pText = WebPAnimEncoderGetError(pEnc);
    return pText && *pText ? QString::fromUtf8(pText)
                           : QStringLiteral("the WebP encoder failed (out of memory?)");
}

} // namespace

WebpWriter::WebpWriter(bool bLosslessIn, int nQualityIn)
    : bLossless(bLosslessIn)
    , nQuality(nQualityIn)
{
}

bool WebpWriter::Write(
    ExportSource& src, const QString& strPath, const Progress& fnProgress, QString* pError)
{
    pError->clear();
    const QSize size = src.Size();
    const int n = src.Count();
    if (n < 1 || size.isEmpty() || size.width() > WEBP_MAX_DIMENSION
        || size.height() > WEBP_MAX_DIMENSION) {
        *pError = QStringLiteral("a WebP file takes 1 to %1 pixels a side").arg(WEBP_MAX_DIMENSION);
        return false;
    }

    WebPAnimEncoderOptions options;
    WebPConfig config;
    if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config)) {
        *pError = QStringLiteral("the WebP library does not match its headers");
        return false;
    }
    options.anim_params.loop_count = 0;
    config.lossless = bLossless ? 1 : 0;
    // For lossless, libwebp reads quality as the effort spent on compression, not as fidelity, so
    // the user's number is left out.
    config.quality = static_cast<float>(bLossless ? 75 : nQuality);
    config.method = 4;
    // Only lossless may drop the colour under fully transparent pixels: the user asked for the
    // pictures as they are.
    config.exact = bLossless ? 1 : 0;
    config.thread_level = 1;
    const std::unique_ptr<WebPAnimEncoder, AnimEncoderDeleter> pEnc(
        WebPAnimEncoderNew(size.width(), size.height(), &options));
    if (!pEnc) {
        *pError = QStringLiteral("out of memory");
        return false;
    }

    int nTimeMs = 0;
    for (int i = 0; i < n; ++i) {
        QImage img;
        int nDelay = 0;
        if (!src.Frame(i, &img, &nDelay, pError))
            return false;
        PictureGuard picture;
        // Has to be set before the import, which then keeps the pixels as ARGB instead of
        // converting them to YUV. The import also needs the width and height.
        picture.pic.use_argb = 1;
        picture.pic.width = size.width();
        picture.pic.height = size.height();
        // QImage's ARGB32 lies in memory as blue, green, red, alpha on this little-endian machine.
        if (!WebPPictureImportBGRA(
                &picture.pic, img.constBits(), static_cast<int>(img.bytesPerLine()))
            || !WebPAnimEncoderAdd(pEnc.get(), &picture.pic, nTimeMs, &config)) {
            *pError = EncoderError(pEnc.get());
            return false;
        }
        // The encoder takes start times in milliseconds, while delays count in 1/100 s. Delays of
        // 10 and 5 give starts of 0 and 100 and an end mark at 150, so the last frame lasts 50 ms.
        nTimeMs += 10 * ExportDelay(nDelay);
        // *pError was emptied at the start and gets no message here, which marks a cancellation.
        if (fnProgress && !fnProgress(i + 1))
            return false;
    }
    // The last frame's duration comes from the time stamp of this end mark.
    DataGuard assembled;
    if (!WebPAnimEncoderAdd(pEnc.get(), nullptr, nTimeMs, nullptr)
        || !WebPAnimEncoderAssemble(pEnc.get(), &assembled.data)) {
        *pError = EncoderError(pEnc.get());
        return false;
    }
    return WriteReplacing(
        strPath,
        [&assembled](QFileDevice& dev, QString*) {
            const auto nSize = static_cast<qint64>(assembled.data.size);
            // A partial write counts as failure.
            return dev.write(reinterpret_cast<const char*>(assembled.data.bytes), nSize) == nSize;
        },
        pError);
}
