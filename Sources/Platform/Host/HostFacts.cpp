/*
 * Gathers facts about the host. currentHostFacts reads uname, os-release, /proc/cpuinfo, the DMI
 * product name and sysconf, fills each field it can read, and falls back to the kernel name or the
 * compile-time architecture when needed. The text parsers take plain text, so they can be given
 * any text. They share the line-splitting, trimming and unquoting helpers.
 * isTranslatedArchitecture compares architectures by family rather than by exact name.
 */
#include "Platform/Host/HostFacts.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace sonalith::host {
namespace {

// Text that is all whitespace gives an empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Nothing only when the file cannot be opened; otherwise the whole contents.
std::optional<std::string> readFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Calls `visit(line)` for each line of `text`.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
    // A last line without a newline is still visited, and a trailing newline adds no empty line:
    // "a\nb" visits "a" and "b", "a\n" only "a".
    while (!text.empty()) {
        const auto end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::string unquoted(std::string_view value) {
    value = trimmed(value);
    // Quotes are stripped only when both ends carry the same one: 'Foo' gives Foo, but "Foo' stays
    // as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    std::string result;
    for (size_t index = 0; index < value.size(); ++index) {
        // A backslash is dropped and the character after it kept: a\"b gives a"b. A lone trailing
        // backslash stays.
        if (value[index] == '\\' && index + 1 < value.size()) ++index;
        result.push_back(value[index]);
    }
    return result;
}

// Maps names to families so that 32-bit and 64-bit builds of one set match: i686 and x86_64 both
// give "x86", armv7l and aarch64 both "arm". An unknown name stands for itself.
std::string family(std::string_view architecture) {
    if (architecture == "x86_64" || architecture == "amd64" || architecture == "i386" || architecture == "i486" ||
        architecture == "i586" || architecture == "i686") {
        return "x86";
    }
    if (architecture == "aarch64" || architecture == "arm64" || architecture.starts_with("arm")) return "arm";
    if (architecture.starts_with("riscv")) return "riscv";
    if (architecture.starts_with("ppc")) return "ppc";
    if (architecture.starts_with("s390")) return "s390";
    return std::string(architecture);
}

}  // namespace

std::optional<std::string> processorBrandFromCpuInfo(std::string_view cpuInfo) {
    std::optional<std::string> brand;
    forEachLine(cpuInfo, [&](std::string_view line) {
        // A "model name" line with a blank value does not stop the search, so the first non-blank
        // one wins.
        if (brand) return;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != "model name") return;
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (!value.empty()) brand = std::string(value);
    });
    return brand;
}

OsRelease parseOsRelease(std::string_view text) {
    OsRelease release;
    std::string versionId;
    forEachLine(text, [&](std::string_view line) {
        const auto equals = line.find('=');
        // Lines without '=' and comment lines are skipped. A key that appears again overwrites its
        // earlier value.
        if (equals == std::string_view::npos || trimmed(line).starts_with('#')) return;
        const std::string_view key = trimmed(line.substr(0, equals));
        if (key == "NAME") release.name = unquoted(line.substr(equals + 1));
        if (key == "VERSION") release.version = unquoted(line.substr(equals + 1));
        if (key == "VERSION_ID") versionId = unquoted(line.substr(equals + 1));
    });
    // VERSION_ID is used only when VERSION is missing or empty.
    if (release.version.empty()) release.version = versionId;
    return release;
}

bool isTranslatedArchitecture(std::string_view buildArchitecture, std::string_view machineArchitecture) {
    // An unknown build architecture, or one the kernel does not report, never counts as
    // translated.
    if (buildArchitecture.empty() || machineArchitecture.empty()) return false;
    return family(buildArchitecture) != family(machineArchitecture);
}

std::string_view buildArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i686";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "ppc64le";
#elif defined(__s390x__)
    return "s390x";
#else
    return "";
#endif
}

HostFacts currentHostFacts() {
    HostFacts facts;
    struct utsname names {};
    const bool hasNames = ::uname(&names) == 0;
    // If uname fails, the kernel name falls back to "Linux", the release is left empty and the
    // architecture is the build's own.
    const std::string kernelName = hasNames ? names.sysname : "Linux";
    const std::string kernelRelease = hasNames ? names.release : "";
    facts.architecture = hasNames ? names.machine : std::string(buildArchitecture());

    // /etc/os-release comes first, then /usr/lib/os-release. With neither, the release stays empty
    // and the kernel facts are used.
    const OsRelease release = parseOsRelease(readFile("/etc/os-release").value_or(readFile("/usr/lib/os-release").value_or("")));
    facts.operatingSystemName = release.name.empty() ? kernelName : release.name;
    const std::string kernelPart = kernelRelease.empty() ? "" : "Kernel " + kernelRelease;
    if (release.version.empty()) {
        facts.operatingSystemVersion = kernelPart;
    } else {
        // VERSION "22.04 LTS" with kernel release "6.5.0" gives "Version 22.04 LTS (Kernel
        // 6.5.0)".
        facts.operatingSystemVersion = "Version " + release.version + (kernelPart.empty() ? "" : " (" + kernelPart + ")");
    }

    if (auto cpuInfo = readFile("/proc/cpuinfo")) facts.processorBrand = processorBrandFromCpuInfo(*cpuInfo);
    if (auto product = readFile("/sys/devices/virtual/dmi/id/product_name")) {
        const std::string_view model = trimmed(*product);
        if (!model.empty()) facts.hardwareModel = std::string(model);
    }

    // sysconf returns -1 when it cannot tell; that becomes 0.
    facts.activeProcessors = std::max(0L, ::sysconf(_SC_NPROCESSORS_ONLN));
    facts.totalProcessors = std::max(0L, ::sysconf(_SC_NPROCESSORS_CONF));
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // Pages times page size is worked out in 64 bits. If either is unknown, the memory stays 0.
    if (pages > 0 && pageSize > 0) {
        facts.physicalMemoryBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
    facts.isTranslated = isTranslatedArchitecture(buildArchitecture(), facts.architecture);
    return facts;
}

int usableProcessorCount() {
    cpu_set_t set;
    // Pid 0 means the calling thread's mask, and the count is kept at 1 or more. If the call
    // fails, the online count is used instead.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace sonalith::host
