#include "KestSpeech/RequestReader.hpp"

#include "KestSpeech/Utf8.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace kest {
namespace {

std::optional<int64_t> integerId(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_number_float()) {
        // A number written with a fraction or exponent still counts when it is a whole
        // number that fits, as with common JSON decoders.
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// Absent and null both mean "not given"; any other non-string fails the whole request.
bool readOptionalString(nlohmann::json& object, const char* key, std::optional<std::string>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = std::move(it->get_ref<std::string&>());  // the audio text can be megabytes: no copy
    return true;
}

}  // namespace

std::optional<Request> decodeRequestLine(std::string_view line) {
    // Valid UTF-8, the usual case, is parsed in place; only a line that needs repair is copied.
    std::string repaired;
    std::string_view text = line;
    if (!isValidUtf8(line)) {
        repaired = repairUtf8(line);
        text = repaired;
    }
    if (text.size() > maxRequestLineBytes) return std::nullopt;
    // No JSON text holds a raw NUL byte, but the parser takes one as the end of its input and
    // would answer a line whose junk after the NUL it never saw.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;

    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;

    Request request;
    const auto id = json.find("id");
    if (id == json.end()) return std::nullopt;
    const auto idValue = integerId(*id);
    if (!idValue) return std::nullopt;
    request.id = *idValue;

    const auto method = json.find("method");
    if (method == json.end() || !method->is_string()) return std::nullopt;
    request.method = method->get<std::string>();

    if (!readOptionalString(json, "pcm", request.pcm)) return std::nullopt;
    if (!readOptionalString(json, "modelEndpoint", request.modelEndpoint)) return std::nullopt;
    return request;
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
