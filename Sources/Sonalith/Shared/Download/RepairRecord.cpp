#include "Sonalith/Shared/Download/RepairRecord.hpp"

#include <charconv>
#include <cstdio>
#include <random>

namespace sonalith {

namespace {

constexpr std::string_view kNote =
    "A model set being repaired in place from the folder beside it; the next load finishes the repair.";
constexpr std::string_view kFormat = "sonalith-set-repair 1";
constexpr std::string_view kToken = "token ";
constexpr std::string_view kStaging = "staging ";
constexpr std::string_view kSealed = "sealed";
constexpr std::string_view kLink = "link ";
constexpr std::string_view kFile = "file ";
constexpr std::string_view kOpened = "opened ";
constexpr std::string_view kEnd = "end";
constexpr std::string_view kSetFolder = ".";

bool isEscaped(unsigned char byte) { return byte <= 0x20 || byte == 0x7f || byte == '%'; }

std::string escaped(std::string_view name) {
    if (name.empty()) return std::string(kSetFolder);
    std::string text;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (!isEscaped(byte)) {
            text += c;
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", byte);
        text += hex;
    }
    return text;
}

std::optional<std::string> unescaped(std::string_view text) {
    if (text == kSetFolder) return std::string();
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            if (isEscaped(static_cast<unsigned char>(text[i]))) return std::nullopt;
            name += text[i];
            continue;
        }
        unsigned value = 0;
        if (i + 3 > text.size()) return std::nullopt;
        const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (error != std::errc{} || end != text.data() + i + 3) return std::nullopt;
        name += static_cast<char>(value);
        i += 2;
    }
    if (name.empty()) return std::nullopt;
    return name;
}

// Takes the next field of `line`, up to a space or its end.
std::string_view nextField(std::string_view& line) {
    const std::size_t end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    return field;
}

template <typename Number>
bool readNumber(std::string_view field, Number& number, int base = 10) {
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), number, base);
    return error == std::errc{} && end == field.data() + field.size() && !field.empty();
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool readMode(std::string_view field, mode_t& mode) {
    unsigned value = 0;
    if (!readNumber(field, value, 8) || value > 07777) return false;
    mode = static_cast<mode_t>(value);
    return true;
}

bool parseFile(std::string_view line, RepairRecord& record) {
    std::int64_t size = 0;
    if (!readNumber(nextField(line), size)) return false;
    const auto relative = unescaped(line);
    if (!relative || relative->empty()) return false;
    record.listed.push_back({*relative, size});
    return true;
}

// "<user mode> <opened mode> <name> <identity>", the identity last as its own text has spaces.
bool parseOpened(std::string_view line, RepairRecord& record) {
    OpenedFolder folder;
    if (!readMode(nextField(line), folder.userMode) || !readMode(nextField(line), folder.openedMode)) return false;
    const auto relative = unescaped(nextField(line));
    const auto identity = EntryIdentity::parse(line);
    if (!relative || !identity) return false;
    folder.relative = *relative;
    folder.identity = *identity;
    record.opened.push_back(std::move(folder));
    return true;
}

// One line after the format's; `staging` is set once its line is read.
bool parseLine(std::string_view line, RepairRecord& record, bool& hasStaging) {
    if (line.starts_with(kToken) && record.token.empty()) {
        record.token = line.substr(kToken.size());
        return !record.token.empty() && record.token.find(' ') == std::string::npos;
    }
    if (line.starts_with(kStaging) && !hasStaging) {
        const auto identity = EntryIdentity::parse(line.substr(kStaging.size()));
        if (identity) record.staging = *identity;
        hasStaging = identity.has_value();
        return hasStaging;
    }
    if (line == kSealed && !record.isSealed) {
        record.isSealed = true;
        return true;
    }
    if (line.starts_with(kLink) && !record.replacedLink) {
        record.replacedLink = EntryIdentity::parse(line.substr(kLink.size()));
        return record.replacedLink.has_value();
    }
    if (line.starts_with(kFile)) return parseFile(line.substr(kFile.size()), record);
    if (line.starts_with(kOpened)) return parseOpened(line.substr(kOpened.size()), record);
    return false;
}

}  // namespace

std::string RepairRecord::text() const {
    std::string text = std::string(kNote) + "\n" + std::string(kFormat) + "\n";
    text += std::string(kToken) + token + "\n" + std::string(kStaging) + staging.text() + "\n";
    if (isSealed) text += std::string(kSealed) + "\n";
    if (replacedLink) text += std::string(kLink) + replacedLink->text() + "\n";
    for (const ListedFile& file : listed) text += std::string(kFile) + std::to_string(file.size) + " " + escaped(file.relative) + "\n";
    for (const OpenedFolder& folder : opened) {
        text += std::string(kOpened) + modeText(folder.userMode) + " " + modeText(folder.openedMode) + " " +
                escaped(folder.relative) + " " + folder.identity.text() + "\n";
    }
    return text + std::string(kEnd) + "\n";
}

std::optional<RepairRecord> RepairRecord::parse(std::string_view text) {
    // The first line is the note for whoever finds the file, the second names the format.
    for (const std::string_view expected : {std::string_view(), kFormat}) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos || (!expected.empty() && text.substr(0, end) != expected)) return std::nullopt;
        text.remove_prefix(end + 1);
    }
    RepairRecord record;
    bool hasStaging = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line == kEnd) {
            if (!text.empty() || record.token.empty() || !hasStaging) return std::nullopt;
            return record;
        }
        if (!parseLine(line, record, hasStaging)) return std::nullopt;
    }
    return std::nullopt;
}

std::string RepairRecord::newToken() {
    std::random_device source;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
        token += part;
    }
    return token;
}

}  // namespace sonalith
