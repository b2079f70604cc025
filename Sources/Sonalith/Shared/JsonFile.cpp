/*
 * Reads a JSON file as text under the limits' byte bound and parses it with the ordered or the
 * plain reader. The parser's exceptions become JsonFileError::malformed naming the file. Errors
 * from readFileText are thrown outside the try and reach the caller unchanged as FileTextError.
 */
#include "Sonalith/Shared/JsonFile.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/FileText.hpp"

#include <nlohmann/json.hpp>

#include <type_traits>
#include <utility>

namespace sonalith {
namespace {

// "[json.exception.out_of_range.406] number overflow parsing '1e400'" without its tag: the
// tag names the library, not the fault.
std::string withoutLibraryTag(std::string_view message) {
    if (message.starts_with("[json.exception.")) {
        // Only up to the first "] " is cut; a message that starts with the tag but lacks it is
        // kept whole.
        if (const size_t end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

template <typename Json>
Json readFile(const std::filesystem::path& file, const JsonLimits& limits) {
    const std::string text = readFileText(file, limits.maxBytes);
    try {
        // Chosen at compile time, so each instantiation calls only the reader for its own type.
        if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
            return readOrderedJson(text, limits);
        } else {
            return readJson(text, limits);
        }
    } catch (const nlohmann::json::exception& error) {
        // The message may quote what was read, so it is made printable before it goes into the
        // error.
        throw JsonFileError::malformed(file, printableText(withoutLibraryTag(error.what())));
    }
}

}  // namespace

JsonFileError::JsonFileError(Kind kind, std::filesystem::path file, std::string detail, const std::string& message)
    : SonalithError(message), kind(kind), file(std::move(file)), detail(std::move(detail)) {}

JsonFileError JsonFileError::malformed(const std::filesystem::path& file, std::string detail) {
    const std::string message =
        "cannot read JSON file \"" + printableText(file.string()) + "\": " + detail;
    return JsonFileError(Kind::malformed, file, std::move(detail), message);
}

nlohmann::json readJsonFile(const std::filesystem::path& file, const JsonLimits& limits) {
    return readFile<nlohmann::json>(file, limits);
}

nlohmann::ordered_json readOrderedJsonFile(const std::filesystem::path& file, const JsonLimits& limits) {
    return readFile<nlohmann::ordered_json>(file, limits);
}

}  // namespace sonalith
