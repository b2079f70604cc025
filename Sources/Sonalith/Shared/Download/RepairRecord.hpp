#pragma once

#include "Platform/Base/EntryIdentity.hpp"
#include "Sonalith/Shared/Download/ListedPlaces.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// A folder of the user's that a repair must write in although its mode forbids its owner to: it
// is opened just for each rename and then given back the mode the user gave it.
struct OpenedFolder {
    std::string relative;  // inside the set folder; empty for the set folder itself
    EntryIdentity identity;
    mode_t userMode = 0;
    mode_t openedMode = 0;  // the user's mode with its owner's write and search added
};

// What a set's repair writes down, in the same words in two places: as the token in its staging
// folder, which proves that folder is the repair's own, and, once the staged files are about to
// be renamed into the set, as the record in the set, which keeps loads off the set until they are
// all in and tells the next load how to finish. A staging folder proves itself by its own
// identity: a copy of it (restored from a backup, say) is another folder.
struct RepairRecord {
    std::string token;                           // new random digits for each staging folder
    EntryIdentity staging;                       // the staging folder the token was made in
    bool isSealed = false;                       // every place checked: renames may begin
    std::optional<EntryIdentity> replacedLink;   // the link that stood in the set's place, if one did
    std::vector<ListedFile> listed;              // the registry's files, as staged
    std::vector<OpenedFolder> opened;            // the read-only folders the renames open

    // The whole file, a JSON object: a note for whoever finds it, the format's name and version,
    // then what is recorded.
    std::string text() const;
    // The record `text` holds; nothing for text of another format or version, or cut short.
    static std::optional<RepairRecord> parse(std::string_view text);

    static std::string newToken();
};

}  // namespace sonalith
