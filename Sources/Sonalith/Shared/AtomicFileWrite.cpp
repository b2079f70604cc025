#include "Sonalith/Shared/AtomicFileWrite.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace sonalith {

namespace fs = std::filesystem;

void writeAtomically(const fs::path& path, std::string_view data) {
    std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) {
        throw fs::filesystem_error("cannot create a temporary file", path, std::error_code(errno, std::generic_category()));
    }
    close(descriptor);
    const fs::path temporary = pattern;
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
