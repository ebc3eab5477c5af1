#pragma once
// Animated WebP through libwebp's animation encoder: full colour and alpha, looping forever like
// the GIF, each frame's delay kept to the millisecond.

#include "export/exportwriter.h"

class WebpWriter : public ExportWriter {
public:
    // Lossless keeps every pixel exactly; otherwise nQuality (0 to 100) trades size for fidelity.
    explicit WebpWriter(bool bLossless, int nQuality = 75);
    bool Write(ExportSource& src, const QString& strPath, const Progress& fnProgress,
        QString* pError) override;

private:
    bool bLossless;
    int nQuality;
};
