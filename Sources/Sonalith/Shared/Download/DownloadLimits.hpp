#pragma once

#include <cstdint>

namespace sonalith {

// Bounds of the transfers whose size the registry does not vouch for, far above any real file
// of their kind, so that a server that sends without end fails the transfer with a clear error
// instead of exhausting memory or the disk.
struct DownloadLimits {
    // A small file fetched into memory (a vocabulary, a tokenizer or another JSON file): the
    // largest real ones hold a few megabytes.
    std::int64_t maxDataBytes = 32LL * 1024 * 1024;
    // A file streamed to disk whose listing gives no size: the largest weight file of a
    // supported model set holds a few gigabytes.
    std::int64_t maxUnlistedFileBytes = 16LL * 1024 * 1024 * 1024;
};

}  // namespace sonalith
