// Feeds arbitrary bytes to the dictation service's request decoder, both as one line and as a
// stream of lines, and checks the decoded values keep their invariants.
#include "KestSpeech/RequestReader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (const auto request = kest::decodeRequestLine(line)) {
        if (request->method.size() > size * 3) std::abort();  // repair grows a byte to at most three
        if (line.find('\0') != std::string_view::npos) std::abort();  // no JSON text holds a raw NUL
    }

    int fds[2];
    if (::pipe(fds) != 0) return 0;
    if (size <= 60'000) {  // fits the pipe buffer, so writing never blocks
        [[maybe_unused]] const ssize_t written = ::write(fds[1], data, size);
    }
    ::close(fds[1]);
    kest::RequestReader reader(fds[0]);
    while (reader.next()) {
    }
    ::close(fds[0]);
    return 0;
}
