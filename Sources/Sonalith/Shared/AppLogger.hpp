#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith::systemlog {
class SystemLogger;
}

namespace sonalith {

// The engine's logger. Every component holds its own, made with a category naming the component.
//
// Every message goes to the system log when the log accepts its type (debug and info with their own
// types, notice with the default type, warning and error with the error type, fault with the fault
// type). Warning, error and fault are in addition written at once to standard error as one line:
//
//     [HH:mm:ss.SSS] [WARN] [Sonalith.<category>] <message>
//
// with the local time and the words "WARN", "ERROR", "FAULT". Nothing is ever written to standard
// output except "Failed to write to stderr: <reason>" when standard error cannot be written.
//
// A small value: copies are independent and equivalent. Every operation may be called from any
// thread and none throws.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    // The level with this raw value; none outside 0 to 5.
    static std::optional<Level> levelFromRawValue(int rawValue);

    // The word the console line shows for a level: "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
    static const char* consoleWord(Level level);

    // The complete console line for a level, category and message at a given time, line feed included.
    static std::string consoleLine(Level level, std::string_view category, std::string_view message,
                                   std::chrono::system_clock::time_point time);

    // The process-wide subsystem that `AppLogger(category)` reads when a logger is made; "com.quenwave"
    // at start. May be read and set from any thread; loggers already made keep their subsystem.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    // Receives every message of every logger, at every level, after it was logged, on the logging
    // thread. Debug and info lines reach no stream a test can read, so tests that check them set
    // one; the product sets none. An empty function removes it. It must not log itself.
    using Observer = std::function<void(Level level, std::string_view category, std::string_view message)>;
    static void setObserver(Observer observer);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(std::string_view message) const noexcept;
    void info(std::string_view message) const noexcept;
    void notice(std::string_view message) const noexcept;
    void warning(std::string_view message) const noexcept;
    void error(std::string_view message) const noexcept;
    void fault(std::string_view message) const noexcept;

private:
    void log(Level level, std::string_view message) const noexcept;
    static void logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) noexcept;

    // Immutable once made, so copies of the logger share it.
    std::shared_ptr<const systemlog::SystemLogger> osLogger_;
    std::string subsystem_;
    std::string category_;
};

}  // namespace sonalith
