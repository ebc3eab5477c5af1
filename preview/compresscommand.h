#pragma once

// Runs the engine's compression driver off the GUI thread. The engine keeps its state in
// process-wide variables, so runs are serialised here: one at a time in the whole process.

#include <functional>

class QString;

// The driver RunCompression calls: the engine's compress unless a test wraps it to observe a run
// in progress. Called on the worker thread.
using CompressFunction = int (*)(int nColors, const char* input, const char* output);
extern CompressFunction gpfnCompress;
// The driver a run with finer colours calls: CompressFinerColors (finercolors.h) unless a test
// wraps it.
extern CompressFunction gpfnCompressFiner;

// How far a run has come: nDone of nTotal steps, nTotal fixed for the run and nDone never falling;
// nDone == nTotal once, when the output is complete (the engine's progress_hook).
using CompressProgress = std::function<void(long nDone, long nTotal)>;

// Runs gpfnCompress(nColors, strInput, strOutput) (paths passed as UTF-8), or gpfnCompressFiner
// when bFinerColors is set, on a worker thread and returns its result: 0 on success, non-zero
// when the driver reported an error. The calling thread's event loop keeps running meanwhile, so
// windows repaint; callers block user input with a modal dialog. fnProgress, when given, is
// called on the calling thread, in order, with every step the engine reports before this
// returns. Returns 1 without running when another run is still in progress.
int RunCompression(int nColors, const QString& strInput, const QString& strOutput,
    bool bFinerColors = false, const CompressProgress& fnProgress = {});
