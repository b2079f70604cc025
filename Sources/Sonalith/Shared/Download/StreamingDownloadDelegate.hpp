#pragma once

#include "Platform/Net/HttpSession.hpp"
#include "Sonalith/Shared/Download/DownloadLimits.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace sonalith {

// Writes the body of one transfer into a file as it arrives.
//
// A 2xx answer opens the file: 206 appends after the resume offset, any other 2xx truncates
// it and starts at 0. A 206 counts only when its "Content-Range" starts at the resume offset
// and the file holds exactly that many bytes; otherwise the transfer is refused and
// `rangeMismatch()` tells the caller to start again from byte 0. Answers outside 200-299
// leave the file untouched and their bodies are dropped. A disk error ends the transfer and
// is what `finish()` returns; a write that fails (a full disk, above all) also removes the
// file, whose bytes could not all be kept and would only go on holding the space. An
// exception from `onResponse` or `onProgress` ends the transfer the same way, without
// removing anything. With a known `expectedSize` (1 or more) the file never grows past it: an
// announced total that differs refuses the answer, and a body that runs on ends the transfer
// at that size. Without one, `maxUnlistedBytes` bounds the file the same way. `sizeMismatch()`
// then names what happened. One delegate serves one transfer.
class StreamingDownloadDelegate : public net::TransferDelegate {
public:
    StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset, ByteCallback onProgress,
                              std::function<void(const net::HttpResponse&)> onResponse,
                              std::int64_t expectedSize = -1,
                              std::int64_t maxUnlistedBytes = DownloadLimits{}.maxUnlistedFileBytes);
    ~StreamingDownloadDelegate() override;
    StreamingDownloadDelegate(const StreamingDownloadDelegate&) = delete;
    StreamingDownloadDelegate& operator=(const StreamingDownloadDelegate&) = delete;

    Disposition didReceiveResponse(const net::HttpResponse& response) override;
    bool didReceiveData(std::span<const std::byte> chunk) override;

    // Closes the file; returns the first disk or callback error, if any.
    std::exception_ptr finish();
    bool rangeMismatch() const;
    // The reason text of a size refusal ("size mismatch (...)", or "no listed size and ..."
    // past `maxUnlistedBytes`); none when the size held.
    std::optional<std::string> sizeMismatch() const;
    std::int64_t bytesWritten() const;
    std::int64_t expectedTotal() const;

private:
    Disposition openDestination(long status, std::int64_t start);
    std::optional<std::string> sizeRefusal(std::int64_t announcedTotal) const;
    std::int64_t mostBytes() const;
    bool writeLocked(const char* data, std::size_t size);
    bool keepCallbackError(const std::function<void()>& callback);

    std::filesystem::path destination_;
    std::int64_t resumeOffset_;
    std::int64_t expectedSize_;
    std::int64_t maxUnlistedBytes_;
    ByteCallback onProgress_;
    std::function<void(const net::HttpResponse&)> onResponse_;

    mutable std::mutex mutex_;
    int descriptor_ = -1;
    std::int64_t bytesWritten_ = 0;
    std::int64_t expectedTotal_ = -1;
    std::exception_ptr writeError_;
    bool rangeMismatch_ = false;
    std::optional<std::string> sizeMismatch_;
};

}  // namespace sonalith
