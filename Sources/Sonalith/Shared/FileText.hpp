#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace sonalith {

// The most any file is read whole by default: the bound of a JSON document (JsonLimits), the
// largest kind of file read whole. Larger files (weights, audio) are mapped or streamed.
inline constexpr std::uintmax_t defaultMaxFileTextBytes = std::uintmax_t{512} << 20;

// A file that a `BoundedFileReader` (and so `readFileText`, `FileLineReader`) refused or could not
// read. A std::filesystem::filesystem_error (with the file as `path1()` and the system's reason
// as `code()`), whose what() is "cannot read \"<file>\": <problem>", the file name made printable.
class FileTextError : public std::filesystem::filesystem_error {
public:
    enum class Kind {
        unreadable,  // the system's reason: "No such file or directory", "Too many levels of symbolic links", ...
        notRegular,  // "Is a directory", "a FIFO, not a regular file", "a character device, not a regular file", ...
        tooLarge,    // "larger than the limit of <maxBytes> bytes", "line 3 is longer than the limit of <n> bytes"
        notUtf8,     // "not valid UTF-8 text"
    };

    FileTextError(Kind kind, const std::filesystem::path& file, std::error_code code, std::string problem);
    const char* what() const noexcept override { return message_.c_str(); }

    Kind kind;
    std::string problem;  // the reason alone, for callers that name the file their own way

private:
    std::string message_;
};

// A regular file (links followed) of at most `maxBytes` bytes, open for reading in pieces: the one
// way the engine and its tools open a file they read, for files read whole (`readFileText`),
// line by line (`FileLineReader`) or whose header declares how much follows (the size is known
// before anything is read). A path that names a FIFO, a device such as /dev/zero, a folder or a
// file past the bound is refused at the open, never waited on or read without end: the file is
// opened without waiting for a FIFO's writer, and the opened descriptor is what is checked, so
// what is checked is what is read. No more than `maxBytes` + 1 bytes are ever read, so a file
// that grows while it is read, or whose size the system does not report (files under /proc), is
// bounded the same way. The file closes with the reader. Throws FileTextError. Not thread-safe.
class BoundedFileReader {
public:
    BoundedFileReader(const std::filesystem::path& file, std::uintmax_t maxBytes);
    ~BoundedFileReader();
    BoundedFileReader(const BoundedFileReader&) = delete;
    BoundedFileReader& operator=(const BoundedFileReader&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The size the system gave at the open: within `maxBytes`, 0 for files under /proc.
    std::uintmax_t sizeBytes() const { return sizeBytes_; }
    // Up to `count` (at least 1) bytes into `into`, resuming after interruptions; 0 only at the
    // end of the file. Throws FileTextError (tooLarge) once the file has given more than `maxBytes` bytes.
    size_t readSome(char* into, size_t count);

private:
    std::filesystem::path path_;
    std::uintmax_t maxBytes_;
    std::uintmax_t sizeBytes_ = 0;
    std::uintmax_t readBytes_ = 0;
    int descriptor_;
};

// The whole content of a regular file (links followed), at most `maxBytes` bytes: the one way the
// engine and its tools read a file whole, so a path that names a FIFO, a device such as
// /dev/zero, a folder or a huge file is refused before anything is read from it, never waited on
// or read without end: read through `BoundedFileReader`, with its checks and bound. Throws
// FileTextError.
std::string readFileText(const std::filesystem::path& file, std::uintmax_t maxBytes = defaultMaxFileTextBytes);

// The whole content of a file that must be UTF-8 text. Throws like `readFileText`, and
// FileTextError (notUtf8) when it is not UTF-8.
std::string readUtf8FileText(const std::filesystem::path& file, std::uintmax_t maxBytes = defaultMaxFileTextBytes);

}  // namespace sonalith
