#include "Sonalith/Shared/FileText.hpp"

#include "Sonalith/Shared/TextRules.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace sonalith {

std::string readFileText(const std::filesystem::path& file) {
    std::error_code ignored;
    if (std::filesystem::is_directory(file, ignored)) {
        throw std::filesystem::filesystem_error("cannot read file", file, std::make_error_code(std::errc::is_a_directory));
    }
    errno = 0;
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw std::filesystem::filesystem_error("cannot open file", file,
                                                std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
    std::ostringstream text;
    text << stream.rdbuf();
    if (stream.bad()) {
        throw std::filesystem::filesystem_error("cannot read file", file, std::make_error_code(std::errc::io_error));
    }
    return text.str();
}

std::string readUtf8FileText(const std::filesystem::path& file) {
    std::string text = readFileText(file);
    if (!TextRules::isValidUtf8(text)) {
        throw std::filesystem::filesystem_error("file is not valid UTF-8 text", file,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return text;
}

}  // namespace sonalith
