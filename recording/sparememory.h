#pragma once

#include <QtGlobal>

// Memory checks for work that holds a great deal of it: the frames of an opened GIF, the frame
// editor's entries, an encoding's scaled copies.

// True when nBytes more could be allocated now. A block of that size is asked for and given back
// at once, untouched, so it costs no pages. Where the address space or the commit limit runs short
// (a limit on the process, strict overcommit) the answer comes before the work starts, rather than
// as an allocation that fails inside the window system's code, which ends the program.
bool HasSpareMemory(qint64 nBytes);

// Makes the C library give every large block (128 KB and more: a frame, a scaled copy) back to
// the system as it is freed, for the rest of the process. Left to itself it raises that limit to
// the largest block freed so far and keeps up to twice as much at the end of every thread's heap
// for reuse; after an encoding, whose threads each scaled and mapped frames of megabytes, the
// process would keep hundreds of megabytes it no longer uses. Called once, at start.
void ReturnLargeBlocksAtOnce();

// Gives the memory of freed smaller blocks back to the system: what the C library keeps in its
// heaps for reuse once the frames of an encoding or of a failed open have gone.
void ReturnFreedMemory();
