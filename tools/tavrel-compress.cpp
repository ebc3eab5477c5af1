// tavrel-compress: compresses a GIF through the engine's driver, the same code path as the
// preview's Compress menu (merge the frames, reduce to COLORS colours, optimise, write).
//
//   tavrel-compress COLORS IN.gif OUT.gif
//   tavrel-compress --finer-colors COLORS IN.gif OUT.gif
//   tavrel-compress --help | --version
//
// --finer-colors takes the palette of a level below 256 colours from the recording encoder's
// quantizer, as the Compress menu's "Finer Colours" does: colours closer to the input's, at the
// cost of counting every pixel of every frame.
//
// The engine's messages go to standard error under the tool's name. Exit status: 0 when the run
// reported no error, 1 when it did (the output may still have been written, as the messages say)
// or when IN.gif holds no image, 2 with a usage line when the arguments are wrong. OUT.gif is
// replaced only by a complete file: a write that fails part way leaves the old one as it was. On
// a terminal, standard error also shows how far the run has come.
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "preview/finercolors.h"
#include "recording/replacefile.h"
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
    // A run that stopped short leaves its line; what is printed after it starts a line of its own.
    WipeProgress();
    if (message_file)
        std::fclose(message_file);
    message_file = nullptr;
}

const char kUsage[]
    = "usage: tavrel-compress COLORS IN.gif OUT.gif\n"
      "       tavrel-compress --finer-colors COLORS IN.gif OUT.gif\n"
      "  COLORS is a palette size from 2 to 256\n"
      "  --finer-colors: below 256, a palette closer to the input's colours (slower)\n";

int Usage(const char* strReason)
{
    std::fprintf(stderr, "tavrel-compress: %s\n%s", strReason, kUsage);
    return 2;
}

// Prints one line under the tool's name, as the engine's messages are; returns the exit status 1.
__attribute__((format(printf, 1, 2))) int Fail(const char* strFormat, ...)
{
    std::fputs("tavrel-compress: ", stderr);
    va_list args;
    va_start(args, strFormat);
    std::vfprintf(stderr, strFormat, args);
    va_end(args);
    std::fputc('\n', stderr);
    return 1;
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

// Runs the engine into a new file beside strOutput, renamed over strOutput only once the engine
// wrote a complete GIF into it. Where no file can be made beside strOutput, nothing is read.
int Compress(int nColors, const char* strInput, const char* strOutput, bool bFiner)
{
    // A name the file layer cannot spell back byte for byte would be written somewhere else.
    const QString strTarget = QFile::decodeName(strOutput);
    if (QFile::encodeName(strTarget) != strOutput)
        return Fail("cannot write %s: the name is not valid in the system's encoding", strOutput);

    int nResult = 1;
    bool bRan = false, bWritten = false;
    QString strError;
    const bool bReplaced = WriteReplacingStream(
        strTarget,
        [&](FILE* pFile) {
            bRan = true;
            int nWritten = 0;
            nResult = bFiner
                ? CompressFinerColorsToStream(nColors, strInput, pFile, strOutput, &nWritten)
                : compress_to_stream(nColors, strInput, pFile, strOutput, &nWritten);
            // A failed write has been reported by the engine; a run without output by now too,
            // unless the input simply had no image.
            bWritten = nWritten != 0;
            return bWritten;
        },
        &strError);
    if (!bRan || (bWritten && !bReplaced))
        return Fail("cannot write %s: %s", strOutput, qPrintable(strError));
    if (!bWritten && nResult == 0)
        return Fail("%s: no images", std::strcmp(strInput, "-") == 0 ? "<stdin>" : strInput);
    return nResult;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "Compresses a GIF to COLORS colours and optimises its animation.\n%s", kUsage);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tavrel-compress %s\n", TAVREL_VERSION);
            return 0;
        }
    }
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
    program_name = "tavrel-compress";
    StartTerminalProgress();
    const int nResult = Compress(nColors, argv[2], argv[3], bFiner);
    EndTerminalProgress();
    return nResult;
}
