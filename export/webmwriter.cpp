#include "export/webmwriter.h"

// Constant quality 36 with no bit-rate cap: about the quality of the MP4's, at a smaller size.
// libvpx's slowest settings take minutes for a short recording; speed 4 with row threads is near
// them in size and many times faster.
WebmWriter::WebmWriter()
    : VideoWriter("webm", "libvpx-vp9",
        { { "crf", "36" }, { "b", "0" }, { "deadline", "good" }, { "cpu-used", "4" },
            { "row-mt", "1" } })
{
}
