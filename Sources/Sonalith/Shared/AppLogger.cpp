/*
 * Carries each message from a category-bound logger to three sinks in turn: the system logger,
 * standard error for warning and above, and an optional process-wide observer. Two pieces of
 * shared state live in function-local statics guarded by mutexes: the default subsystem, read when
 * a logger is built from a category alone, and the observer slot. The observer is copied out of
 * its slot under the lock and then run without it, so a concurrent setObserver cannot destroy it
 * mid-call. Each sink catches exceptions, so every logging call stays noexcept.
 */
#include "Sonalith/Shared/AppLogger.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "Platform/SystemLog/ConsoleWriter.hpp"
#include "Platform/SystemLog/SystemLogger.hpp"

namespace sonalith {
namespace {

using systemlog::LogType;

// Constructed on first use, which C++ makes thread-safe, so no static initialisation order between
// files is involved.
std::mutex& defaultSubsystemMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& defaultSubsystemStorage() {
    static std::string subsystem = "com.quenwave";
    return subsystem;
}

// Warning and error share the system log's error type; they are told apart only on the console
// line and by the observer.
LogType logType(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return LogType::debug;
        case AppLogger::Level::info: return LogType::info;
        case AppLogger::Level::notice: return LogType::defaultType;
        case AppLogger::Level::warning: return LogType::error;
        case AppLogger::Level::error: return LogType::error;
        case AppLogger::Level::fault: return LogType::fault;
    }
    // Reached only for a value outside the enumerators, such as one cast from an unchecked
    // integer.
    return LogType::defaultType;
}

struct ObserverSlot {
    std::mutex mutex;
    std::shared_ptr<const AppLogger::Observer> observer;
    // Lets each log call skip the mutex entirely when no observer is set.
    std::atomic<bool> isSet{false};
};

ObserverSlot& observerSlot() {
    static ObserverSlot slot;
    return slot;
}

void notifyObserver(AppLogger::Level level, std::string_view category, std::string_view message) noexcept {
    auto& slot = observerSlot();
    // The acquire load pairs with the release store in setObserver; the mutex is still taken to
    // copy the pointer itself.
    if (!slot.isSet.load(std::memory_order_acquire)) return;
    std::shared_ptr<const AppLogger::Observer> observer;
    {
        std::lock_guard lock(slot.mutex);
        observer = slot.observer;
    }
    // Exceptions thrown by the observer are swallowed, keeping this noexcept.
    try {
        if (observer) (*observer)(level, category, message);
    } catch (...) {
    }
}

bool writesToConsole(AppLogger::Level level) {
    return level == AppLogger::Level::warning || level == AppLogger::Level::error || level == AppLogger::Level::fault;
}

// "HH:mm:ss.SSS" in the process's local time zone; milliseconds are truncated, not rounded.
std::string formatClockTime(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t wholeSeconds = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    // The reentrant POSIX form, since std::localtime shares one static buffer across threads.
    localtime_r(&wholeSeconds, &local);
    // Sixteen bytes hold the twelve characters of HH:mm:ss.SSS plus the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(milliseconds));
    return text;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
    // Any value from 0 to 5 maps onto the enumerator with that raw value, because the enum numbers
    // them contiguously.
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Level>(rawValue);
}

const char* AppLogger::consoleWord(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    return "NOTICE";
}

std::string AppLogger::consoleLine(Level level, std::string_view category, std::string_view message,
                                   std::chrono::system_clock::time_point time) {
    std::string line;
    // Forty bytes cover the brackets, the time, the level word, the "Sonalith." prefix and the
    // line feed, so the line usually needs one allocation.
    line.reserve(40 + category.size() + message.size());
    line.append("[").append(formatClockTime(time)).append("] [").append(consoleWord(level));
    line.append("] [Sonalith.").append(category).append("] ").append(message).append("\n");
    return line;
}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(defaultSubsystemMutex());
    return defaultSubsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(defaultSubsystemMutex());
    defaultSubsystemStorage() = std::move(subsystem);
}

void AppLogger::setObserver(Observer observer) {
    auto& slot = observerSlot();
    std::lock_guard lock(slot.mutex);
    // An empty function clears the slot; a non-empty one moves into a new shared object, so a call
    // still running the previous observer keeps its own reference.
    slot.observer = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
    // Stored under the same lock that wrote the pointer, with release order for the unlocked check
    // in notifyObserver.
    slot.isSet.store(slot.observer != nullptr, std::memory_order_release);
}

// The default subsystem is read once here; later setDefaultSubsystem calls do not reach this
// logger.
AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(std::make_shared<const systemlog::SystemLogger>(subsystem, category)),
      subsystem_(std::move(subsystem)),
      category_(std::move(category)) {}

void AppLogger::debug(std::string_view message) const noexcept { log(Level::debug, message); }
void AppLogger::info(std::string_view message) const noexcept { log(Level::info, message); }
void AppLogger::notice(std::string_view message) const noexcept { log(Level::notice, message); }
void AppLogger::warning(std::string_view message) const noexcept { log(Level::warning, message); }
void AppLogger::error(std::string_view message) const noexcept { log(Level::error, message); }
void AppLogger::fault(std::string_view message) const noexcept { log(Level::fault, message); }

void AppLogger::log(Level level, std::string_view message) const noexcept {
    try {
        // The system logger comes first, then the console for warning and above, then the
        // observer; each is guarded, so a failing sink does not stop the next.
        osLogger_->emit(logType(level), message);
    } catch (...) {
        // Logging never fails towards its caller; a message that cannot even be formed is dropped.
    }
    if (writesToConsole(level)) logToConsoleSynchronously(level, category_, message);
    notifyObserver(level, category_, message);
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) noexcept {
    try {
        // The clock is read here for each line, and any failure to build or write the line is
        // swallowed.
        systemlog::writeLineToStandardError(consoleLine(level, category, message, std::chrono::system_clock::now()));
    } catch (...) {
    }
}

}  // namespace sonalith
