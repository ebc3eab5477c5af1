// tavrel-compress: compresses a GIF through the engine's driver, the same code path as the
// preview's Compress menu (merge the frames, reduce to COLORS colours, optimise, write).
//
//   tavrel-compress COLORS IN.gif OUT.gif
//   tavrel-compress --finer-colors COLORS IN.gif OUT.gif
//
// --finer-colors takes the palette of a level below 256 colours from the recording encoder's
// quantizer, as the Compress menu's "Finer Colours" does: colours closer to the input's, at the
// cost of counting every pixel of every frame.
//
// The engine's messages go to standard error. Exit status: 0 when the run reported no error,
// 1 when it did (the output may still have been written, as the messages say), 2 with a usage
// line when the arguments are wrong.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "preview/finercolors.h"
#include "sorbex.h"

namespace {

int Usage(const char* strReason)
{
    std::fprintf(stderr,
        "tavrel-compress: %s\nusage: tavrel-compress COLORS IN.gif OUT.gif\n"
        "       tavrel-compress --finer-colors COLORS IN.gif OUT.gif\n"
        "  COLORS is a palette size from 2 to 256\n"
        "  --finer-colors: below 256, a palette closer to the input's colours (slower)\n",
        strReason);
    return 2;
}

// The colour count the whole argument spells in decimal, or 0 when it is not one from 2 to 256.
int ParseColors(const char* strArg)
{
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(strArg, &end, 10);
    if (errno != 0 || end == strArg || *end != '\0' || n < 2 || n > 256)
        return 0;
    return static_cast<int>(n);
}

} // namespace

int main(int argc, char** argv)
{
    const bool bFiner = argc > 1 && std::strcmp(argv[1], "--finer-colors") == 0;
    if (bFiner) {
        --argc;
        ++argv;
    }
    if (argc != 4)
        return Usage(argc < 4 ? "missing operand" : "too many operands");
    const int nColors = ParseColors(argv[1]);
    if (nColors == 0)
        return Usage("COLORS must be a whole number from 2 to 256");
    if (!*argv[2] || !*argv[3])
        return Usage("empty file name");
    return bFiner ? CompressFinerColors(nColors, argv[2], argv[3])
                  : compress(nColors, argv[2], argv[3]);
}
