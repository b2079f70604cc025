#include "Platform/Base/PlaceNamedError.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// `path` with the part that is `temporary` made `place`, when it starts with `temporary`.
fs::path movedInto(const fs::path& path, const fs::path& temporary, const fs::path& place) {
    const auto [inTemporary, inPath] = std::mismatch(temporary.begin(), temporary.end(), path.begin(), path.end());
    if (temporary.empty() || inTemporary != temporary.end()) return path;
    fs::path moved = place;
    for (auto part = inPath; part != path.end(); ++part) moved /= *part;
    return moved;
}

// The operation `error` was made with ("cannot write the file"), read back from its message,
// which the standard library words as "filesystem error: <operation>: <reason> [<path1>] [<path2>]";
// none for a message worded otherwise.
std::optional<std::string> operationOf(const fs::filesystem_error& error) {
    static constexpr std::string_view kPrefix = "filesystem error: ";
    std::string suffix = ": " + error.code().message();
    if (!error.path1().empty() || !error.path2().empty()) suffix += " [" + error.path1().string() + "]";
    if (!error.path2().empty()) suffix += " [" + error.path2().string() + "]";
    const std::string_view text = error.what();
    if (!text.starts_with(kPrefix) || !text.ends_with(suffix) || text.size() < kPrefix.size() + suffix.size()) {
        return std::nullopt;
    }
    return std::string(text.substr(kPrefix.size(), text.size() - kPrefix.size() - suffix.size()));
}

}  // namespace

fs::filesystem_error namingPlace(const fs::filesystem_error& error, const fs::path& temporary, const fs::path& place) {
    const fs::path first = movedInto(error.path1(), temporary, place);
    const fs::path second = movedInto(error.path2(), temporary, place);
    const std::optional<std::string> operation = operationOf(error);
    if (!operation || (first == error.path1() && second == error.path2())) return error;
    if (second.empty() || second == first) return fs::filesystem_error(*operation, first, error.code());
    return fs::filesystem_error(*operation, first, second, error.code());
}

}  // namespace sonalith
