#include "common/SetWriting.hpp"

#include "Platform/Base/FolderAddition.hpp"
#include "Sonalith/Shared/StringUtils.hpp"
#include "common/ToolOptions.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

namespace sonalith::tools {

namespace fs = std::filesystem;

namespace {

std::string pronounFor(const std::vector<std::string>& names) { return names.size() == 1 ? "it" : "them"; }

bool isAmong(const std::string& name, const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The groups that additions cut short had begun and that this one finished first, among them
// some of the names the folder is refused for.
std::vector<FinishedGroup> finishedGroupsRefused(const FolderAdditionError& error) {
    std::vector<FinishedGroup> groups;
    for (const FinishedGroup& group : error.finishedGroups) {
        const auto isRefused = [&](const std::string& name) { return isAmong(name, error.names); };
        if (std::any_of(group.names.begin(), group.names.end(), isRefused)) groups.push_back(group);
    }
    return groups;
}

// What the cut-short write of `group` had done and what this one did.
std::string finishedGroupText(const FinishedGroup& group) {
    const std::string start = "a " + group.family + " --write-set that was cut short had ";
    const std::string names = listedNames(group.names);
    if (group.hadAddedSome) return start + "added " + names + " in part, and this one has added the rest";
    const std::string pronoun = pronounFor(group.names);
    return start + "written " + names + " whole but not added " + pronoun + ", and this one has added " + pronoun;
}

// Names held by another set that an earlier write began, and this one finished, are that set's:
// the refusal says which set is now whole, and never advises removing what it holds.
std::string adviceFor(const FolderAdditionError& error) {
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
    const std::vector<FinishedGroup> finished = finishedGroupsRefused(error);
    if (finished.empty()) return "give --write-set another folder, or remove " + pronounFor(error.names) + " first";
    std::vector<std::string> texts;
    for (const FinishedGroup& group : finished) texts.push_back(finishedGroupText(group));
    return StringUtils::joined(texts, "; ") + ", so " + error.folder.string() + " now holds " +
           (finished.size() == 1 ? "that set" : "those sets") + " whole; give --write-set another folder";
}

// The names directly under the folder that `paths` go into, each once, in the order given.
std::vector<std::string> entryNames(const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    for (const fs::path& path : paths) {
        const std::string name = path.begin()->string();
        if (!isAmong(name, names)) names.push_back(name);
    }
    return names;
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
        throw std::runtime_error(std::string(error->what()) + ": " + adviceFor(*error));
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

// Whether the folder is refused only for a set of this family that an earlier write of it began
// and this one finished first: the set that write and this one make is then whole in the folder.
bool isFinishedSet(const FolderAdditionError& error, const std::string& family, const std::vector<fs::path>& set) {
    if (error.kind != FolderAdditionError::Kind::entriesExist) return false;
    const std::vector<std::string> names = entryNames(set);
    return std::any_of(error.finishedGroups.begin(), error.finishedGroups.end(), [&](const FinishedGroup& group) {
        const auto isInGroup = [&](const std::string& name) { return isAmong(name, group.names); };
        return group.family == family && std::all_of(names.begin(), names.end(), isInGroup) &&
               std::all_of(error.names.begin(), error.names.end(), isInGroup);
    });
}

}  // namespace

void writeSetInto(const CommandLine& line, const std::vector<fs::path>& announced, const SetFill& fill) {
    const fs::path folder = *line.text("--write-set");
    const std::string family = familyOf(line);
    const fs::path named = folder.has_filename() ? folder : folder.parent_path();
    makeFoldersAbove(named);
    std::vector<fs::path> written;
    try {
        addEntriesToFolder(folder, family, entryNames(announced),
                           [&](const fs::path& set) { written = filled(fill, set, named); });
    } catch (const FolderAdditionError& error) {
        // Refused before it was written, the set is what the tool announced.
        const std::vector<fs::path> set = written.empty() ? announced : written;
        if (set.empty() || !isFinishedSet(error, family, set)) {
            throw std::runtime_error(std::string(error.what()) + ": " + adviceFor(error));
        }
        written = set;
    }
    for (const fs::path& path : written) printWritten(folder / path);
}

}  // namespace sonalith::tools
