#include "KestSpeech/StandardStreams.hpp"

#include "Platform/SystemLog/ConsoleWriter.hpp"

#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kest {
namespace {

void openOnDevNullIfClosed(int descriptor) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) return;
    const int opened = ::open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // The lower standard descriptors are open by now, so the lowest free number is this one.
    if (opened >= 0 && opened != descriptor) {
        ::dup2(opened, descriptor);
        ::close(opened);
    }
}

}  // namespace

void prepareStandardStreams() {
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) openOnDevNullIfClosed(descriptor);
    sonalith::systemlog::setStandardOutputFallback(false);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kest
