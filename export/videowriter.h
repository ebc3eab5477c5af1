#pragma once
// The video formats' common part: frames converted to YUV 4:2:0, encoded by a libavcodec encoder
// chosen by name and muxed by libavformat into the file that WriteReplacing hands over. Every
// frame keeps its own time (a time base of 1/100 s, the GIF's unit), so the file plays at the
// editor's delays rather than at one fixed rate. 4:2:0 needs even sides: an odd width or height
// gets one more column or row, a copy of the last one.

#include <QByteArray>
#include <QList>
#include <QPair>

#include "export/exportwriter.h"

class VideoWriter : public ExportWriter {
public:
    bool Write(ExportSource& src, const QString& strPath, const Progress& fnProgress,
        QString* pError) override;

    // False when this system's libavcodec lacks the encoder; EncoderName() says which one.
    bool HasEncoder() const;
    QString EncoderName() const { return QString::fromLatin1(strEncoder); }

    // The size a video of pictures of this size has.
    static QSize CodedSize(const QSize& size);

protected:
    // strContainer names libavformat's muxer ("mp4"), strEncoder libavcodec's encoder
    // ("libx264"); lstOptions are handed to the encoder as they are.
    VideoWriter(QByteArray strContainer, QByteArray strEncoder,
        QList<QPair<QByteArray, QByteArray>> lstOptions);

private:
    QByteArray strContainer;
    QByteArray strEncoder;
    QList<QPair<QByteArray, QByteArray>> lstOptions;
};
