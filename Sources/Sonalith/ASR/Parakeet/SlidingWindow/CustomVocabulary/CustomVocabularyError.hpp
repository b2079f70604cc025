#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <filesystem>
#include <string>

namespace sonalith {

// A vocabulary file whose content cannot be read as a vocabulary. (A file that cannot be
// opened or read throws std::filesystem::filesystem_error.)
class CustomVocabularyError : public SonalithError {
public:
    enum class Kind { malformed };

    // "Malformed vocabulary file " + path + ": " + problem
    static CustomVocabularyError malformed(std::filesystem::path file, std::string problem);

    Kind kind;
    std::filesystem::path file;
    std::string problem;

private:
    CustomVocabularyError(Kind kind, std::filesystem::path file, std::string problem);
};

}  // namespace sonalith
