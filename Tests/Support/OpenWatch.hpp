#pragma once

#include <filesystem>

namespace sonalith::testsupport {

// Watches one entry (not what a link there leads to) for being opened, so that a test can check
// that the code it ran only looked at a FIFO or a device and never opened it: the kernel notes
// each open as it happens (inotify), by this process or a child, so no timing is involved.
class OpenWatch {
public:
    // Throws std::runtime_error when the entry cannot be watched.
    explicit OpenWatch(const std::filesystem::path& entry);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Whether the entry has been opened since the watch began.
    bool wasOpened();

private:
    int descriptor_;
    bool wasOpened_ = false;
};

}  // namespace sonalith::testsupport
