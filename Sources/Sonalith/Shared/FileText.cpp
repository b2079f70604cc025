/*
 * Opens and reads files under a byte bound. BoundedFileReader opens the file without waiting, then
 * uses fstat on the open descriptor to check that it is a regular file within the bound. Its reads
 * count every byte and throw once the count passes the bound. readFileText reads through it to the
 * end, and readUtf8FileText adds a UTF-8 check. Every refusal is a FileTextError whose kind and
 * problem come from the helpers here.
 */
#include "Sonalith/Shared/FileText.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void failFromErrno(const fs::path& file) {
    // errno is taken first, before any other call can change it.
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

}  // namespace

FileTextError::FileTextError(Kind kind, const fs::path& file, std::error_code code, std::string problem)
    : fs::filesystem_error(problem, file, code),
      kind(kind),
      problem(std::move(problem)),
      message_("cannot read \"" + printableText(file.string()) + "\": " + this->problem) {}

BoundedFileReader::BoundedFileReader(const fs::path& file, std::uintmax_t maxBytes)
    : path_(file),
      maxBytes_(std::min(maxBytes, std::numeric_limits<std::uintmax_t>::max() - 1)),
      // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for one before it could
      // be refused. It changes nothing for a regular file.
      descriptor_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
    if (descriptor_ < 0) failFromErrno(file);
    try {
        sizeBytes_ = regularFileBytes(descriptor_, file, maxBytes_);
    } catch (...) {
        ::close(descriptor_);
        throw;
    }
}

BoundedFileReader::~BoundedFileReader() { ::close(descriptor_); }

size_t BoundedFileReader::readSome(char* into, size_t count) {
    // At most one byte past the bound is ever asked for: with maxBytes_ 100 and 100 already read,
    // room is 1, and a file that still gives a byte trips the check below instead of being read
    // on.
    const auto room = static_cast<size_t>(std::min<std::uintmax_t>(count, maxBytes_ + 1 - readBytes_));
    for (;;) {
        const ssize_t got = ::read(descriptor_, into, room);
        // A read cut short by a signal is retried rather than taken for an error or for the end.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failFromErrno(path_);
        readBytes_ += static_cast<std::uintmax_t>(got);
        if (readBytes_ > maxBytes_) failTooLarge(path_, maxBytes_);
        return static_cast<size_t>(got);
    }
}

// Reads to the end; the size fstat gave may be outdated (the file grows) or zero (files under
// /proc), so the reader's bound is what holds.
std::string readFileText(const fs::path& file, std::uintmax_t maxBytes) {
    constexpr size_t chunkBytes = 1 << 16;
    // The bound stays below the string's max_size, so the string can always grow to the maxBytes +
    // 1 bytes the reader may hand out.
    BoundedFileReader reader(file, std::min<std::uintmax_t>(maxBytes, std::string().max_size() - 1));
    std::string text;
    // The extra byte gives the last read, which returns 0 at the end, room without growing the
    // string: a 10-byte file reserves 11, reads 10, then reads 0 into the spare byte.
    text.reserve(static_cast<size_t>(reader.sizeBytes()) + 1);
    for (;;) {
        // The reserved room first, so a file of the size fstat gave is read without copying.
        const size_t spare = text.capacity() - text.size();
        const size_t room = spare > 0 ? spare : chunkBytes;
        const size_t size = text.size();
        text.resize(size + room);
        const size_t count = reader.readSome(text.data() + size, room);
        text.resize(size + count);
        if (count == 0) return text;
    }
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
