/*
 * Turns a SwapRecord into a line-based marker text and reads it back. `markerText` writes the
 * caller's note, a "replaces:" line, an optional "look:" line, one "listed:" line per listed file
 * and one "carried:" line per carried entry, then "end". `parse` drops the first line as the note,
 * takes the other lines in any order, and stops at "end", which must be the last line and must
 * follow a "replaces:" line. Names are percent-escaped so that a single space can separate fields.
 * `CarriedEntry` compares an entry's identity and modification time with what stands at a path
 * now.
 */
#include "Sonalith/Shared/Download/SwapRecord.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <vector>

namespace sonalith {

namespace {

constexpr std::string_view kOldSet = "replaces: ";
constexpr std::string_view kLook = "look: ";
constexpr std::string_view kListed = "listed: ";
constexpr std::string_view kCarried = "carried: ";
constexpr std::string_view kEnd = "end";

// Control bytes, space, DEL and '%' are escaped, so an escaped name never holds a space or
// newline: a space becomes "%20" and a percent sign becomes "%25".
bool isEscaped(unsigned char byte) { return byte <= 0x20 || byte == 0x7f || byte == '%'; }

std::string escaped(std::string_view name) {
    std::string text;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (!isEscaped(byte)) {
            text += c;
            continue;
        }
        char hex[4];
        // Four bytes hold '%', two hex digits and the terminator.
        std::snprintf(hex, sizeof hex, "%%%02X", byte);
        text += hex;
    }
    return text;
}

// The inverse of `escaped`, for example "a%20b" gives "a b". It refuses a raw byte that should
// have been escaped, a '%' without two hex digits after it, and a name that decodes to nothing.
std::optional<std::string> unescaped(std::string_view text) {
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            if (isEscaped(static_cast<unsigned char>(text[i]))) return std::nullopt;
            name += text[i];
            continue;
        }
        unsigned value = 0;
        // The '%' at i needs the digits at i+1 and i+2, so "ab%2" at its end is refused.
        if (i + 3 > text.size()) return std::nullopt;
        const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (error != std::errc{} || end != text.data() + i + 3) return std::nullopt;
        name += static_cast<char>(value);
        i += 2;
    }
    if (name.empty()) return std::nullopt;
    return name;
}

// Reads the next field of `line`, up to a space or its end.
std::string_view nextField(std::string_view& line) {
    const std::size_t end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    // With no space left, the whole remainder is the field and `line` ends up empty; callers check
    // that emptiness to refuse trailing fields.
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    return field;
}

template <typename Number>
bool readNumber(std::string_view field, Number& number, int base = 10) {
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), number, base);
    // The whole field must be a number, so "12x" or an empty field fails.
    return error == std::errc{} && end == field.data() + field.size() && !field.empty();
}

// Nanoseconds are written without padding. 12 s and 5 ns gives "12.5", which `readTime` reads back
// as 5 ns, not as a fraction, so the round trip is exact.
std::string timeText(const timespec& time) { return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec); }

bool readTime(std::string_view field, timespec& time) {
    const std::size_t dot = field.find('.');
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    if (dot == std::string_view::npos || !readNumber(field.substr(0, dot), seconds) ||
        !readNumber(field.substr(dot + 1), nanoseconds) || nanoseconds < 0 || nanoseconds >= 1'000'000'000) {
        return false;
    }
    time.tv_sec = static_cast<time_t>(seconds);
    time.tv_nsec = nanoseconds;
    return true;
}

bool isSameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::optional<FolderLook> parseLook(std::string_view line) {
    FolderLook look;
    unsigned mode = 0;
    // Mode is octal, like the "%04o" written by `markerText`. Any value past 07777 is refused.
    if (!readNumber(nextField(line), mode, 8) || mode > 07777 || !readTime(nextField(line), look.accessed) ||
        !readTime(nextField(line), look.modified) || !line.empty()) {
        return std::nullopt;
    }
    look.mode = static_cast<mode_t>(mode);
    return look;
}

bool parseListed(std::string_view line, SwapRecord& record) {
    const auto relative = unescaped(nextField(line));
    std::int64_t size = 0;
    if (!relative || !readNumber(nextField(line), size) || !line.empty()) return false;
    record.listed.push_back({*relative, size});
    return true;
}

// "<name> <modified> <identity>", the identity last as its own text has spaces.
bool parseCarried(std::string_view line, SwapRecord& record) {
    const auto relative = unescaped(nextField(line));
    CarriedEntry entry;
    if (!relative || !readTime(nextField(line), entry.modified)) return false;
    const auto identity = EntryIdentity::parse(line);
    if (!identity) return false;
    entry.identity = *identity;
    // A second "carried:" line for the same name fails `emplace`, and with it the whole parse.
    return record.carried.emplace(*relative, entry).second;
}

bool parseLine(std::string_view line, std::optional<EntryIdentity>& oldSet, SwapRecord& record) {
    if (line.starts_with(kOldSet)) {
        // A second "replaces:" line clears `oldSet`, so the line fails and the record is refused.
        oldSet = oldSet ? std::nullopt : EntryIdentity::parse(line.substr(kOldSet.size()));
        return oldSet.has_value();
    }
    if (line.starts_with(kLook)) {
        // Only one "look:" line is allowed.
        if (record.setFolderLook) return false;
        record.setFolderLook = parseLook(line.substr(kLook.size()));
        return record.setFolderLook.has_value();
    }
    if (line.starts_with(kListed)) return parseListed(line.substr(kListed.size()), record);
    if (line.starts_with(kCarried)) return parseCarried(line.substr(kCarried.size()), record);
    return false;
}

}  // namespace

std::optional<CarriedEntry> CarriedEntry::at(const std::filesystem::path& path) {
    const auto identity = EntryIdentity::of(path);
    struct stat status {};
    // `lstat` describes a link itself, not what it leads to.
    if (!identity || ::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return CarriedEntry{*identity, status.st_mtim};
}

bool CarriedEntry::isAt(const std::filesystem::path& path) const {
    const auto standing = at(path);
    // Both identity and modification time must match. A later entry that reuses the inode number
    // differs in its time.
    return standing && standing->identity.isSameAs(identity) && isSameTime(standing->modified, modified);
}

std::string SwapRecord::markerText(std::string_view note) const {
    std::string text(note);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += std::string(kOldSet) + oldSet.text() + "\n";
    if (setFolderLook) {
        char mode[8];
        // Eight bytes fit four octal digits and the terminator.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(setFolderLook->mode & 07777));
        text += std::string(kLook) + mode + " " + timeText(setFolderLook->accessed) + " " +
                timeText(setFolderLook->modified) + "\n";
    }
    for (const ListedFile& file : listed) {
        text += std::string(kListed) + escaped(file.relative) + " " + std::to_string(file.size) + "\n";
    }
    for (const auto& [relative, entry] : carried) {
        text += std::string(kCarried) + escaped(relative) + " " + timeText(entry.modified) + " " + entry.identity.text() + "\n";
    }
    return text + std::string(kEnd) + "\n";
}

std::optional<SwapRecord> SwapRecord::parse(std::string_view text) {
    // The first line is the note for whoever finds the marker.
    const std::size_t noteEnd = text.find('\n');
    // Text with no newline has not even a whole note line.
    if (noteEnd == std::string_view::npos) return std::nullopt;
    text.remove_prefix(noteEnd + 1);
    std::optional<EntryIdentity> oldSet;
    SwapRecord record;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // A final line without its newline means the text was cut short.
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line == kEnd) {
            // Anything after "end", or a record without a "replaces:" line, is refused.
            if (!text.empty() || !oldSet) return std::nullopt;
            record.oldSet = *oldSet;
            return record;
        }
        if (!parseLine(line, oldSet, record)) return std::nullopt;
    }
    // The text ran out before "end", so it was cut short.
    return std::nullopt;
}

}  // namespace sonalith
