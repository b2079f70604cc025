#pragma once

#include "Sonalith/Shared/FileText.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sonalith {

// The lines of a text file too large to hold whole (a language model), read in 64 KiB pieces
// through a `BoundedFileReader`, with its checks and its bound of `maxBytes` on the file: memory
// holds one line and one piece. A line longer than `maxLineBytes` is refused, so a file without
// line feeds (zeros, a binary file named by mistake) is not gathered into one line.
// Throws FileTextError: as `BoundedFileReader`, and tooLarge with the problem "line <n> is longer
// than the limit of <maxLineBytes> bytes" (lines counted from 1). Not thread-safe.
class FileLineReader {
public:
    static constexpr size_t chunkBytes = 65536;

    FileLineReader(const std::filesystem::path& file, std::uintmax_t maxBytes, size_t maxLineBytes);

    // The next line without its line feed, its bytes as they are (not checked as UTF-8); none at
    // the end of the file. A last line without a line feed counts.
    std::optional<std::string> readLine();

    // The number of the line `readLine` returned last, counted from 1; 0 before the first.
    std::uintmax_t lineNumber() const { return linesRead_; }

private:
    void fill();
    [[noreturn]] void failLineTooLong() const;

    BoundedFileReader file_;
    size_t maxLineBytes_;
    std::string buffer_;
    size_t begin_ = 0;    // where the next line starts
    size_t scanned_ = 0;  // bytes before this hold no line feed after `begin_`
    std::uintmax_t linesRead_ = 0;
    bool isAtEnd_ = false;
};

}  // namespace sonalith
