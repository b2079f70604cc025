#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Host/HostFacts.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith {

// Describes the machine the engine runs on and measures the process's resident memory.
// All operations are thread-safe and never fail.
struct SystemInfo {
    // Built for Apple hardware? Never on this platform; kept so that callers can ask.
    static constexpr bool isAppleSilicon = false;
    static constexpr bool isIntelMac = false;

    // One line, no line feed:
    // "<OS name> <OS version>, arch=<arch>, chip=<chip>, cores=<active>/<total>, mem=<memory>, rosetta=<flag>"
    // The chip is the processor brand, else the hardware model, else "UnknownChip"; the memory reads
    // like "16 GB"; the flag is "true" only when the program runs translated.
    static std::string summary();
    static std::string summary(const host::HostFacts& facts);

    // Logs "Host environment: " + summary() at info level through `logger`, the first time only in
    // this process; later calls, from any thread, do nothing.
    static void logOnce(const AppLogger& logger);

    static std::optional<std::uint64_t> currentResidentMemoryBytes();
    static std::optional<std::uint64_t> peakResidentMemoryBytes();

    // A byte count in powers of 1024 as a memory figure: "512 bytes", "1 KB", "1.5 MB", "16 GB",
    // "1.75 GB" (no decimals for KB, one for MB, two from GB up, trailing zeros dropped).
    static std::string memoryByteCountText(std::uint64_t bytes);
};

// Remembers whether the host line has been logged. `shared()` is the process's one reporter; other
// instances exist only for tests.
class SystemInfoReporter {
public:
    SystemInfoReporter() = default;
    SystemInfoReporter(const SystemInfoReporter&) = delete;
    SystemInfoReporter& operator=(const SystemInfoReporter&) = delete;

    static SystemInfoReporter& shared();

    // Logs the host line through `logger` unless this reporter already has; returns whether this
    // call logged it.
    bool logIfNeeded(const AppLogger& logger);

private:
    std::mutex mutex_;
    bool didLog_ = false;
};

}  // namespace sonalith
