/*
 * Gives the kernel advice on the whole pages inside a byte range. The range is rounded inward to
 * page boundaries, so partial pages at either end are never touched. mapForWriting asks for the
 * pages to be populated writable, only where MADV_POPULATE_WRITE exists and the range is large
 * enough. dropFilePages hands them back with MADV_DONTNEED.
 */
#include "Platform/ModelRuntime/FreshPages.hpp"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace sonalith::ml {

namespace {

// Gives `advice` for the whole pages inside the range, when there are any.
void adviseWholePages(const void* memory, size_t bytes, int advice) {
    // The page size is queried once, on the first call, and kept.
    static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Begin rounds up and end rounds down. With 4096-byte pages, memory 0x1100 and 0x3000 bytes:
    // begin 0x2000, end 0x4000, one page.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(memory) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) / page * page;
    // A range inside a single page leaves end <= begin and gives no advice; the madvise result is
    // ignored, so the advice is best effort.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

void mapForWriting(void* memory, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    // Null and ranges under 64 KB return without a system call.
    if (memory == nullptr || bytes < minMappedAheadBytes) return;
    adviseWholePages(memory, bytes, MADV_POPULATE_WRITE);
#else
    (void)memory;
    (void)bytes;
#endif
}

void dropFilePages(const void* memory, size_t bytes) {
    if (memory != nullptr && bytes > 0) adviseWholePages(memory, bytes, MADV_DONTNEED);
}

}  // namespace sonalith::ml
