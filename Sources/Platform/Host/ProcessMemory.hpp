#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonalith::host {

// The resident memory of this process now (VmRSS of /proc/self/status), in bytes; nothing when the
// figure cannot be read.
std::optional<std::uint64_t> residentMemoryBytes();

// The peak resident memory of this process so far (VmHWM of /proc/self/status), in bytes.
std::optional<std::uint64_t> peakResidentMemoryBytes();

// The byte count of a "<key>:   <n> kB" line of /proc/<pid>/status text; nothing when the key is
// missing or its value is not a whole number of kB.
std::optional<std::uint64_t> statusFieldBytes(std::string_view statusText, std::string_view key);

}  // namespace sonalith::host
