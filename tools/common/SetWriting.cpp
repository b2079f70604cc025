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
    const bool areAllFinished = std::all_of(error.names.begin(), error.names.end(), [&](const std::string& name) {
        return std::any_of(error.finishedGroups.begin(), error.finishedGroups.end(), [&](const FinishedGroup& group) {
            return std::find(group.names.begin(), group.names.end(), name) != group.names.end();
        });
    });
    if (areAllFinished) {
        return std::string("an earlier --write-set that was cut short had added ") +
               (error.names.size() == 1 ? "it" : "them") + " in part, and this one has added the rest; use " +
               (error.names.size() == 1 ? "it" : "them") + ", or give --write-set another folder";
    }
    return std::string("give --write-set another folder, or remove ") + (error.names.size() == 1 ? "it" : "them") +
           " first";
}

// The names directly under the folder that `paths` go into, each once, in the order given.
std::vector<std::string> entryNames(const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    for (const fs::path& path : paths) {
        const std::string name = path.begin()->string();
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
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

}  // namespace

void writeSetInto(const fs::path& folder, const std::vector<fs::path>& announced, const SetFill& fill) {
    const fs::path named = folder.has_filename() ? folder : folder.parent_path();
    makeFoldersAbove(named);
    std::vector<fs::path> written;
    try {
        addEntriesToFolder(folder, program_invocation_short_name, entryNames(announced), [&](const fs::path& set) {
            try {
                for (const fs::path& path : fill(set)) written.push_back(path.lexically_relative(set));
            } catch (const fs::filesystem_error&) {
                throw;  // the addition names its paths in the folder itself
            } catch (const std::exception& error) {
                // A message of another kind, or one that wraps a filesystem error's, may still
                // name the temporary folder, whose name means nothing to the user: name where
                // the set was going.
                const std::string message = error.what();
                if (message.find(set.string()) == std::string::npos) throw;
                throw std::runtime_error(StringUtils::replacingAll(message, set.string(), named.string()));
            }
        });
    } catch (const FolderAdditionError& error) {
        throw std::runtime_error(std::string(error.what()) + ": " + adviceFor(error));
    }
    for (const fs::path& path : written) printWritten(folder / path);
}

}  // namespace sonalith::tools
