#include "export/mp4writer.h"

// x264's own default quality and speed (constant rate factor 23, preset medium): screen
// recordings come out far smaller than their GIF with text still sharp.
Mp4Writer::Mp4Writer()
    : VideoWriter("mp4", "libx264", { { "preset", "medium" }, { "crf", "26" } })
{
}
