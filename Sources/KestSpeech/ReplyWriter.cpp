#include "KestSpeech/ReplyWriter.hpp"

#include "Sonalith/Shared/TextRules.hpp"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace kest {
namespace {

void appendJsonString(std::string& out, const std::string& value) {
    out.push_back('"');
    for (const char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

// A descriptor left non-blocking by whoever started the service answers EAGAIN while its pipe is
// full: that is a slow reader, not a gone one, so wait until it can take more.
bool waitUntilWritable(int fd) {
    pollfd descriptor{fd, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&descriptor, 1, -1);
        if (ready > 0) return true;  // writable, or an error the next write reports
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable(fd)) continue;
            return false;  // EPIPE: the reader has gone; anything else: the descriptor is unusable
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> encodeReply(const Reply& reply) {
    if (reply.text && !sonalith::TextRules::isValidUtf8(*reply.text)) return std::nullopt;
    if (reply.error && !sonalith::TextRules::isValidUtf8(*reply.error)) return std::nullopt;
    std::string out = "{\"id\":" + std::to_string(reply.id);
    if (reply.installed) {
        out += ",\"installed\":";
        out += *reply.installed ? "true" : "false";
    }
    if (reply.text) {
        out += ",\"text\":";
        appendJsonString(out, *reply.text);
    }
    if (reply.error) {
        out += ",\"error\":";
        appendJsonString(out, *reply.error);
    }
    out.push_back('}');
    return out;
}

bool ReplyWriter::write(const Reply& reply) {
    const auto body = encodeReply(reply);
    if (!body) return true;  // nothing can be said for this request; the conversation goes on
    return writeAll(fd_, body->data(), body->size()) && writeAll(fd_, "\n", 1);
}

}  // namespace kest
