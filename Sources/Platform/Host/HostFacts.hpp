#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith::host {

// What the engine reports about the machine it runs on, read from /proc, /sys, /etc/os-release,
// uname(2) and sysconf(3).
struct HostFacts {
    std::string operatingSystemName;     // os-release NAME, else the kernel name ("Linux")
    std::string operatingSystemVersion;  // "Version <VERSION> (Kernel <release>)", or "Kernel <release>"
    std::string architecture;            // uname machine, for example "x86_64" or "aarch64"
    std::optional<std::string> processorBrand;  // /proc/cpuinfo "model name"
    std::optional<std::string> hardwareModel;   // DMI product name
    long activeProcessors = 0;           // processors online
    long totalProcessors = 0;            // processors configured
    std::uint64_t physicalMemoryBytes = 0;
    bool isTranslated = false;           // the program runs on a machine of another instruction set
};

// Reads the facts of this machine. Never fails: a value that cannot be read is left empty.
HostFacts currentHostFacts();

// The processors the calling thread may run on: its affinity mask, which taskset and cpusets
// narrow below the processors online (what nproc prints). Threads sized to the machine instead
// would queue for the cores they may use. The processors online when the mask cannot be read;
// at least 1.
int usableProcessorCount();

// The value of the first "model name" line of /proc/cpuinfo text; nothing when absent or blank.
std::optional<std::string> processorBrandFromCpuInfo(std::string_view cpuInfo);

// NAME and the version of /etc/os-release text (VERSION, else VERSION_ID), unquoted; empty when absent.
struct OsRelease {
    std::string name;
    std::string version;
};
OsRelease parseOsRelease(std::string_view text);

// Whether a program built for `buildArchitecture` runs translated on a kernel reporting
// `machineArchitecture`: true when the two belong to different instruction-set families
// (x86 and Arm, say); a 32-bit build on its 64-bit family is not translated.
bool isTranslatedArchitecture(std::string_view buildArchitecture, std::string_view machineArchitecture);

// The architecture this program was compiled for, in uname's spelling ("x86_64", "aarch64" ...).
std::string_view buildArchitecture();

}  // namespace sonalith::host
