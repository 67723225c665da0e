// Asks for huge pages for a large block that has not been written yet: one
// fault per 2 MB instead of one per 4 KB when it is first written, and fewer
// TLB misses when it is read out of order. A hint; nothing if refused.
#ifndef BROLVANE_HUGE_PAGES_H
#define BROLVANE_HUGE_PAGES_H

#include <cstddef>
#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#endif

inline void hugePages(void *at, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = (uintptr_t) 1 << 21;
    // (a block of 3 huge pages holds 2 whole ones wherever it starts: the
    // 8 MB of a million doubles hold 3)
    if (bytes < 3 * huge)
        return;
    uintptr_t from = ((uintptr_t) at + huge - 1) & ~(huge - 1);
    uintptr_t to = ((uintptr_t) at + bytes) & ~(huge - 1);
    if (to > from)
        madvise((void *) from, to - from, MADV_HUGEPAGE);
#else
    (void) at;
    (void) bytes;
#endif
}

#endif
