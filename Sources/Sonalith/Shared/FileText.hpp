#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace sonalith {

// The most any file is read whole by default: the bound of a JSON document (JsonLimits), the
// largest kind of file read whole. Larger files (weights, audio) are mapped or streamed.
inline constexpr std::uintmax_t defaultMaxFileTextBytes = std::uintmax_t{512} << 20;

// A file that `readFileText` refused or could not read. A std::filesystem::filesystem_error
// (with the file as `path1()` and the system's reason as `code()`), whose what() is
// "cannot read \"<file>\": <problem>", the file name made printable.
class FileTextError : public std::filesystem::filesystem_error {
public:
    enum class Kind {
        unreadable,  // the system's reason: "No such file or directory", "Too many levels of symbolic links", ...
        notRegular,  // "Is a directory", "a FIFO, not a regular file", "a character device, not a regular file", ...
        tooLarge,    // "larger than the limit of <maxBytes> bytes"
        notUtf8,     // "not valid UTF-8 text"
    };

    FileTextError(Kind kind, const std::filesystem::path& file, std::error_code code, std::string problem);
    const char* what() const noexcept override { return message_.c_str(); }

    Kind kind;
    std::string problem;  // the reason alone, for callers that name the file their own way

private:
    std::string message_;
};

// The whole content of a regular file (links followed), at most `maxBytes` bytes: the one way the
// engine and its tools read a file whole, so a path that names a FIFO, a device such as
// /dev/zero, a folder or a huge file is refused before anything is read from it, never waited on
// or read without end. Throws FileTextError.
//
// The file is opened first and the opened descriptor checked, so what is checked is what is
// read; no more than `maxBytes` + 1 bytes are ever read, so a file that grows while it is read,
// or whose size the system does not report (files under /proc), is bounded the same way.
std::string readFileText(const std::filesystem::path& file, std::uintmax_t maxBytes = defaultMaxFileTextBytes);

// The whole content of a file that must be UTF-8 text. Throws like `readFileText`, and
// FileTextError (notUtf8) when it is not UTF-8.
std::string readUtf8FileText(const std::filesystem::path& file, std::uintmax_t maxBytes = defaultMaxFileTextBytes);

}  // namespace sonalith
