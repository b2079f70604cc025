/*
 * Writes the picker's status lines. emit() turns a status, an optional number and, for "ready",
 * the current match count into one JSON object with its keys in insertion order, escapes every
 * "/", and passes the result and a newline to the sink. finish() does the same at most once and
 * then calls terminate. writeToStandardOutput is a sink that keeps calling write(2) until all
 * bytes are out or an error stops it.
 */
#include "screen-call/StatusReporter.hpp"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

namespace kest {

StatusReporter::StatusReporter(Sink sink, std::function<std::size_t()> matchCount,
                               std::function<void()> terminate)
    : sink_(std::move(sink)),
      matchCount_(std::move(matchCount)),
      terminate_(std::move(terminate)) {}

std::optional<std::string> StatusReporter::statusLine(const std::string& status,
                                                      const std::optional<std::string>& number,
                                                      std::size_t count) {
    nlohmann::ordered_json line;
    line["status"] = status;
    if (number) line["number"] = *number;
    // Only "ready" lines carry a count: with 3 matches the line is {"status":"ready","count":3}.
    if (status == "ready") line["count"] = count;
    std::string text;
    try {
        text = line.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // A "/" can only stand inside a string here; readers expect it escaped.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // For example, {"number":"a/b"} becomes {"number":"a\/b"}.
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

void StatusReporter::emit(const std::string& status, const std::optional<std::string>& number) {
    // Without a count source the count is 0.
    const std::size_t count = matchCount_ ? matchCount_() : 0;
    const std::optional<std::string> line = statusLine(status, number, count);
    if (!line) return;
    sink_(*line);
    sink_("\n");
}

void StatusReporter::finish(const std::string& status, const std::optional<std::string>& number) {
    // Only the first terminal status is written and terminate runs once; later calls return
    // silently.
    if (finished_) return;
    finished_ = true;
    emit(status, number);
    if (terminate_) terminate_();
}

void StatusReporter::writeToStandardOutput(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        // An interrupted write is retried; any other error, or a write of zero bytes, gives up and
        // leaves the rest unwritten.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        // A partial write drops the bytes already written, and the loop sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace kest
