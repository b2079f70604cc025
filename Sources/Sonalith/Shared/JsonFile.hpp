#pragma once

#include "Platform/Base/JsonReader.hpp"
#include "Platform/Base/SonalithError.hpp"

#include <filesystem>
#include <string>

namespace sonalith {

// A file that was read but does not hold a JSON document within the limits.
class JsonFileError : public SonalithError {
public:
    enum class Kind { malformed };

    // "cannot read JSON file \"<file>\": <detail>", the file name made printable. `detail` is
    // the parser's text without its "[json.exception...]" tag ("number overflow parsing '1e400'",
    // "parse error at line 1, column 3: ...") or the limit passed ("nested deeper than 512
    // levels"), already printable: the parser quotes the bytes it stopped at.
    static JsonFileError malformed(const std::filesystem::path& file, std::string detail);

    Kind kind;
    std::filesystem::path file;
    std::string detail;

private:
    JsonFileError(Kind kind, std::filesystem::path file, std::string detail, const std::string& message);
};

// The one way to read a JSON document from a file: the file is read with `readFileText`,
// bounded by `limits.maxBytes` before anything is read, and parsed with `readJson`.
//
// Errors name the file: std::filesystem::filesystem_error when it cannot be read (see
// `readFileText`: missing, not a regular file, over the limit), JsonFileError when its text is not
// a JSON document within the limits (bad syntax or UTF-8, a number out of range, nested too deep).
nlohmann::json readJsonFile(const std::filesystem::path& file, const JsonLimits& limits = {});

// As `readJsonFile`, keeping the members of each object in the order the file gives them.
nlohmann::ordered_json readOrderedJsonFile(const std::filesystem::path& file, const JsonLimits& limits = {});

}  // namespace sonalith
