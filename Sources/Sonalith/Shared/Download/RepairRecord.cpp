/*
 * Turns a RepairRecord into JSON text and back, and makes the random token that marks a repair's
 * staging folder. text writes an ordered object: a note, the format name and the version come
 * first, then the recorded fields. parse accepts only that format and version. Any field that is
 * missing, mistyped or out of range makes parse return nothing instead of throwing. The helpers
 * each read one identity, mode or path and throw std::invalid_argument, which parse catches like
 * any other exception.
 */
#include "Sonalith/Shared/Download/RepairRecord.hpp"

#include "Platform/Base/JsonReader.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>

namespace sonalith {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNote =
    "A model set being repaired in place from the folder beside it; the next load finishes the repair.";
constexpr const char* kFormat = "sonalith-set-repair";
constexpr int kVersion = 1;

// Throws when the stored text does not parse as an identity, so one bad identity makes the whole
// record unreadable.
EntryIdentity identityIn(const nlohmann::json& json, const char* key) {
    const auto identity = EntryIdentity::parse(json.at(key).get<std::string>());
    if (!identity) throw std::invalid_argument("not an identity");
    return *identity;
}

// Anything above 07777, which covers the permission, set-id and sticky bits, is refused rather
// than cut down.
mode_t modeIn(const nlohmann::json& json, const char* key) {
    const auto mode = json.at(key).get<unsigned>();
    if (mode > 07777) throw std::invalid_argument("not a mode");
    return static_cast<mode_t>(mode);
}

// An opened folder passes mayBeEmpty as true because an empty relative path names the set folder
// itself; a listed file must always have a name.
std::string nameIn(const nlohmann::json& json, bool mayBeEmpty) {
    std::string name = json.at("path").get<std::string>();
    if (name.empty() && !mayBeEmpty) throw std::invalid_argument("no name");
    return name;
}

}  // namespace

std::string RepairRecord::text() const {
    Json files = Json::array();
    for (const ListedFile& file : listed) files.push_back({{"path", file.relative}, {"size", file.size}});
    Json folders = Json::array();
    for (const OpenedFolder& folder : opened) {
        folders.push_back({{"path", folder.relative}, {"identity", folder.identity.text()},
                           {"userMode", folder.userMode}, {"openedMode", folder.openedMode}});
    }
    // ordered_json keeps keys in insertion order, so the note leads the file and the files and
    // opened arrays come last.
    Json record = {{"note", kNote},    {"format", kFormat},           {"version", kVersion},
                   {"token", token},   {"staging", staging.text()},   {"sealed", isSealed}};
    if (replacedLink) record["link"] = replacedLink->text();
    record["files"] = std::move(files);
    record["opened"] = std::move(folders);
    return record.dump(1) + "\n";
}

std::optional<RepairRecord> RepairRecord::parse(std::string_view text) {
    const std::optional<nlohmann::json> read = tryReadJson(text);
    if (!read || !read->is_object()) return std::nullopt;
    const nlohmann::json& json = *read;
    try {
        // Format and version are compared before any other field is read, so a record with a
        // different version number yields nothing.
        if (json.at("format") != kFormat || json.at("version") != kVersion) return std::nullopt;
        RepairRecord record;
        record.token = json.at("token").get<std::string>();
        if (record.token.empty()) return std::nullopt;
        record.staging = identityIn(json, "staging");
        record.isSealed = json.at("sealed").get<bool>();
        if (json.contains("link")) record.replacedLink = identityIn(json, "link");
        for (const nlohmann::json& file : json.at("files")) record.listed.push_back({nameIn(file, false), file.at("size").get<std::int64_t>()});
        for (const nlohmann::json& folder : json.at("opened")) {
            record.opened.push_back(
                {nameIn(folder, true), identityIn(folder, "identity"), modeIn(folder, "userMode"), modeIn(folder, "openedMode")});
        }
        return record;
    } catch (const std::exception&) {
        return std::nullopt;  // a field missing or of another type: another format
    }
}

std::string RepairRecord::newToken() {
    std::random_device source;
    std::string token;
    // Four parts of eight hex digits each make a 32-digit token; a draw of 42, for example,
    // becomes "0000002a".
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
        token += part;
    }
    return token;
}

}  // namespace sonalith
