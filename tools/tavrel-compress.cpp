// tavrel-compress: compresses a GIF through the engine's driver, the same code path as the
// preview's Compress menu (merge the frames, reduce to COLORS colours, optimise, write).
//
//   tavrel-compress COLORS IN.gif OUT.gif
//
// The engine's messages go to standard error. Exit status: 0 when the run reported no error,
// 1 when it did (the output may still have been written, as the messages say), 2 with a usage
// line when the arguments are wrong. On a terminal, standard error also shows how far the run
// has come.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "sorbex.h"

namespace {

// ---- progress on a terminal ----------------------------------------------------------------
// A person at a terminal sees a long run advance: one line on standard error, "tavrel-compress:
// 42%", redrawn in place as the run's progress rises and closed with a newline at 100%. Engine
// messages wipe the line before they print and it is drawn again below them. When standard error
// is a file or a pipe nothing of this is printed, so scripts read the messages alone.

int gnPercentShown = -1; // the percentage on the line now; -1 = no line
int gnPercent = 0; // the run's latest percentage

void DrawProgress()
{
    std::fprintf(stderr, "\rtavrel-compress: %3d%%", gnPercent);
    std::fflush(stderr);
    gnPercentShown = gnPercent;
}

void WipeProgress()
{
    if (gnPercentShown >= 0)
        std::fputs("\r                      \r", stderr);
    gnPercentShown = -1;
}

void OnProgress(long nDone, long nTotal, void*)
{
    gnPercent = static_cast<int>(nDone * 100 / nTotal);
    if (gnPercent != gnPercentShown)
        DrawProgress();
    if (nDone == nTotal) {
        std::fputc('\n', stderr);
        gnPercentShown = -1;
    }
}

// The engine flushes every message, so each arrives here whole.
ssize_t WriteMessage(void*, const char* data, size_t size)
{
    const bool bShown = gnPercentShown >= 0;
    WipeProgress();
    std::fwrite(data, 1, size, stderr);
    if (bShown && size > 0 && data[size - 1] == '\n')
        DrawProgress();
    std::fflush(stderr);
    return static_cast<ssize_t>(size);
}

void StartTerminalProgress()
{
    if (!isatty(STDERR_FILENO))
        return;
    cookie_io_functions_t io = { nullptr, WriteMessage, nullptr, nullptr };
    message_file = fopencookie(nullptr, "w", io);
    progress_hook = OnProgress;
}

void EndTerminalProgress()
{
    progress_hook = nullptr;
    if (message_file)
        std::fclose(message_file);
    message_file = nullptr;
}

int Usage(const char* strReason)
{
    std::fprintf(stderr,
        "tavrel-compress: %s\nusage: tavrel-compress COLORS IN.gif OUT.gif\n"
        "  COLORS is a palette size from 2 to 256\n",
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
    if (argc != 4)
        return Usage(argc < 4 ? "missing operand" : "too many operands");
    const int nColors = ParseColors(argv[1]);
    if (nColors == 0)
        return Usage("COLORS must be a whole number from 2 to 256");
    if (!*argv[2] || !*argv[3])
        return Usage("empty file name");
    StartTerminalProgress();
    const int nResult = compress(nColors, argv[2], argv[3]);
    EndTerminalProgress();
    return nResult;
}
