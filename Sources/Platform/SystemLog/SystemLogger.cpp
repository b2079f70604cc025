/*
 * Maps log types to syslog priorities, reads threshold names and sends filtered entries to syslog.
 * A logger built without an explicit threshold reads SONALITH_SYSLOG_LEVEL once, in its
 * constructor. emit compares each entry's type with that stored threshold and formats
 * "subsystem[category]: message".
 */
#include "Platform/SystemLog/SystemLogger.hpp"

#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace sonalith::systemlog {
namespace {

constexpr LogType defaultThreshold = LogType::defaultType;

std::string lowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::optional<LogType> thresholdFromEnvironment() {
    const char* value = std::getenv(SystemLogger::environmentVariable);
    if (value == nullptr) return defaultThreshold;
    ThresholdSetting setting = parseThreshold(value);
    // An unset or unrecognised value falls back to the default type. A recognised "off" instead
    // yields an empty threshold, which turns logging off.
    return setting.understood ? setting.threshold : std::optional<LogType>(defaultThreshold);
}

}  // namespace

int syslogPriority(LogType type) {
    switch (type) {
        case LogType::debug: return LOG_DEBUG;
        case LogType::info: return LOG_INFO;
        case LogType::defaultType: return LOG_NOTICE;
        case LogType::error: return LOG_ERR;
        case LogType::fault: return LOG_CRIT;
    }
    // Unreachable for declared types. A value outside the enumeration is sent at LOG_NOTICE.
    return LOG_NOTICE;
}

ThresholdSetting parseThreshold(std::string_view text) {
    const std::string name = lowercased(text);
    if (name == "debug") return {true, LogType::debug};
    if (name == "info") return {true, LogType::info};
    if (name == "default" || name == "notice") return {true, LogType::defaultType};
    if (name == "error") return {true, LogType::error};
    if (name == "fault") return {true, LogType::fault};
    // Both names are understood but carry no threshold. The understood flag is what tells them
    // apart from unknown text, which also has none.
    if (name == "off" || name == "none") return {true, std::nullopt};
    return {false, std::nullopt};
}

SystemLogger::SystemLogger(std::string subsystem, std::string category)
    : SystemLogger(std::move(subsystem), std::move(category), thresholdFromEnvironment()) {}

SystemLogger::SystemLogger(std::string subsystem, std::string category, std::optional<LogType> threshold)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), threshold_(threshold) {}

bool SystemLogger::isEnabled(LogType type) const {
    // Relies on the enumeration order from debug (0) to fault (4). With threshold error (3), fault
    // passes and info (1) does not. An empty threshold disables every type.
    return threshold_.has_value() && static_cast<int>(type) >= static_cast<int>(*threshold_);
}

void SystemLogger::emit(LogType type, std::string_view message) const {
    if (!isEnabled(type)) return;
    std::string entry;
    entry.reserve(subsystem_.size() + category_.size() + message.size() + 4);
    entry.append(subsystem_).append("[").append(category_).append("]: ").append(message);
    // The entry is passed as the single argument of a fixed format, so a '%' in a message is text.
    ::syslog(LOG_USER | syslogPriority(type), "%s", entry.c_str());
}

}  // namespace sonalith::systemlog
