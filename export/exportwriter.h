#pragma once
// The writers of Save As's formats other than GIF. Every writer takes its pictures from an
// ExportSource one at a time, in order, so a long recording at full size is never held twice in
// memory, and writes one file through WriteReplacing: a failed or cancelled write leaves an
// existing file as it was.

#include <QImage>
#include <QSize>
#include <QString>

#include <functional>

// The pictures to write: Count() frames, all of Size(), each shown for its delay.
class ExportSource {
public:
    virtual ~ExportSource() = default;
    virtual int Count() const = 0;
    virtual QSize Size() const = 0;
    // Frame i (0 <= i < Count()) into *pImage, Size() large, and its display time in 1/100 s into
    // *pDelay. Called for 0, 1, 2 ... in this order, each once. False (with *pError set) when the
    // frame cannot be had; the write then fails with that reason.
    virtual bool Frame(int i, QImage* pImage, int* pDelay, QString* pError) = 0;
};

class ExportWriter {
public:
    // Called after each frame with the number of frames done; returning false cancels the write.
    using Progress = std::function<bool(int nDone)>;

    virtual ~ExportWriter() = default;

    // Writes every frame of src into strPath, replacing an existing file only by a complete one.
    // Returns false with the reason in *pError on failure, and with *pError empty when fnProgress
    // cancelled; strPath is then as it was.
    virtual bool Write(
        ExportSource& src, const QString& strPath, const Progress& fnProgress, QString* pError)
        = 0;
};

// A frame's display time as the other formats keep it: a GIF delay of 0 (shown by every player
// for a short moment) becomes 1/100 s, so no two frames ever share a time stamp.
inline int ExportDelay(int nDelay) { return nDelay < 1 ? 1 : nDelay; }
