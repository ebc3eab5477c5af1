#include "recording/sparememory.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Larger than any machine's memory, and than a sanitizer's allocator accepts without ending the
// process: such a request is answered without asking.
constexpr qint64 kNeverSpare = qint64(1) << 40;

// Called through a pointer the compiler cannot see through: a block that is allocated and freed
// unused is otherwise taken out of the program, and with it the question.
void* (*volatile gpfnAllocate)(size_t) = std::malloc;

} // namespace

bool HasSpareMemory(qint64 nBytes)
{
    if (nBytes <= 0)
        return true;
    if (nBytes >= kNeverSpare)
        return false;
    void* pBlock = gpfnAllocate(size_t(nBytes));
    if (pBlock == nullptr)
        return false;
    std::free(pBlock);
    return true;
}

void ReturnLargeBlocksAtOnce()
{
#if defined(__GLIBC__)
    // The C library's own defaults; set explicitly, they are no longer raised as blocks are freed.
    const int nThreshold = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, nThreshold);
    mallopt(M_TRIM_THRESHOLD, nThreshold);
#endif
}

void ReturnFreedMemory()
{
#if defined(__GLIBC__)
    // Every heap, the worker threads' included.
    malloc_trim(0);
#endif
}
