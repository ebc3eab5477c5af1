#pragma once
// Where Save As's other formats take their pictures from: the recording itself (full colour, the
// captions drawn, the output scale) when the preview comes from one, else the GIF it shows.

#include <QImageReader>
#include <QList>

#include "export/exportwriter.h"
#include "recording/cxframe.h"

// Pictures held in memory, each with its delay in 1/100 s; all must have the first one's size.
class ImageListSource : public ExportSource {
public:
    ImageListSource(QList<QImage> lstImages, QList<int> lstDelays);
    int Count() const override;
    QSize Size() const override;
    bool Frame(int i, QImage* pImage, int* pDelay, QString* pError) override;

private:
    QList<QImage> lstImages;
    QList<int> lstDelays;
};

// The frames a GIF of the recording holds: the first CxRecordingEncoder::kMaxFrames of
// lstFrames, each with the captions that cover it drawn (glstCaptions), scaled by fRatio percent
// as the encoder sizes them, with the editor's delays. The list must outlive the source and stay
// unchanged while it is read; frames are drawn on the calling thread.
class RecordingSource : public ExportSource {
public:
    RecordingSource(const QList<CxFrame*>& lstFrames, float fRatio);
    int Count() const override;
    QSize Size() const override;
    bool Frame(int i, QImage* pImage, int* pDelay, QString* pError) override;

private:
    const QList<CxFrame*>& lstFrames;
    float fRatio;
    int nCount;
    QSize size;
};

// The composed frames of a GIF file as a player shows them, read one after another.
class GifFileSource : public ExportSource {
public:
    explicit GifFileSource(const QString& strPath);
    int Count() const override;
    QSize Size() const override;
    bool Frame(int i, QImage* pImage, int* pDelay, QString* pError) override;

private:
    QImageReader reader;
    int nCount;
    QSize size;
};
