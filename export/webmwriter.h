#pragma once
// WebM with VP9 (libvpx through libavcodec), the format browsers play without a plug-in.

#include "export/videowriter.h"

class WebmWriter : public VideoWriter {
public:
    WebmWriter();
};
