#pragma once
// The GIF stream library of the sorbex engine: the in-memory model of a GIF, its reader and its
// writer. Plain records with public fields and free functions; no Qt. Declarations are grouped
// under the unit that defines them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

/* ---- stream_model.cpp: streams, images, colormaps, comments, extensions ---------------- */

/* ---- stream_reader.cpp: reading files and memory buffers --------------------------------- */

/* ---- gifwrite.cpp: writing streams and compressing images with LZW ----------------------- */

/* ---- unoptimizer.cpp: expanding optimised animations into full frames -------------------- */
