#include "Platform/ModelRuntime/FreshPages.hpp"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace sonalith::ml {

void mapForWriting(void* memory, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    if (memory == nullptr || bytes < minMappedAheadBytes) return;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(memory) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)memory;
    (void)bytes;
#endif
}

}  // namespace sonalith::ml
