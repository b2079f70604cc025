#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kest {

// One request line of the dictation service, as decoded from standard input.
struct Request {
    int64_t id = 0;
    std::string method;
    std::optional<std::string> pcm;            // Base64 audio of "transcribe"
    std::optional<std::string> modelEndpoint;  // registry endpoint of "prepare"
};

// One reply line. Members that are not set are left out of the line.
struct Reply {
    int64_t id = 0;
    std::optional<bool> installed;
    std::optional<std::string> text;
    std::optional<std::string> error;

    bool operator==(const Reply&) const = default;
};

// The only error text a reply ever carries; engine messages never reach a reply.
inline constexpr const char* serviceErrorText =
    "Local dictation could not finish. Check the model and available memory.";

// Longest request line, in UTF-8 bytes without its line ending.
inline constexpr size_t maxRequestLineBytes = 5'200'000;

}  // namespace kest
