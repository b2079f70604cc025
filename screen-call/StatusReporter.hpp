#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kest {

// Owns the picker's standard output: the status lines and the once-only latch of the terminal
// status. Every status goes through `emit`; every end of the run goes through `finish`, so
// exactly one terminal status is ever written. Main thread only.
class StatusReporter {
public:
    // Receives the bytes of one write: a status line's JSON text, then separately "\n".
    using Sink = std::function<void(std::string_view bytes)>;

    // `matchCount` gives the count a "ready" line carries; `terminate` asks the program to end.
    StatusReporter(Sink sink, std::function<std::size_t()> matchCount,
                   std::function<void()> terminate);

    // The JSON text of one status line, without the line feed: "status" always, "number" when
    // given, "count" on "ready" only; compact, with "/" escaped. Nothing when the values cannot
    // be serialised (text that is not UTF-8).
    static std::optional<std::string> statusLine(const std::string& status,
                                                 const std::optional<std::string>& number,
                                                 std::size_t count);

    // Writes one status line; reads and changes no latch. A line that cannot be serialised is
    // dropped.
    void emit(const std::string& status, const std::optional<std::string>& number = std::nullopt);

    // Ends the run: the first call writes its status and asks for termination; later calls do
    // nothing at all.
    void finish(const std::string& status, const std::optional<std::string>& number = std::nullopt);

    bool isFinished() const { return finished_; }

    // Writes all bytes to file descriptor 1, unbuffered. A reader that has gone is not reported.
    static void writeToStandardOutput(std::string_view bytes);

private:
    Sink sink_;
    std::function<std::size_t()> matchCount_;
    std::function<void()> terminate_;
    bool finished_ = false;
};

}  // namespace kest
