#pragma once
// Finer colours for the lower Compress levels. The engine's adaptive palette keeps the most
// distinct colours of a GIF, not the ones that cost least: below 256 colours a dithered blue
// area may go black and red text pink. This option hands the engine a palette from the
// recording encoder's quantizer instead (exact counts, error-driven cuts, refinement), made from
// what a viewer sees, and lets the engine map every frame onto it. Slower, as it counts every
// pixel of every composed frame. Plain C++: the desktop program and tavrel-compress share it.

#include <cstdio>

struct Gif_Colormap;
struct Gif_Stream;

// Colour counts from which the engine's own palette stays: at 256 colours it keeps the
// recording encoder's files lossless.
constexpr int kFinerColorsFrom = 256;

// A palette of at most nColors (1 to 256) colours for what the stream shows: every frame drawn
// over what the earlier frames and their disposals left on the screen, each such picture counted
// whole by the recording encoder's quantizer (screen pixels still transparent are not counted).
// Images without pixel rows are decoded for the count and released again. Returns a new colormap
// that the caller deletes, or null when the stream shows no opaque pixel or memory runs out.
Gif_Colormap* FinerPalette(Gif_Stream* pStream, int nColors);

// The engine's compress with the finer palette when nColors is below kFinerColorsFrom, else
// compress itself: the same arguments, messages and result (0 when no error was reported).
int CompressFinerColors(int nColors, const char* strInput, const char* strOutput);
// The same into an open stream, as the engine's compress_to_stream writes (*pWritten: whether a
// complete GIF reached it).
int CompressFinerColorsToStream(
    int nColors, const char* strInput, FILE* pOutput, const char* strOutputName, int* pWritten);
