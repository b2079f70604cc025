#include "Sonalith/Shared/AtomicFileWrite.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// A new, empty temporary file beside `path` with the mode a plain write would leave: the mode of
// the file it replaces, else 0666 less the umask. Created with 0666 so the kernel applies the
// umask itself (mkstemp would leave it readable by its owner only, and reading the umask in a
// threaded process would race).
fs::path createTemporaryBeside(const fs::path& path) {
    struct stat existing {};
    const bool replacesFile = stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device entropy;
    std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix(6, '\0');
        for (char& c : suffix) c = alphabet[pick(entropy)];
        const fs::path candidate = path.parent_path() / ("." + path.filename().string() + "." + suffix);
        const int descriptor = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0) {
            const bool modeKept = !replacesFile || fchmod(descriptor, existing.st_mode & 07777) == 0;
            const int modeError = errno;
            close(descriptor);
            if (!modeKept) {
                std::error_code ignored;
                fs::remove(candidate, ignored);
                throw fs::filesystem_error("cannot set the file's mode", path,
                                           std::error_code(modeError, std::generic_category()));
            }
            return candidate;
        }
        if (errno != EEXIST) {
            throw fs::filesystem_error("cannot create a temporary file", path,
                                       std::error_code(errno, std::generic_category()));
        }
    }
    throw fs::filesystem_error("cannot create a temporary file", path, std::make_error_code(std::errc::file_exists));
}

}  // namespace

void writeAtomically(const fs::path& path, std::string_view data) {
    const fs::path temporary = createTemporaryBeside(path);
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(data.data(), static_cast<std::streamsize>(data.size()));
        file.flush();
        if (!file) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw fs::filesystem_error("cannot write the file", path, std::make_error_code(std::errc::io_error));
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot move the file into place", temporary, path, error);
    }
}

}  // namespace sonalith
