#pragma once

#include "KestSpeech/ServiceMessages.hpp"

#include <optional>
#include <string>

namespace kest {

// Encodes a reply as one compact JSON object: members in the order id, installed, text,
// error; members that are not set left out; the forward slash escaped; other characters
// written as UTF-8. No value when a text is not valid UTF-8 and so cannot be encoded.
std::optional<std::string> encodeReply(const Reply& reply);

// Writes replies to a file descriptor (standard output in the service), unbuffered: the
// encoded object in one write, then the line feed in a second write, so a reader has the
// whole line as soon as the line feed arrives.
class ReplyWriter {
public:
    explicit ReplyWriter(int fd) : fd_(fd) {}

    // Returns false when the descriptor can no longer be written (the reader has gone away, or
    // the descriptor is unusable). A non-blocking descriptor whose reader is slow is waited on.
    bool write(const Reply& reply);

private:
    int fd_;
};

}  // namespace kest
