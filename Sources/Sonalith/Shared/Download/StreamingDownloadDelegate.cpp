#include "Sonalith/Shared/Download/StreamingDownloadDelegate.hpp"

#include "Platform/Base/StepHook.hpp"

#include "Platform/Base/PrintableText.hpp"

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
    return std::make_exception_ptr(std::system_error(code, std::generic_category(), what + " " + printableText(path.string())));
}

std::string unlistedSizeReason(std::int64_t mostBytes) {
    return "no listed size and more than " + std::to_string(mostBytes) + " bytes, the most taken without one";
}

}  // namespace

StreamingDownloadDelegate::StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset,
                                                     ByteCallback onProgress,
                                                     std::function<void(const net::HttpResponse&)> onResponse,
                                                     std::int64_t expectedSize, std::int64_t maxUnlistedBytes)
    : destination_(std::move(destination)),
      resumeOffset_(resumeOffset),
      expectedSize_(expectedSize),
      maxUnlistedBytes_(maxUnlistedBytes),
      onProgress_(std::move(onProgress)),
      onResponse_(std::move(onResponse)) {}

StreamingDownloadDelegate::~StreamingDownloadDelegate() { (void)finish(); }

net::TransferDelegate::Disposition StreamingDownloadDelegate::didReceiveResponse(const net::HttpResponse& response) {
    if (onResponse_ && !keepCallbackError([&] { onResponse_(response); })) return Disposition::cancel;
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
        if (auto refusal = sizeRefusal(expected)) {
            sizeMismatch_ = std::move(refusal);
            return Disposition::cancel;
        }
    }
    return openDestination(response.statusCode, start);
}

// The answer's own total is what we would get: named like the check after the transfer.
std::optional<std::string> StreamingDownloadDelegate::sizeRefusal(std::int64_t announcedTotal) const {
    if (announcedTotal < 0) return std::nullopt;
    if (expectedSize_ >= 1 && announcedTotal != expectedSize_) {
        return "size mismatch (expected " + std::to_string(expectedSize_) + " bytes, got " +
               std::to_string(announcedTotal) + ")";
    }
    if (expectedSize_ < 1 && announcedTotal > maxUnlistedBytes_) return unlistedSizeReason(maxUnlistedBytes_);
    return std::nullopt;
}

std::int64_t StreamingDownloadDelegate::mostBytes() const {
    return expectedSize_ >= 1 ? expectedSize_ : maxUnlistedBytes_;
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
    passStep();
    return Disposition::allow;
}

bool StreamingDownloadDelegate::didReceiveData(std::span<const std::byte> chunk) {
    std::int64_t written = 0;
    std::int64_t expected = 0;
    {
        std::lock_guard lock(mutex_);
        if (descriptor_ < 0) return writeError_ == nullptr;  // a non-2xx body is dropped
        std::size_t size = chunk.size();
        // A body that runs past the listed size, or past the bound for a file listed without
        // one, is cut there, so a lying or endless server cannot fill the disk.
        const std::int64_t most = mostBytes();
        const bool runsOver = bytesWritten_ + static_cast<std::int64_t>(size) > most;
        if (runsOver) {
            size = static_cast<std::size_t>(std::max<std::int64_t>(most - bytesWritten_, 0));
            sizeMismatch_ = expectedSize_ >= 1 ? "size mismatch (expected " + std::to_string(expectedSize_) +
                                                     " bytes, got more than " + std::to_string(expectedSize_) + ")"
                                               : unlistedSizeReason(most);
        }
        if (!writeLocked(reinterpret_cast<const char*>(chunk.data()), size) || runsOver) return false;
        written = bytesWritten_;
        expected = expectedTotal_;
    }
    passStep();
    if (onProgress_) return keepCallbackError([&] { onProgress_(written, expected); });
    return true;
}

// Writes all of `data` at the end of the file; the caller holds the mutex.
bool StreamingDownloadDelegate::writeLocked(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(descriptor_, data, size);
        if (count < 0) {
            if (errno == EINTR) continue;
            writeError_ = diskError(errno, "cannot write", destination_);
            // A file that could not take every byte is of no use, and on a full disk it would
            // keep the space that the next attempt, or anything else, needs.
            ::close(descriptor_);
            descriptor_ = -1;
            ::unlink(destination_.c_str());
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
        bytesWritten_ += count;
    }
    return true;
}

// The transfer runs inside the HTTP layer's callbacks, which an exception must not cross: a
// callback's error ends the transfer and is handed over by `finish()`.
bool StreamingDownloadDelegate::keepCallbackError(const std::function<void()>& callback) {
    try {
        callback();
        return true;
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (!writeError_) writeError_ = std::current_exception();
        return false;
    }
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
