#pragma once

#include "Platform/Base/FolderLock.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// What the mark of an addition's holder records: which folder the addition adds to, told by the
// holder's own place (inside that folder, or beside it in its parent) and the folder's whole last
// name, and who began it.
struct HolderMark {
    bool isInside;           // the holder lies inside its target, else beside it
    std::string targetName;  // the target's whole last name
    std::string family;      // who began the addition, as it named itself

    // "inside" or "beside", the target name and the family, each but the last ended by a NUL
    // byte; parse gives nothing for any other text.
    std::string text() const;
    static std::optional<HolderMark> parse(std::string_view text);
};

// The hidden folder an addition to a folder works in, ".<target name>.<6 letters>" (the name cut
// to 200 bytes), in the place its mark says. It is this user's, and while an addition works in it
// that addition holds a lock on it that ends with its process. It holds
//  - "addition-in-progress", the mark, in it before the holder takes its name (the holder is made
//    as "<its name>.pending", locked, marked, then renamed) and removed last (the holder is
//    emptied, renamed back to "<its name>.pending", then the mark and the folder go): so a folder
//    of the holder's shape without a mark is never an addition's, and one of the pending shape
//    holds the mark at most;
//  - "filling", the folder the group is written into, made by a plain mkdir so that when it
//    becomes the target it has the mode a plain mkdir gives, renamed to "finished" once written
//    whole, so that only a whole group is ever moved in;
//  - "group", the names of the group's entries, each ended by a NUL byte, written before that
//    rename, so that whoever finishes the group knows all of it, the part already moved in too;
//  - "stamps", the stamp (see treeStamp) of each entry as it was written, written before the
//    group record: an entry the addition moved in itself is known by it, once the holder no
//    longer holds its content, as long as nothing in it has changed since.
// A holder counts as written whole only while it has both its group record and "finished". It is
// removed (by `remove`, or by a signal handler) in one order: the parts `partsInRemovalOrder`
// gives, group record first; then it takes its pending name, and the mark and the folder go. A
// removal cut short anywhere leaves a holder that no longer counts as whole, which the next
// addition throws away, rather than part of a group that would be taken for all of it.
// A leftover is taken as a holder only when it proves to be one: a real folder of this user's,
// not locked, holding nothing else, whose parts are this user's folders and files of the right
// kind, whose records are read bounded and parse, and whose mark names the place it lies in.
// Not thread-safe: one holder per addition.
class AdditionHolder {
public:
    // The most a family may take, and so the bound at which a mark is read.
    static constexpr size_t kMaxFamilyBytes = 4096;

    // The ending of a holder's name while it is made and once it is emptied.
    static constexpr const char* kPendingSuffix = ".pending";

    // The parts of a holder that go, in this order, before it takes its pending name again and its
    // mark goes: "group", "stamps", "filling", "finished".
    static std::span<const char* const> partsInRemovalOrder();

    // Makes a holder in `place` for the addition `mark` tells. `shownPlace` names the place in a
    // failure. Never waits on another addition: a pending holder whose lock another one took
    // meanwhile is left to it, and another holder made. Throws std::filesystem::filesystem_error.
    static AdditionHolder make(const std::filesystem::path& place, const std::filesystem::path& shownPlace,
                               const HolderMark& mark);

    // What a look at a folder of a holder's shape finds.
    struct Leftover;

    // The holder at `path` that an addition left when its process ended, locked, when it proves
    // to be one whose mark names that place (`isInside`, `targetName`); for anything else no
    // holder, and whether that is as another addition still works in it.
    static Leftover takeLeftover(const std::filesystem::path& path, bool isInside, const std::string& targetName);

    // The names in `place` of the shape of a holder for a target of that name, of real folders.
    static std::vector<std::string> holderNamesIn(const std::filesystem::path& place, const std::string& targetName);

    // Removes the pending holders for a target of that name in `place` whose additions ended:
    // those of this user's, not locked, holding the mark at most. Returns the names of the other
    // folders of the pending shape there that no addition works in, left as they are.
    static std::vector<std::string> removeEndedPendingHolders(const std::filesystem::path& place,
                                                              const std::string& targetName);

    AdditionHolder(AdditionHolder&& other) noexcept;
    AdditionHolder& operator=(AdditionHolder&&) = delete;
    ~AdditionHolder();

    const std::filesystem::path& path() const { return path_; }
    const HolderMark& mark() const { return mark_; }
    std::filesystem::path filling() const;
    std::filesystem::path finished() const;
    // Whether it holds both its group record and "finished".
    bool isWrittenWhole() const;
    // The names `finished` holds, in byte order.
    std::vector<std::string> finishedNames() const;

    // Records the stamps of the entries `filling` holds and their names, then renames it to
    // `finished`. `shownFolder` names the target in a failure: a group of more names than a record
    // takes (1 MiB of them, or 16 MiB of stamps) is refused.
    void markWrittenWhole(const std::filesystem::path& shownFolder);

    // The names the group record holds (of a leftover, as taken).
    const std::vector<std::string>& recordedGroup() const { return group_; }
    // The stamp of each entry of the group, by name, as its addition wrote it (of a leftover, as
    // taken; none of an entry that could not be stamped, or of a holder without the record).
    const std::map<std::string, std::string>& recordedStamps() const { return stamps_; }

    // Empties and removes the holder, in the order that ends its counting as whole first and
    // keeps it marked to the end.
    void remove();

private:
    AdditionHolder(std::filesystem::path path, FolderLock lock, HolderMark mark);

    std::filesystem::path path_;
    FolderLock lock_;
    HolderMark mark_;
    std::vector<std::string> group_;
    std::map<std::string, std::string> stamps_;
    bool isPlaced_ = true;  // under its holder name, not the pending one
};

struct AdditionHolder::Leftover {
    std::optional<AdditionHolder> holder;
    bool isInUse = false;  // another addition holds its lock
};

}  // namespace sonalith
