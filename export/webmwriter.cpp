#include "export/webmwriter.h"

// Constant quality 32 (libvpx's usual default for VP9) with no bit-rate cap. libvpx's slowest
// settings take minutes for a short recording; speed 4 with row threads is near them in size and
// many times faster.
WebmWriter::WebmWriter()
    : VideoWriter("webm", "libvpx-vp9",
        { { "crf", "32" }, { "b", "0" }, { "deadline", "good" }, { "cpu-used", "4" },
            { "row-mt", "1" } })
{
}
