#include "KestSpeech/RequestReader.hpp"

#include "Sonalith/Shared/TextRules.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace kest {
namespace {

// A member as the last occurrence of its key left it.
enum class Member { absent, given, invalid };

// Reads the request object without building a JSON tree: only the four known keys are kept,
// and everything under any other key is passed over as it is read, so a line of deep nesting
// or many ignored keys costs no more than its own bytes. A key given twice counts with its
// last value, as with a decoder that builds the tree.
class RequestHandler : public nlohmann::json_sax<nlohmann::json> {
public:
    Request request;
    Member id = Member::absent;
    Member method = Member::absent;
    Member pcm = Member::absent;
    Member modelEndpoint = Member::absent;

    bool null() override { return value(Kind::null); }
    bool boolean(bool) override { return value(Kind::other); }
    bool number_integer(number_integer_t number) override { return integer(number); }
    bool number_unsigned(number_unsigned_t number) override {
        if (number > static_cast<number_unsigned_t>(INT64_MAX)) return value(Kind::other);
        return integer(static_cast<int64_t>(number));
    }
    bool number_float(number_float_t number, const string_t&) override {
        // A number written with a fraction or exponent still counts when it is a whole
        // number that fits, as with common JSON decoders.
        if (!std::isfinite(number) || std::trunc(number) != number) return value(Kind::other);
        if (number < -9223372036854775808.0 || number >= 9223372036854775808.0) return value(Kind::other);
        return integer(static_cast<int64_t>(number));
    }
    bool string(string_t& text) override {
        if (depth_ != 1) return depth_ > 1;
        mark(key_ == "id" ? Member::invalid : Member::given);
        // The audio text can be megabytes: moved, not copied.
        if (key_ == "method") request.method = std::move(text);
        if (key_ == "pcm") request.pcm = std::move(text);
        if (key_ == "modelEndpoint") request.modelEndpoint = std::move(text);
        return true;
    }
    bool binary(binary_t&) override { return value(Kind::other); }

    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return depth_ > 0 && open(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ == 1) key_ = std::move(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind { null, other };

    // A compound value under a known key is the wrong type for it.
    bool open() {
        if (depth_ == 1) mark(Member::invalid);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool value(Kind kind) {
        if (depth_ != 1) return depth_ > 1;
        // Null means "not given" for the optional members and is wrong for the required ones.
        if (kind == Kind::null && (key_ == "pcm" || key_ == "modelEndpoint")) {
            mark(Member::absent);
            (key_ == "pcm" ? request.pcm : request.modelEndpoint).reset();
        } else {
            mark(Member::invalid);
        }
        return true;
    }
    bool integer(int64_t number) {
        if (depth_ != 1) return depth_ > 1;
        if (key_ != "id") return value(Kind::other);
        id = Member::given;
        request.id = number;
        return true;
    }
    void mark(Member state) {
        if (key_ == "id") id = state;
        else if (key_ == "method") method = state;
        else if (key_ == "pcm") pcm = state;
        else if (key_ == "modelEndpoint") modelEndpoint = state;
    }

    int depth_ = 0;
    std::string key_;
};

// A descriptor left non-blocking by whoever started the service answers EAGAIN whenever the
// writer pauses: that is a quiet client, not a gone one, so wait until there is more to read.
bool waitUntilReadable(int fd) {
    pollfd descriptor{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&descriptor, 1, -1);
        if (ready > 0) return true;  // readable, the end, or an error the next read reports
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace

std::optional<Request> decodeRequestLine(std::string_view line) {
    // Valid UTF-8, the usual case, is parsed in place; only a line that needs repair is copied.
    std::string repaired;
    std::string_view text = line;
    if (!sonalith::TextRules::isValidUtf8(line)) {
        repaired = sonalith::TextRules::repairedUtf8(line);
        text = repaired;
    }
    if (text.size() > maxRequestLineBytes) return std::nullopt;
    // No JSON text holds a raw NUL byte, but the parser takes one as the end of its input and
    // would answer a line whose junk after the NUL it never saw.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;

    RequestHandler handler;
    if (!nlohmann::json::sax_parse(text, &handler)) return std::nullopt;
    if (handler.id != Member::given || handler.method != Member::given) return std::nullopt;
    if (handler.pcm == Member::invalid || handler.modelEndpoint == Member::invalid) return std::nullopt;
    return std::move(handler.request);
}

bool RequestReader::fillBuffer() {
    if (atEnd_) return false;
    if (bufferStart_ == bufferEnd_) bufferStart_ = bufferEnd_ = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data() + bufferEnd_, buffer_.size() - bufferEnd_);
        if (n > 0) {
            bufferEnd_ += static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilReadable(fd_)) continue;
        atEnd_ = true;  // end of input, or a read error: both end the conversation
        return false;
    }
}

RequestReader::LineStatus RequestReader::readLine(std::string& line) {
    line.clear();
    // A carriage return before the line feed is not part of the text, so one byte more
    // than the limit may still be an acceptable line.
    constexpr size_t mostBytesToHold = maxRequestLineBytes + 1;
    bool readAny = false;
    for (;;) {
        if (bufferStart_ == bufferEnd_ && !fillBuffer()) {
            return readAny ? LineStatus::lastLine : LineStatus::endOfInput;
        }
        readAny = true;
        const char* begin = buffer_.data() + bufferStart_;
        const size_t available = bufferEnd_ - bufferStart_;
        const void* newline = std::memchr(begin, '\n', available);
        const size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - begin) : available;
        if (line.size() + take > mostBytesToHold) return LineStatus::tooLong;
        line.append(begin, take);
        bufferStart_ += take;
        if (newline) {
            ++bufferStart_;
            return LineStatus::complete;
        }
    }
}

std::optional<Request> RequestReader::next() {
    std::string line;
    const LineStatus status = readLine(line);
    if (status == LineStatus::tooLong || status == LineStatus::endOfInput) return std::nullopt;
    // Only a carriage return that stood before the line feed belongs to the line ending.
    if (status == LineStatus::complete && !line.empty() && line.back() == '\r') line.pop_back();
    return decodeRequestLine(line);
}

}  // namespace kest
