#pragma once

// Reading back what the writers wrote with independent decoders: ffprobe and ffmpeg (run as child
// processes) for the videos, libwebp's own animation decoder for WebP, which this system's ffmpeg
// cannot decode when animated.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QProcess>
#include <QStringList>

#include <webp/demux.h>

namespace probe {

// The standard output of a program run with arguments, or empty when it failed.
inline QByteArray Run(const QString& strProgram, const QStringList& lstArgs)
{
    QProcess proc;
    proc.start(strProgram, lstArgs);
    if (!proc.waitForFinished(60000) || proc.exitStatus() != QProcess::NormalExit
        || proc.exitCode() != 0)
        return QByteArray();
    return proc.readAllStandardOutput();
}

struct VideoFacts {
    QString strFormat; // ffprobe's format names, "mov,mp4,m4a,3gp,3g2,mj2" or "matroska,webm"
    QString strCodec; // "h264", "vp9"
    int nWidth = 0;
    int nHeight = 0;
    double fDuration = -1; // of the whole file, in seconds
    QList<double> lstTimes; // each decoded frame's time stamp, in seconds
};

inline VideoFacts Video(const QString& strPath)
{
    VideoFacts facts;
    const QByteArray out = Run(QStringLiteral("ffprobe"),
        { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
            QStringLiteral("v:0"), QStringLiteral("-show_entries"),
            QStringLiteral("format=format_name,duration:stream=codec_name,width,height:"
                           "frame=best_effort_timestamp_time"),
            QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1"), strPath });
    for (const QByteArray& line : out.split('\n')) {
        const int nEq = line.indexOf('=');
        if (nEq < 0)
            continue;
        const QByteArray key = line.left(nEq);
        const QString strValue = QString::fromUtf8(line.mid(nEq + 1));
        if (key == "format_name")
            facts.strFormat = strValue;
        else if (key == "codec_name")
            facts.strCodec = strValue;
        else if (key == "width")
            facts.nWidth = strValue.toInt();
        else if (key == "height")
            facts.nHeight = strValue.toInt();
        else if (key == "duration")
            facts.fDuration = strValue.toDouble();
        else if (key == "best_effort_timestamp_time")
            facts.lstTimes << strValue.toDouble();
    }
    return facts;
}

// Every frame of a video as ffmpeg decodes it, one picture per frame (no frame is dropped or
// repeated for a fixed rate).
inline QList<QImage> VideoFrames(const QString& strPath, int nWidth, int nHeight)
{
    const QByteArray raw = Run(QStringLiteral("ffmpeg"),
        { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), strPath,
            QStringLiteral("-fps_mode"), QStringLiteral("passthrough"), QStringLiteral("-f"),
            QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
            QStringLiteral("-") });
    QList<QImage> lstFrames;
    const qsizetype nFrameBytes = qsizetype(nWidth) * nHeight * 3;
    for (qsizetype nAt = 0; nFrameBytes > 0 && nAt + nFrameBytes <= raw.size();
         nAt += nFrameBytes) {
        const QImage img(reinterpret_cast<const uchar*>(raw.constData() + nAt), nWidth, nHeight,
            nWidth * 3, QImage::Format_RGB888);
        lstFrames << img.convertToFormat(QImage::Format_ARGB32);
    }
    return lstFrames;
}

struct WebpFacts {
    bool bValid = false;
    int nWidth = 0;
    int nHeight = 0;
    int nLoops = -1;
    QList<QImage> lstFrames; // composed, as a player shows them
    QList<int> lstEndMs; // the time each frame ends at
    bool bLossy = false; // any frame stored as VP8 rather than VP8L
};

inline WebpFacts Webp(const QByteArray& file)
{
    WebpFacts facts;
    WebPData data { reinterpret_cast<const uint8_t*>(file.constData()),
        static_cast<size_t>(file.size()) };
    facts.bLossy = file.contains("VP8 ");
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return facts;
    options.color_mode = MODE_BGRA; // QImage's ARGB32 in memory on this little-endian machine
    WebPAnimDecoder* pDec = WebPAnimDecoderNew(&data, &options);
    if (!pDec)
        return facts;
    WebPAnimInfo info;
    if (WebPAnimDecoderGetInfo(pDec, &info)) {
        facts.bValid = true;
        facts.nWidth = static_cast<int>(info.canvas_width);
        facts.nHeight = static_cast<int>(info.canvas_height);
        facts.nLoops = static_cast<int>(info.loop_count);
        while (WebPAnimDecoderHasMoreFrames(pDec)) {
            uint8_t* pBuf = nullptr;
            int nTimestamp = 0;
            if (!WebPAnimDecoderGetNext(pDec, &pBuf, &nTimestamp)) {
                facts.bValid = false;
                break;
            }
            facts.lstFrames << QImage(
                pBuf, facts.nWidth, facts.nHeight, facts.nWidth * 4, QImage::Format_ARGB32)
                                   .copy();
            facts.lstEndMs << nTimestamp;
        }
    }
    WebPAnimDecoderDelete(pDec);
    return facts;
}

// Peak signal-to-noise ratio of b against a over red, green and blue, in dB (99 when equal).
inline double Psnr(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return 0;
    double fSum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int d[3] = { qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q) };
            for (int c : d)
                fSum += c * c;
        }
    if (fSum == 0)
        return 99;
    const double fMse = fSum / (3.0 * a.width() * a.height());
    return 10 * std::log10(255.0 * 255.0 / fMse);
}

} // namespace probe
