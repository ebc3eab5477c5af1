#pragma once
// MP4 with H.264 (x264 through libavcodec) at the settings most players and sites take.

#include "export/videowriter.h"

class Mp4Writer : public VideoWriter {
public:
    Mp4Writer();
};
