#include "Sonalith/Shared/Download/StreamingDownloadDelegate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

namespace sonalith {

namespace {

std::optional<std::int64_t> parseInt64(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "bytes 500-999/1000": the first byte (500) and the total after the last "/" (1000).
std::optional<std::int64_t> contentRangeStart(const std::string& value) {
    if (!value.starts_with("bytes ")) return std::nullopt;
    const auto dash = value.find('-', 6);
    if (dash == std::string::npos) return std::nullopt;
    return parseInt64(std::string_view(value).substr(6, dash - 6));
}

std::optional<std::int64_t> contentRangeTotal(const std::string& value) {
    const auto slash = value.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return parseInt64(std::string_view(value).substr(slash + 1));
}

std::exception_ptr diskError(int code, const std::string& what, const std::filesystem::path& path) {
    return std::make_exception_ptr(std::system_error(code, std::generic_category(), what + " " + path.string()));
}

}  // namespace

StreamingDownloadDelegate::StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset,
                                                     ByteCallback onProgress,
                                                     std::function<void(const net::HttpResponse&)> onResponse,
                                                     std::int64_t expectedSize)
    : destination_(std::move(destination)),
      resumeOffset_(resumeOffset),
      expectedSize_(expectedSize),
      onProgress_(std::move(onProgress)),
      onResponse_(std::move(onResponse)) {}

StreamingDownloadDelegate::~StreamingDownloadDelegate() { (void)finish(); }

net::TransferDelegate::Disposition StreamingDownloadDelegate::didReceiveResponse(const net::HttpResponse& response) {
    if (onResponse_) onResponse_(response);
    if (response.statusCode < 200 || response.statusCode > 299) return Disposition::allow;

    const auto contentRange = response.headers.value("Content-Range");
    std::int64_t start = 0;
    if (response.statusCode == 206) {
        // Appending a range that does not continue the partial file would corrupt it silently.
        std::error_code error;
        const auto onDisk = std::filesystem::file_size(destination_, error);
        const auto rangeStart = contentRange ? contentRangeStart(*contentRange) : std::nullopt;
        if (rangeStart != resumeOffset_ || (error ? 0 : static_cast<std::int64_t>(onDisk)) != resumeOffset_) {
            std::lock_guard lock(mutex_);
            rangeMismatch_ = true;
            return Disposition::cancel;
        }
        start = resumeOffset_;
    }
    std::int64_t expected = -1;
    if (const auto total = contentRange ? contentRangeTotal(*contentRange) : std::nullopt) {
        expected = *total;
    } else if (response.expectedContentLength >= 0) {
        expected = start + response.expectedContentLength;
    }
    {
        std::lock_guard lock(mutex_);
        expectedTotal_ = expected;
        if (expectedSize_ >= 1 && expected >= 0 && expected != expectedSize_) {
            // The answer's own total is what we would get: named like the check after the transfer.
            sizeMismatch_ = "size mismatch (expected " + std::to_string(expectedSize_) + " bytes, got " +
                            std::to_string(expected) + ")";
            return Disposition::cancel;
        }
    }
    return openDestination(response.statusCode, start);
}

net::TransferDelegate::Disposition StreamingDownloadDelegate::openDestination(long status, std::int64_t start) {
    // O_NOFOLLOW: a link planted where the partial file belongs must not redirect the write.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (status == 206 ? O_APPEND : O_TRUNC);
    const int descriptor = ::open(destination_.c_str(), flags, 0644);
    std::lock_guard lock(mutex_);
    if (descriptor < 0) {
        writeError_ = diskError(errno, "cannot open", destination_);
        return Disposition::cancel;
    }
    descriptor_ = descriptor;
    bytesWritten_ = start;
    return Disposition::allow;
}

bool StreamingDownloadDelegate::didReceiveData(std::span<const std::byte> chunk) {
    std::int64_t written = 0;
    std::int64_t expected = 0;
    {
        std::lock_guard lock(mutex_);
        if (descriptor_ < 0) return writeError_ == nullptr;  // a non-2xx body is dropped
        const auto* data = reinterpret_cast<const char*>(chunk.data());
        std::size_t remaining = chunk.size();
        // A body that runs past the listed size is cut there, so a lying server cannot fill the disk.
        const bool runsOver =
            expectedSize_ >= 1 && bytesWritten_ + static_cast<std::int64_t>(remaining) > expectedSize_;
        if (runsOver) {
            remaining = static_cast<std::size_t>(std::max<std::int64_t>(expectedSize_ - bytesWritten_, 0));
            sizeMismatch_ = "size mismatch (expected " + std::to_string(expectedSize_) + " bytes, got more than " +
                            std::to_string(expectedSize_) + ")";
        }
        while (remaining > 0) {
            const ssize_t count = ::write(descriptor_, data, remaining);
            if (count < 0) {
                if (errno == EINTR) continue;
                writeError_ = diskError(errno, "cannot write", destination_);
                return false;
            }
            data += count;
            remaining -= static_cast<std::size_t>(count);
            bytesWritten_ += count;
        }
        if (runsOver) return false;
        written = bytesWritten_;
        expected = expectedTotal_;
    }
    if (onProgress_) onProgress_(written, expected);
    return true;
}

std::exception_ptr StreamingDownloadDelegate::finish() {
    std::lock_guard lock(mutex_);
    if (descriptor_ >= 0) {
        if (::close(descriptor_) != 0 && !writeError_) writeError_ = diskError(errno, "cannot close", destination_);
        descriptor_ = -1;
    }
    return writeError_;
}

std::optional<std::string> StreamingDownloadDelegate::sizeMismatch() const {
    std::lock_guard lock(mutex_);
    return sizeMismatch_;
}

bool StreamingDownloadDelegate::rangeMismatch() const {
    std::lock_guard lock(mutex_);
    return rangeMismatch_;
}

std::int64_t StreamingDownloadDelegate::bytesWritten() const {
    std::lock_guard lock(mutex_);
    return bytesWritten_;
}

std::int64_t StreamingDownloadDelegate::expectedTotal() const {
    std::lock_guard lock(mutex_);
    return expectedTotal_;
}

}  // namespace sonalith
