#include "Sonalith/Shared/FileText.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

class Descriptor {
public:
    explicit Descriptor(int value) : value_(value) {}
    ~Descriptor() {
        if (value_ >= 0) ::close(value_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return value_; }

private:
    int value_;
};

[[noreturn]] void failFromErrno(const fs::path& file) {
    const std::error_code code(errno, std::generic_category());
    throw FileTextError(FileTextError::Kind::unreadable, file, code, code.message());
}

[[noreturn]] void failTooLarge(const fs::path& file, std::uintmax_t maxBytes) {
    throw FileTextError(FileTextError::Kind::tooLarge, file, std::make_error_code(std::errc::file_too_large),
                        "larger than the limit of " + std::to_string(maxBytes) + " bytes");
}

[[noreturn]] void failNotRegular(const fs::path& file, mode_t mode) {
    if (S_ISDIR(mode)) {
        const auto code = std::make_error_code(std::errc::is_a_directory);
        throw FileTextError(FileTextError::Kind::notRegular, file, code, code.message());
    }
    const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                                        : "a special file";
    throw FileTextError(FileTextError::Kind::notRegular, file, std::make_error_code(std::errc::invalid_argument),
                        std::string(kind) + ", not a regular file");
}

// The size of the regular file behind `descriptor`, which must be within `maxBytes`.
std::uintmax_t regularFileBytes(int descriptor, const fs::path& file, std::uintmax_t maxBytes) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) failFromErrno(file);
    if (!S_ISREG(info.st_mode)) failNotRegular(file, info.st_mode);
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    if (size > maxBytes) failTooLarge(file, maxBytes);
    return size;
}

// Reads to the end, but never more than `maxBytes` + 1 bytes: the size fstat gave may be
// outdated (the file grows) or zero (files under /proc).
std::string readWithin(int descriptor, const fs::path& file, std::uintmax_t expectedBytes, std::uintmax_t maxBytes) {
    constexpr size_t chunkBytes = 1 << 16;
    std::string text;
    text.reserve(static_cast<size_t>(expectedBytes) + 1);
    for (;;) {
        // The reserved room first, so a file of the size fstat gave is read without copying.
        const size_t spare = text.capacity() - text.size();
        const size_t wanted = spare > 0 ? spare : chunkBytes;
        const size_t room = static_cast<size_t>(std::min<std::uintmax_t>(wanted, maxBytes + 1 - text.size()));
        const size_t size = text.size();
        text.resize(size + room);
        const ssize_t count = ::read(descriptor, text.data() + size, room);
        if (count < 0) {
            if (errno != EINTR) failFromErrno(file);
            text.resize(size);
            continue;
        }
        text.resize(size + static_cast<size_t>(count));
        if (count == 0) return text;
        if (text.size() > maxBytes) failTooLarge(file, maxBytes);
    }
}

}  // namespace

FileTextError::FileTextError(Kind kind, const fs::path& file, std::error_code code, std::string problem)
    : fs::filesystem_error(problem, file, code),
      kind(kind),
      problem(std::move(problem)),
      message_("cannot read \"" + printableText(file.string()) + "\": " + this->problem) {}

std::string readFileText(const fs::path& file, std::uintmax_t maxBytes) {
    maxBytes = std::min<std::uintmax_t>(maxBytes, std::string().max_size() - 1);
    // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for one before it could
    // be refused. It changes nothing for a regular file.
    const Descriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (descriptor.get() < 0) failFromErrno(file);
    const std::uintmax_t expectedBytes = regularFileBytes(descriptor.get(), file, maxBytes);
    return readWithin(descriptor.get(), file, expectedBytes, maxBytes);
}

std::string readUtf8FileText(const fs::path& file, std::uintmax_t maxBytes) {
    std::string text = readFileText(file, maxBytes);
    if (!TextRules::isValidUtf8(text)) {
        throw FileTextError(FileTextError::Kind::notUtf8, file, std::make_error_code(std::errc::illegal_byte_sequence),
                            "not valid UTF-8 text");
    }
    return text;
}

}  // namespace sonalith
