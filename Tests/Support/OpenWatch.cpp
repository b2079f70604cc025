/*
 * Turns an inotify descriptor into a sticky "was opened" flag. The constructor watches the entry
 * itself for IN_OPEN, without following a link. Each wasOpened call drains every queued event
 * before it answers.
 */
#include "Support/OpenWatch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sonalith::testsupport {

OpenWatch::OpenWatch(const std::filesystem::path& entry) : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The `||` short-circuit keeps inotify_add_watch from running on a failed descriptor. errno is
    // read into `reason` before close, which could overwrite it.
    if (descriptor_ < 0 || ::inotify_add_watch(descriptor_, entry.c_str(), IN_OPEN | IN_DONT_FOLLOW) < 0) {
        const std::string reason = std::strerror(errno);
        if (descriptor_ >= 0) ::close(descriptor_);
        throw std::runtime_error("cannot watch " + entry.string() + " for opens: " + reason);
    }
}

OpenWatch::~OpenWatch() { ::close(descriptor_); }

bool OpenWatch::wasOpened() {
    alignas(inotify_event) char events[4096];
    for (;;) {
        // The read is non-blocking, so an empty queue returns -1 with EAGAIN, which ends the loop.
        const ssize_t count = ::read(descriptor_, events, sizeof events);
        if (count > 0) {
            for (ssize_t offset = 0; offset < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
                // The flag is only ever set, so an open seen by any earlier call keeps the answer
                // true.
                if ((event->mask & IN_OPEN) != 0) wasOpened_ = true;
                // Each record is the fixed header followed by `len` name bytes, so the next record
                // starts after both.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        return wasOpened_;
    }
}

}  // namespace sonalith::testsupport
