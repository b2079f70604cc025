/*
 * Builds the host summary line from host::HostFacts, with memory formatted by memoryByteCountText,
 * and forwards resident-memory queries to the host layer. It also logs the summary once per
 * process through the shared SystemInfoReporter, whose mutex and flag make the first caller the
 * only one to log.
 */
#include "Sonalith/Shared/SystemInfo.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "Platform/Host/ProcessMemory.hpp"

namespace sonalith {
namespace {

// Drops trailing zeros (and a trailing point) of a fixed-point text: "16.00" -> "16", "1.50" -> "1.5".
std::string withoutTrailingZeros(std::string text) {
    // Without a point, as in the zero-decimal KB text, the zeros are digits of the number and must
    // stay: "100" stays "100".
    if (text.find('.') == std::string::npos) return text;
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

std::string chipName(const host::HostFacts& facts) {
    // An empty brand counts as absent, so a present but blank value falls through to the hardware
    // model.
    if (facts.processorBrand && !facts.processorBrand->empty()) return *facts.processorBrand;
    if (facts.hardwareModel && !facts.hardwareModel->empty()) return *facts.hardwareModel;
    return "UnknownChip";
}

}  // namespace

std::string SystemInfo::memoryByteCountText(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr std::array<int, 6> decimals{0, 1, 2, 2, 2, 2};
    // Starts in KB and divides while the value reaches 1024, stopping at EB. For example,
    // 1610612736 bytes go to 1572864 KB, then 1536 MB, then 1.5 GB, which prints as "1.50" and is
    // trimmed to "1.5 GB".
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    char text[48];
    // KB has no decimals, so 1536 bytes (1.5 KB) print as "2 KB".
    std::snprintf(text, sizeof text, "%.*f", decimals[unit], value);
    return withoutTrailingZeros(text) + " " + units[unit];
}

std::string SystemInfo::summary(const host::HostFacts& facts) {
    std::string line = facts.operatingSystemName;
    if (!facts.operatingSystemVersion.empty()) line += " " + facts.operatingSystemVersion;
    line += ", arch=" + facts.architecture;
    line += ", chip=" + chipName(facts);
    line += ", cores=" + std::to_string(facts.activeProcessors) + "/" + std::to_string(facts.totalProcessors);
    line += ", mem=" + memoryByteCountText(facts.physicalMemoryBytes);
    line += std::string(", rosetta=") + (facts.isTranslated ? "true" : "false");
    return line;
}

std::string SystemInfo::summary() { return summary(host::currentHostFacts()); }

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() { return host::residentMemoryBytes(); }

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() { return host::peakResidentMemoryBytes(); }

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter reporter;
    return reporter;
}

bool SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
    // Held while logging so that a second first-loader waits and then finds the line written.
    std::lock_guard lock(mutex_);
    if (didLog_) return false;
    // The flag is set before logging, so the line is never written twice even if the logger
    // throws.
    didLog_ = true;
    logger.info("Host environment: " + SystemInfo::summary());
    return true;
}

}  // namespace sonalith
