/*
 * Splits a bounded file into lines. readLine looks for a line feed in the bytes already buffered,
 * and only when there is none does it call fill, which drops the lines already returned and
 * appends one piece from the BoundedFileReader. begin_ marks where the next line starts, and
 * scanned_ marks how far the buffer is known to hold no feed, so each byte is searched only once,
 * however many pieces a long line spans.
 */
#include "Sonalith/Shared/FileLineReader.hpp"

#include <system_error>

namespace sonalith {

FileLineReader::FileLineReader(const std::filesystem::path& file, std::uintmax_t maxBytes, size_t maxLineBytes)
    : file_(file, maxBytes), maxLineBytes_(maxLineBytes) {}

std::optional<std::string> FileLineReader::readLine() {
    for (;;) {
        const size_t feed = buffer_.find('\n', scanned_);
        // A feed found past the limit still refuses the line: with a limit of 10, a feed 12 bytes
        // after begin_ falls through to the length check below, which throws.
        if (feed != std::string::npos && feed - begin_ <= maxLineBytes_) {
            std::string line = buffer_.substr(begin_, feed - begin_);
            begin_ = scanned_ = feed + 1;
            ++linesRead_;
            return line;
        }
        if (buffer_.size() - begin_ > maxLineBytes_) failLineTooLong();
        scanned_ = buffer_.size();
        if (isAtEnd_) {
            // An empty rest means the file was empty or ended with a line feed, so no extra empty
            // line is made.
            if (begin_ == buffer_.size()) return std::nullopt;
            std::string rest = buffer_.substr(begin_);
            begin_ = scanned_ = buffer_.size();
            ++linesRead_;
            return rest;
        }
        fill();
    }
}

// Drops the lines already handed out, then appends up to one piece.
void FileLineReader::fill() {
    buffer_.erase(0, begin_);
    scanned_ -= begin_;
    begin_ = 0;
    const size_t kept = buffer_.size();
    buffer_.resize(kept + chunkBytes);
    const size_t count = file_.readSome(buffer_.data() + kept, chunkBytes);
    buffer_.resize(kept + count);
    isAtEnd_ = count == 0;
}

void FileLineReader::failLineTooLong() const {
    throw FileTextError(FileTextError::Kind::tooLarge, file_.path(), std::make_error_code(std::errc::file_too_large),
                        "line " + std::to_string(linesRead_ + 1) + " is longer than the limit of " +
                            std::to_string(maxLineBytes_) + " bytes");
}

}  // namespace sonalith
