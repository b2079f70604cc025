#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonalith::systemlog {

// The entry types of the system log, from least to most serious.
enum class LogType { debug, info, defaultType, error, fault };

// The syslog(3) priority an entry of this type is sent with:
// debug LOG_DEBUG, info LOG_INFO, default LOG_NOTICE, error LOG_ERR, fault LOG_CRIT.
int syslogPriority(LogType type);

// Reads a threshold name as set in SONALITH_SYSLOG_LEVEL: "debug", "info", "default" (or "notice"),
// "error" or "fault", in any letter case, names the lowest enabled type; "off" and "none" turn the
// system log off. `understood` is false for any other text.
struct ThresholdSetting {
    bool understood = false;
    std::optional<LogType> threshold;  // lowest enabled type; empty means logging is off
};
ThresholdSetting parseThreshold(std::string_view text);

// One log object for a subsystem and category, sending entries to syslog(3).
//
// Which types are enabled is read from the environment variable SONALITH_SYSLOG_LEVEL when the
// object is made: the named type and every more serious one are enabled. Unset, empty or not
// understood means "default": notice-level entries and above reach the system log, while debug and
// info entries stay off unless asked for, as they would flood the log of a long-running service.
//
// Immutable after construction; safe to share between threads (syslog(3) is thread-safe).
class SystemLogger {
public:
    SystemLogger(std::string subsystem, std::string category);
    SystemLogger(std::string subsystem, std::string category, std::optional<LogType> threshold);

    bool isEnabled(LogType type) const;

    // Sends one entry "subsystem[category]: message" when the type is enabled; does nothing otherwise.
    void emit(LogType type, std::string_view message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    static constexpr const char* environmentVariable = "SONALITH_SYSLOG_LEVEL";

private:
    std::string subsystem_;
    std::string category_;
    std::optional<LogType> threshold_;
};

}  // namespace sonalith::systemlog
