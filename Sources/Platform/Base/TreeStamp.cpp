/*
 * Builds a text stamp of a file tree. treeStamp first stamps the top entry from its identity and
 * lstat, and returns that alone when the top is not a folder. For a folder it lists every entry
 * below recursively, sorts their relative paths and appends each entry's stamp in that sorted
 * order. If any entry cannot be identified, looked at or listed, the whole stamp is nothing.
 */
#include "Platform/Base/TreeStamp.hpp"

#include "Platform/Base/EntryIdentity.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// The dot keeps the two parts apart, so the text is unambiguous even though tv_nsec is not
// zero-padded: 3 ns after second 7 reads "7.3".
std::string timeText(const struct timespec& time) {
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

// "<path>\0<identity> <kind> <size> <modified>[ <changed>]\0" for the entry `relative` names below
// `top` (itself when empty), which it looks at as `status`.
std::optional<std::string> entryStamp(const fs::path& top, const std::string& relative, struct stat& status) {
    const fs::path path = relative.empty() ? top : top / relative;
    const std::optional<EntryIdentity> identity = EntryIdentity::of(path);
    // Both the identity and lstat go by path and must succeed. lstat keeps a link's own kind and
    // size instead of its target's.
    if (!identity || ::lstat(path.c_str(), &status) != 0) return std::nullopt;
    std::string text = relative + '\0' + identity->text() + ' ' + std::to_string(status.st_mode & S_IFMT) + ' ' +
                       std::to_string(status.st_size) + ' ' + timeText(status.st_mtim);
    if (!relative.empty()) text += ' ' + timeText(status.st_ctim);
    return text + '\0';
}

std::optional<std::vector<std::string>> namesBelow(const fs::path& top, std::size_t maxEntries) {
    std::vector<std::string> names;
    std::error_code error;
    // With default options a link to a folder is listed but not entered. Entries are cut at
    // maxEntries in listing order, before sorting, so which ones are kept follows the iterator's
    // order.
    for (fs::recursive_directory_iterator entry(top, error), end; !error && entry != end && names.size() < maxEntries;
         entry.increment(error)) {
        names.push_back(entry->path().lexically_relative(top).string());
    }
    if (error) return std::nullopt;
    // Sorting makes two listings of an unchanged tree give the same text whatever order the system
    // lists them in.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::optional<std::string> treeStamp(const fs::path& path, std::size_t maxEntries) {
    struct stat status {};
    std::optional<std::string> stamp = entryStamp(path, "", status);
    if (!stamp || !S_ISDIR(status.st_mode)) return stamp;
    const std::optional<std::vector<std::string>> names = namesBelow(path, maxEntries);
    if (!names) return std::nullopt;
    for (const std::string& name : *names) {
        const std::optional<std::string> entry = entryStamp(path, name, status);
        // An entry that was listed but is gone or unreadable by now fails the whole stamp.
        if (!entry) return std::nullopt;
        *stamp += *entry;
    }
    return stamp;
}

}  // namespace sonalith
