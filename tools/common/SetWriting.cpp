#include "common/SetWriting.hpp"

#include "Platform/Base/FolderAddition.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/StringUtils.hpp"
#include "common/ToolOptions.hpp"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace sonalith::tools {

namespace fs = std::filesystem;

namespace {

std::string pronounFor(const std::vector<std::string>& names) { return names.size() == 1 ? "it" : "them"; }

bool isAmong(const std::string& name, const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The groups of other families that additions cut short had begun and that this one finished
// first, among them some of the names the folder is refused for. A name refused after one of its
// own family is not that set's: it differs from what this write, and so that one, makes.
std::vector<FinishedGroup> finishedGroupsRefused(const FolderAdditionError& error, const std::string& family) {
    std::vector<FinishedGroup> groups;
    for (const FinishedGroup& group : error.finishedGroups) {
        const auto isRefused = [&](const std::string& name) { return isAmong(name, error.names); };
        if (group.family != family && std::any_of(group.names.begin(), group.names.end(), isRefused)) {
            groups.push_back(group);
        }
    }
    return groups;
}

// "a" or "an", as the first word of `words` is read out: by its first letter, which for the tools'
// names (offlinerun, parakeetset) is the sound it begins with, but for lseend, whose first letters
// are read one by one ("el-ess").
std::string articleFor(const std::string& words) {
    if (words.starts_with("lseend")) return "an";
    return !words.empty() && std::string_view("aeiouAEIOU").find(words.front()) != std::string_view::npos ? "an" : "a";
}

// What the cut-short write of `group` had done and what this one did.
std::string finishedGroupText(const FinishedGroup& group) {
    const std::string start = articleFor(group.family) + " " + group.family + " --write-set that was cut short had ";
    if (!group.addedBefore.empty()) {
        return start + "added " + listedNames(group.addedBefore) + " of its set, and this one has added the rest";
    }
    const std::string pronoun = pronounFor(group.names);
    return start + "written " + listedNames(group.names) + " whole but not added " + pronoun +
           ", and this one has added " + pronoun;
}

// What the folder holds under a name of the set may be another set's as much as the user's own:
// the refusal says it is part of what the folder holds, and never advises removing it.
std::string heldEntriesAdvice(const FolderAdditionError& error) {
    const std::string advice = "give --write-set another folder";
    if (!error.unreadable.empty()) return advice;
    const bool isOne = error.names.size() == 1;
    return std::string(isOne ? "it belongs" : "they belong") + " to what " + error.folder.string() + " holds and " +
           (isOne ? "differs" : "differ") + " from this set's; " + advice;
}

// Names held by another set that an earlier write began, and this one finished, are that set's:
// the refusal says which set is now whole, and never advises removing what it holds.
std::string adviceFor(const FolderAdditionError& error, const std::string& family) {
    switch (error.kind) {
    case FolderAdditionError::Kind::danglingLink:
        return "give --write-set another folder, or make the folder it leads to first";
    case FolderAdditionError::Kind::linkLoop:
        return "give --write-set another folder, or make the link lead to a folder first";
    case FolderAdditionError::Kind::cutShortLeftover:
        return "give --write-set another folder, or remove " + error.leftover.string() + " first";
    case FolderAdditionError::Kind::entriesExist:
        break;
    }
    const std::vector<FinishedGroup> finished = finishedGroupsRefused(error, family);
    if (finished.empty()) return heldEntriesAdvice(error);
    std::vector<std::string> texts;
    for (const FinishedGroup& group : finished) texts.push_back(finishedGroupText(group));
    return StringUtils::joined(texts, "; ") + ", so " + error.folder.string() + " now holds " +
           (finished.size() == 1 ? "that set" : "those sets") + " whole; give --write-set another folder";
}

// The refusal for the first folder on the way to `folder` that is a symbolic link leading nowhere
// or into a loop, if any: what makes the folders above a set impossible to create.
std::optional<FolderAdditionError> brokenLinkOnTheWay(const fs::path& folder) {
    fs::path prefix;
    for (const fs::path& part : folder) {
        prefix /= part;
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(prefix, error)) || fs::exists(fs::status(prefix, error))) continue;
        if (error.value() == ELOOP) return FolderAdditionError::linkLoop(prefix, fs::read_symlink(prefix));
        return FolderAdditionError::danglingLink(prefix, fs::read_symlink(prefix));
    }
    return std::nullopt;
}

// Makes the folders above the set's folder; a broken link among them is named as such rather
// than as the system's "File exists".
void makeFoldersAbove(const fs::path& named) {
    if (!named.has_parent_path()) return;
    if (const auto error = brokenLinkOnTheWay(named.parent_path())) {
        throw std::runtime_error(std::string(error->what()) + ": " + adviceFor(*error, ""));
    }
    fs::create_directories(named.parent_path());
}

// The set's family: the tool and the words that chose its set, as a command would give them.
std::string familyOf(const CommandLine& line) {
    std::vector<std::string> words;
    for (const std::string& word : line.chosenWords({"--write-set"})) words.push_back(shellWord(word));
    return StringUtils::joined(words, " ");
}

// Runs `fill` into `set`, for a set going to `named`, and returns the paths it wrote, relative
// to `set`.
std::vector<fs::path> filled(const SetFill& fill, const fs::path& set, const fs::path& named) {
    std::vector<fs::path> written;
    try {
        for (const fs::path& path : fill(set)) written.push_back(path.lexically_relative(set));
    } catch (const fs::filesystem_error&) {
        throw;  // the addition names its paths in the folder itself
    } catch (const std::exception& error) {
        // A message of another kind, or one that wraps a filesystem error's, may still name the
        // temporary folder, whose name means nothing to the user: name where the set was going.
        const std::string message = error.what();
        if (message.find(set.string()) == std::string::npos) throw;
        throw std::runtime_error(StringUtils::replacingAll(message, set.string(), named.string()));
    }
    return written;
}

// The line that names a hidden folder the write left as it is, and what to do about it.
std::string leftAsideLine(const CommandLine& line, const fs::path& folder, const LeftAside& leftAside) {
    const std::string shown = printableText(leftAside.path.string());
    const std::string into = printableText(folder.string());
    const std::string start = line.toolName() + ": left " + shown + " as it is: it ";
    switch (leftAside.reason) {
    case LeftAside::Reason::targetOnAnotherMount:
        return start + "holds the rest of a --write-set to " + into + " that was cut short, which " + into +
               " can no longer take (" + into + " is on another file system now); remove it\n";
    case LeftAside::Reason::notProvablyOurs:
        break;
    }
    return start + "is shaped like what a cut-short --write-set to " + into +
           " leaves, but it is not provably one that this user's --write-set to " + into +
           " left; remove it if nothing in it is needed\n";
}

}  // namespace

void writeSetInto(const CommandLine& line, const SetFill& fill) {
    const fs::path folder = *line.text("--write-set");
    const std::string family = familyOf(line);
    const fs::path named = folder.has_filename() ? folder : folder.parent_path();
    makeFoldersAbove(named);
    std::vector<fs::path> written;
    try {
        addEntriesToFolder(
            folder, family, [&](const fs::path& set) { written = filled(fill, set, named); },
            [&](const LeftAside& leftAside) { std::cerr << leftAsideLine(line, folder, leftAside); });
    } catch (const FolderAdditionError& error) {
        throw std::runtime_error(std::string(error.what()) + ": " + adviceFor(error, family));
    }
    // Returned, the addition has put every entry of the set into the folder as this write made it.
    for (const fs::path& path : written) printWritten(folder / path);
}

}  // namespace sonalith::tools
