#include "Platform/Base/AdditionHolder.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/OwnLeftover.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Platform/Base/TreeRemoval.hpp"
#include "Platform/Base/TreeStamp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <system_error>
#include <utility>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMark = "addition-in-progress";
constexpr const char* kFilling = "filling";
constexpr const char* kFinished = "finished";
constexpr const char* kGroup = "group";
constexpr const char* kStamps = "stamps";
constexpr const char* kInside = "inside";
constexpr const char* kBeside = "beside";

// The group record goes first, so that nothing of the copy goes while the holder still counts as
// written whole; the mark goes last, once the holder has its pending name again, so that what is
// left is always known for ours.
constexpr std::array<const char*, 4> kRemovalOrder{kGroup, kStamps, kFilling, kFinished};

// A name's bytes kept in the holder's name, short of the system's 255-byte limit with the rest.
constexpr size_t kNameBytesKept = 200;
constexpr size_t kLetters = 6;
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxMarkBytes = 7 + kMaxNameBytes + 1 + AdditionHolder::kMaxFamilyBytes;
// A thousand names of the longest kind and more: far past the few entries a group holds.
constexpr size_t kMaxGroupBytes = size_t{1} << 20;
// The stamps of such a group's entries, and of some thousands of files in them.
constexpr size_t kMaxStampsBytes = size_t{16} << 20;

std::string holderPrefix(const std::string& targetName) { return "." + targetName.substr(0, kNameBytesKept) + "."; }

bool isHolderName(std::string_view name, const std::string& prefix) {
    return name.size() == prefix.size() + kLetters && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool isPendingName(std::string_view name, const std::string& prefix) {
    return name.ends_with(AdditionHolder::kPendingSuffix) &&
           isHolderName(name.substr(0, name.size() - std::strlen(AdditionHolder::kPendingSuffix)), prefix);
}

std::string randomLetters() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
    std::string letters;
    for (size_t i = 0; i < kLetters; ++i) letters += kAlphabet[pick(source)];
    return letters;
}

bool isEntryName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::vector<std::string> entryNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::vector<std::string>> parseGroup(std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        const size_t end = text.find('\0');
        if (end == std::string_view::npos || !isEntryName(text.substr(0, end))) return std::nullopt;
        names.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return names;
}

// Each name of the group, "<name>\0<bytes of its stamp>\0<stamp>" (see treeStamp).
std::string stampsRecord(const fs::path& filling, const std::vector<std::string>& names) {
    std::string record;
    for (const std::string& name : names) {
        // One that cannot be stamped is never known for the very entry its addition wrote.
        if (const std::optional<std::string> stamp = treeStamp(filling / name)) {
            record += name + '\0' + std::to_string(stamp->size()) + '\0' + *stamp;
        }
    }
    return record;
}

std::optional<std::map<std::string, std::string>> parseStamps(std::string_view text) {
    std::map<std::string, std::string> stamps;
    while (!text.empty()) {
        const size_t nameEnd = text.find('\0');
        const size_t sizeEnd = nameEnd == std::string_view::npos ? nameEnd : text.find('\0', nameEnd + 1);
        if (sizeEnd == std::string_view::npos || !isEntryName(text.substr(0, nameEnd))) return std::nullopt;
        const std::string_view sizeText = text.substr(nameEnd + 1, sizeEnd - nameEnd - 1);
        size_t size = 0;
        const auto [rest, error] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
        if (error != std::errc{} || rest != sizeText.data() + sizeText.size() || size > text.size() - sizeEnd - 1) {
            return std::nullopt;
        }
        stamps.emplace(text.substr(0, nameEnd), text.substr(sizeEnd + 1, size));
        text.remove_prefix(sizeEnd + 1 + size);
    }
    return stamps;
}

size_t recordBound(const std::string& part) {
    if (part == kMark) return kMaxMarkBytes;
    return part == kGroup ? kMaxGroupBytes : kMaxStampsBytes;
}

bool isOwnFile(const fs::path& path, size_t maxBytes) { return readOwnRecord(path, maxBytes).has_value(); }

// Whether the parts a leftover holds are those of a holder, each of its kind and this user's.
bool arePartsOfAHolder(const fs::path& holder, const std::vector<std::string>& held) {
    for (const std::string& part : held) {
        const bool isPart = part == kMark || part == kGroup || part == kStamps
                                ? isOwnFile(holder / part, recordBound(part))
                                : (part == kFilling || part == kFinished) && isOwnFolder(holder / part);
        if (!isPart) return false;
    }
    return true;
}

// What a pending holder holds until it takes its holder name, and again once emptied.
bool holdsTheMarkAtMost(const fs::path& pending) {
    try {
        const std::vector<std::string> held = entryNames(pending);
        return held.empty() || (held.size() == 1 && held[0] == kMark && isOwnFile(pending / kMark, kMaxMarkBytes));
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

}  // namespace

std::string HolderMark::text() const {
    return std::string(isInside ? kInside : kBeside) + '\0' + targetName + '\0' + family;
}

std::optional<HolderMark> HolderMark::parse(std::string_view text) {
    const size_t placeEnd = text.find('\0');
    if (placeEnd == std::string_view::npos) return std::nullopt;
    const std::string_view place = text.substr(0, placeEnd);
    const size_t nameEnd = text.find('\0', placeEnd + 1);
    if ((place != kInside && place != kBeside) || nameEnd == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(placeEnd + 1, nameEnd - placeEnd - 1);
    const std::string_view family = text.substr(nameEnd + 1);
    if (!isEntryName(name) || family.size() > AdditionHolder::kMaxFamilyBytes) return std::nullopt;
    return HolderMark{place == kInside, std::string(name), std::string(family)};
}

AdditionHolder::AdditionHolder(fs::path path, FolderLock lock, HolderMark mark)
    : path_(std::move(path)), lock_(std::move(lock)), mark_(std::move(mark)) {}

AdditionHolder::AdditionHolder(AdditionHolder&& other) noexcept = default;

AdditionHolder::~AdditionHolder() = default;

AdditionHolder AdditionHolder::make(const fs::path& place, const fs::path& shownPlace, const HolderMark& mark) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path name = place / (holderPrefix(mark.targetName) + randomLetters());
        const fs::path pending = name.string() + kPendingSuffix;
        if (::mkdir(pending.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            throw fs::filesystem_error("cannot create a temporary folder", shownPlace,
                                       std::error_code(errno, std::generic_category()));
        }
        passStep();
        // Another addition may take the pending holder for a dead one's while it is empty and
        // not yet locked, and remove it; or it holds the lock, and may be stopped while it does:
        // then this one makes another rather than wait on it.
        FolderLock lock = FolderLock::tryTake(pending);
        if (!lock.isTaken()) continue;
        AdditionHolder holder(pending, std::move(lock), mark);
        holder.isPlaced_ = false;
        try {
            writeNewFile(pending / kMark, mark.text());
            passStep();
            if (!placeIfAbsent(pending, name)) {
                holder.remove();
                continue;
            }
            holder.path_ = name;
            holder.isPlaced_ = true;
            passStep();
            fs::create_directory(name / kFilling);
            passStep();
        } catch (const fs::filesystem_error& error) {
            holder.remove();
            throw fs::filesystem_error("cannot create a temporary folder", shownPlace, error.code());
        }
        return holder;
    }
    throw fs::filesystem_error("cannot create a temporary folder", shownPlace, std::make_error_code(std::errc::file_exists));
}

std::span<const char* const> AdditionHolder::partsInRemovalOrder() { return kRemovalOrder; }

AdditionHolder::Leftover AdditionHolder::takeLeftover(const fs::path& path, bool isInside, const std::string& targetName) {
    if (!isOwnFolder(path)) return {};
    FolderLock lock = FolderLock::tryTake(path);
    if (!lock.isTaken()) return {std::nullopt, lock.isHeldByAnother()};
    AdditionHolder holder(path, std::move(lock), {});
    try {
        if (!arePartsOfAHolder(path, entryNames(path))) return {};
    } catch (const fs::filesystem_error&) {
        return {};
    }
    // A missing mark reads as no text, which parses to nothing.
    const std::optional<HolderMark> mark = HolderMark::parse(readOwnRecord(path / kMark, kMaxMarkBytes).value_or(""));
    if (!mark || mark->isInside != isInside || mark->targetName != targetName) return {};
    holder.mark_ = *mark;
    // Without its group record a holder is not whole: it was never finished, or its removal began.
    if (const std::optional<std::string> group = readOwnRecord(path / kGroup, kMaxGroupBytes)) {
        std::optional<std::vector<std::string>> names = parseGroup(*group);
        if (!names) return {};
        holder.group_ = std::move(*names);
    }
    if (const std::optional<std::string> record = readOwnRecord(path / kStamps, kMaxStampsBytes)) {
        std::optional<std::map<std::string, std::string>> stamps = parseStamps(*record);
        if (!stamps) return {};
        holder.stamps_ = std::move(*stamps);
    }
    return {std::move(holder), false};
}

std::vector<std::string> AdditionHolder::holderNamesIn(const fs::path& place, const std::string& targetName) {
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(place, error)) {
        const std::string name = entry.path().filename().string();
        if (isHolderName(name, holderPrefix(targetName)) && fs::is_directory(entry.symlink_status(error))) {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> AdditionHolder::removeEndedPendingHolders(const fs::path& place, const std::string& targetName) {
    std::vector<std::string> leftAsTheyAre;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(place, error)) {
        const fs::path pending = entry.path();
        const std::string name = pending.filename().string();
        if (!isPendingName(name, holderPrefix(targetName)) || !fs::is_directory(entry.symlink_status(error))) continue;
        FolderLock lock = isOwnFolder(pending) ? FolderLock::tryTake(pending) : FolderLock{};
        if (lock.isHeldByAnother()) continue;
        if (!lock.isTaken()) {
            leftAsTheyAre.push_back(name);
            continue;
        }
        AdditionHolder holder(pending, std::move(lock), {});
        holder.isPlaced_ = false;
        if (holdsTheMarkAtMost(pending)) {
            holder.remove();
        } else {
            leftAsTheyAre.push_back(name);
        }
    }
    return leftAsTheyAre;
}

fs::path AdditionHolder::filling() const { return path_ / kFilling; }

fs::path AdditionHolder::finished() const { return path_ / kFinished; }

bool AdditionHolder::isWrittenWhole() const {
    return isOwnFile(path_ / kGroup, kMaxGroupBytes) && isOwnFolder(finished());
}

std::vector<std::string> AdditionHolder::finishedNames() const { return entryNames(finished()); }

void AdditionHolder::markWrittenWhole(const fs::path& shownFolder) {
    std::vector<std::string> names = entryNames(filling());
    std::string record;
    for (const std::string& name : names) record += name + '\0';
    const std::string stamps = stampsRecord(filling(), names);
    if (record.size() > kMaxGroupBytes || stamps.size() > kMaxStampsBytes) {
        throw fs::filesystem_error("cannot add so many entries as one group", shownFolder,
                                   std::make_error_code(std::errc::argument_list_too_long));
    }
    try {
        writeNewFile(path_ / kStamps, stamps);
        passStep();
        writeNewFile(path_ / kGroup, record);
        passStep();
        fs::rename(filling(), finished());
        passStep();
    } catch (const fs::filesystem_error& error) {
        throw fs::filesystem_error("cannot add to the folder", shownFolder, error.code());
    }
    group_ = std::move(names);
    stamps_ = *parseStamps(stamps);
}

void AdditionHolder::remove() {
    std::error_code ignored;
    if (isPlaced_) {
        for (const char* part : partsInRemovalOrder()) {
            std::error_code error;
            removeTree(path_ / part, error, passStep);
            // Still marked, what is left is taken up again by the next addition.
            if (error) return;
        }
        // Under the pending name the emptied holder holds the mark at most, which the next
        // addition removes should this one end before it does.
        const fs::path pending = path_.string() + kPendingSuffix;
        try {
            if (placeIfAbsent(path_, pending)) {
                path_ = pending;
                isPlaced_ = false;
                passStep();
            }
        } catch (const fs::filesystem_error&) {
        }
    }
    removeTree(path_ / kMark, ignored, passStep);
    removeTree(path_, ignored, passStep);
}

}  // namespace sonalith
