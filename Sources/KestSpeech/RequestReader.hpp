#pragma once

#include "KestSpeech/ServiceMessages.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

// Reads request lines from a file descriptor (standard input in the service).
//
// `next()` gives the next decoded request, or no value when the conversation ends: end of
// input, a line longer than `maxRequestLineBytes`, or a line that does not decode as a request.
// A line over the limit is not held in memory: reading stops as soon as the limit is passed.
// A non-blocking descriptor whose writer pauses is waited on; only the end of input or a read
// error ends the conversation. Not thread-safe.
class RequestReader {
public:
    explicit RequestReader(int fd) : fd_(fd) {}

    std::optional<Request> next();

private:
    enum class LineStatus { complete, lastLine, tooLong, endOfInput };
    LineStatus readLine(std::string& line);
    bool fillBuffer();

    int fd_;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
    size_t bufferStart_ = 0;
    size_t bufferEnd_ = 0;
    bool atEnd_ = false;
};

// Decodes one line (without its line ending) into a request. Malformed UTF-8 is replaced by
// U+FFFD before the length test; a line holding a NUL byte never decodes; the JSON must be an object with an integer "id" within 64 bits
// and a string "method"; "pcm" and "modelEndpoint" are absent, null or strings; other keys are
// ignored. No value when any rule fails.
std::optional<Request> decodeRequestLine(std::string_view line);

}  // namespace kest
