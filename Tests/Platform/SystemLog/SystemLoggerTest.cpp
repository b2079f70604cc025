/*
 * Tests the system logger. parseThreshold turns setting text into an understood flag and an
 * optional lowest enabled type. A logger enables its threshold type and every later entry of
 * allTypes. A logger built without a threshold reads it from the environment variable when it is
 * constructed, and each type maps to one syslog priority. Environment tests set the variable,
 * build the logger and unset the variable at once, so the later checks pass only if the
 * constructor captured the value, and later tests start with the variable unset.
 */
#include "Platform/SystemLog/SystemLogger.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <vector>

namespace sonalith::systemlog {
namespace {

// Ordered from least to most serious. The threshold test compares positions in this vector and the
// environment test compares enum ordinals, so both rely on this order matching LogType's values.
const std::vector<LogType> allTypes{LogType::debug, LogType::info, LogType::defaultType, LogType::error,
                                    LogType::fault};

// name becomes the test-name suffix, text is what gets parsed, and the other two fields are the
// expected result. "off" and "none" are understood yet give no threshold, while unreadable text
// gives neither.
struct ThresholdCase {
    const char* name;
    const char* text;
    bool understood;
    std::optional<LogType> threshold;
};

class ParseThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ParseThresholdTest, readsTheSettingText) {
    const ThresholdSetting setting = parseThreshold(GetParam().text);
    EXPECT_EQ(setting.understood, GetParam().understood);
    EXPECT_EQ(setting.threshold, GetParam().threshold);
}

// Upper-case and capitalised names are accepted, and "notice" is read as defaultType.
INSTANTIATE_TEST_SUITE_P(
    Names, ParseThresholdTest,
    ::testing::Values(ThresholdCase{"debug", "debug", true, LogType::debug},
                      ThresholdCase{"infoUpperCase", "INFO", true, LogType::info},
                      ThresholdCase{"notice", "notice", true, LogType::defaultType},
                      ThresholdCase{"defaultName", "Default", true, LogType::defaultType},
                      ThresholdCase{"error", "error", true, LogType::error},
                      ThresholdCase{"fault", "fault", true, LogType::fault},
                      ThresholdCase{"off", "off", true, std::nullopt},
                      ThresholdCase{"none", "none", true, std::nullopt},
                      ThresholdCase{"empty", "", false, std::nullopt},
                      ThresholdCase{"unknown", "verbose", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// For lowest = 2 (defaultType), indices 0 and 1 must be disabled and 2 to 4 enabled. A logger
// built with nullopt has nothing enabled.
TEST(SystemLoggerTest, thresholdEnablesItsTypeAndEveryMoreSeriousOne) {
    for (size_t lowest = 0; lowest < allTypes.size(); ++lowest) {
        const SystemLogger logger("s", "c", allTypes[lowest]);
        for (size_t index = 0; index < allTypes.size(); ++index) {
            EXPECT_EQ(logger.isEnabled(allTypes[index]), index >= lowest) << lowest << " " << index;
        }
    }
    const SystemLogger off("s", "c", std::nullopt);
    for (LogType type : allTypes) EXPECT_FALSE(off.isEnabled(type));
}

struct EnvironmentCase {
    const char* name;
    const char* value;  // nullptr: variable unset
    LogType lowestEnabled;
};

class SystemLoggerEnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(SystemLoggerEnvironmentTest, readsTheThresholdWhenMade) {
    if (GetParam().value == nullptr) {
        ::unsetenv(SystemLogger::environmentVariable);
    } else {
        ::setenv(SystemLogger::environmentVariable, GetParam().value, 1);
    }
    const SystemLogger logger("com.quenwave", "ASR");
    ::unsetenv(SystemLogger::environmentVariable);
    for (LogType type : allTypes) {
        // Unset and unreadable values both fall back to defaultType, so debug and info stay off.
        EXPECT_EQ(logger.isEnabled(type), static_cast<int>(type) >= static_cast<int>(GetParam().lowestEnabled));
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, SystemLoggerEnvironmentTest,
                         ::testing::Values(EnvironmentCase{"unset", nullptr, LogType::defaultType},
                                           EnvironmentCase{"notUnderstood", "loud", LogType::defaultType},
                                           EnvironmentCase{"debug", "debug", LogType::debug},
                                           EnvironmentCase{"error", "error", LogType::error}),
                         [](const auto& info) { return std::string(info.param.name); });

// "off" is understood and disables everything, unlike an unreadable value, which keeps the
// defaultType threshold.
TEST(SystemLoggerTest, offSettingDisablesEveryType) {
    ::setenv(SystemLogger::environmentVariable, "off", 1);
    const SystemLogger logger("com.quenwave", "ASR");
    ::unsetenv(SystemLogger::environmentVariable);
    for (LogType type : allTypes) EXPECT_FALSE(logger.isEnabled(type));
}

TEST(SystemLoggerTest, mapsTypesToSyslogPriorities) {
    EXPECT_EQ(syslogPriority(LogType::debug), LOG_DEBUG);
    EXPECT_EQ(syslogPriority(LogType::info), LOG_INFO);
    EXPECT_EQ(syslogPriority(LogType::defaultType), LOG_NOTICE);
    EXPECT_EQ(syslogPriority(LogType::error), LOG_ERR);
    EXPECT_EQ(syslogPriority(LogType::fault), LOG_CRIT);
}

// With a fault threshold, the fault entry emitted below is of an enabled type.
TEST(SystemLoggerTest, keepsSubsystemAndCategory) {
    const SystemLogger logger("com.sonalith.tts", "G2P", LogType::fault);
    EXPECT_EQ(logger.subsystem(), "com.sonalith.tts");
    EXPECT_EQ(logger.category(), "G2P");
    logger.emit(LogType::fault, "entry with % signs %s %n");  // must not be read as a format
}

}  // namespace
}  // namespace sonalith::systemlog
