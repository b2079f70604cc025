/*
 * Parses a text file of lines, each holding one character and one bopomofo label, into a label
 * vocabulary and a list of candidate classes per character. The constructor first groups labels by
 * character in order of first appearance. It then sorts the distinct labels into `labels_`, where
 * a label's index is its class number, and maps each character's labels to those indices with
 * repeats dropped. `candidates` looks a character up after normalizing it; `bopomofo` and
 * `bopomofoDigitForm` turn a class index back into text; `toneDigitForm` rewrites a trailing tone
 * mark as a digit. All members are filled only in the constructor.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

namespace sonalith {

namespace {

// The lines of `text`: maximal runs without CR or LF, so every kind of line end works and
// empty lines disappear.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        if (end > start) lines.push_back(text.substr(start, end - start));
        // Skipping one line-end character turns "\r\n" into an empty segment, which the `end >
        // start` check drops: "a\r\nb" gives "a" and "b". When `end` is the text size, `start`
        // passes it and the loop ends.
        start = end + 1;
    }
    return lines;
}

// Column 1 and the rest, cut at the first run of tabs or ASCII spaces; none without one.
std::optional<std::pair<std::string_view, std::string_view>> columnsOf(std::string_view line) {
    const size_t cut = line.find_first_of("\t ");
    if (cut == std::string_view::npos) return std::nullopt;
    // The whole run of separators is skipped. If nothing follows it, the rest is empty and is
    // later rejected as an empty bopomofo.
    const size_t rest = line.find_first_not_of("\t ", cut);
    return std::pair{line.substr(0, cut), rest == std::string_view::npos ? std::string_view() : line.substr(rest)};
}

}  // namespace

// `message` keeps the text without the file-name prefix that `what()` carries.
MandarinPolyphoneCatalog::LoadError::LoadError(Kind kind, std::string message)
    : SonalithError("POLYPHONIC_CHARS.txt parse error: " + message), kind(kind), message(std::move(message)) {}

MandarinPolyphoneCatalog::LoadError MandarinPolyphoneCatalog::LoadError::malformed(std::string message) {
    return LoadError(Kind::malformed, std::move(message));
}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    // Each line scans all characters seen so far; this keeps the characters in order of first
    // appearance.
    std::vector<std::pair<std::string, std::vector<std::string>>> labelsByChar;  // in order of first appearance
    std::set<std::string> allLabels;
    for (const std::string_view rawLine : linesOf(text)) {
        const std::string_view line = TextRules::trimmedSpacesAndTabs(rawLine);
        // A comment line starts with '#' once leading spaces and tabs are trimmed.
        if (line.empty() || line.front() == '#') continue;
        const auto columns = columnsOf(line);
        if (!columns) throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + std::string(line) + "'");
        const std::string character(columns->first);
        // Column 1 must be one grapheme cluster, so a line starting "中文" fails.
        if (graphemeClusterCount(character) != 1) {
            throw LoadError::malformed("expected single hanzi in column 1, got '" + character + "'");
        }
        const std::string_view label = TextRules::trimmedSpacesAndTabs(columns->second);
        if (label.empty()) throw LoadError::malformed("empty bopomofo for '" + character + "'");
        // The character is normalized, so equivalent spellings merge into one entry.
        const std::string key = canonicalKey(character);
        auto entry = std::find_if(labelsByChar.begin(), labelsByChar.end(), [&](const auto& e) { return e.first == key; });
        if (entry == labelsByChar.end()) entry = labelsByChar.insert(labelsByChar.end(), {key, {}});
        entry->second.push_back(canonicalKey(label));
        allLabels.insert(entry->second.back());
    }
    // UTF-8 byte order is scalar order, so the set's order is the class order.
    labels_.assign(allLabels.begin(), allLabels.end());
    std::map<std::string_view, int> classOf;
    // The map keys are views into `labels_`, which is not changed after this point.
    for (size_t i = 0; i < labels_.size(); ++i) classOf.emplace(labels_[i], static_cast<int>(i));
    for (auto& [character, labels] : labelsByChar) {
        std::vector<int> indices;
        for (const std::string& label : labels) {
            // `at` finds every label, because each one went into `allLabels` and from there into
            // `labels_`.
            const int index = classOf.at(label);
            // A label repeated for the same character keeps its first position; candidates follow
            // file order, not class order.
            if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
        }
        // `charIndex_` gives each character its position in `chars_`, in order of first
        // appearance.
        charIndex_.emplace(character, static_cast<int>(chars_.size()));
        chars_.push_back(character);
        candidatesByChar_.emplace(character, std::move(indices));
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
    return MandarinPolyphoneCatalog(readUtf8FileText(fileURL));
}

const std::vector<int>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidatesByChar_.find(canonicalKey(character));
    return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(int forLabel) const {
    // Negative or too-large indices give none.
    if (forLabel < 0 || static_cast<size_t>(forLabel) >= labels_.size()) return std::nullopt;
    return labels_[static_cast<size_t>(forLabel)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(int forLabel) const {
    const std::optional<std::string> label = bopomofo(forLabel);
    if (!label) return std::nullopt;
    return toneDigitForm(*label);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
    // An empty label stays empty rather than becoming "1".
    if (label.empty()) return "";
    // The marks ˊ ˇ ˋ ˙ at the end become 2, 3, 4 and 5; without a mark the tone is 1. "ㄓㄨㄥˋ"
    // gives "ㄓㄨㄥ4", and "ㄓㄨㄥ" gives "ㄓㄨㄥ1".
    static constexpr std::array<std::pair<std::string_view, char>, 4> kMarks{
        {{"\u02CA", '2'}, {"\u02C7", '3'}, {"\u02CB", '4'}, {"\u02D9", '5'}}};
    for (const auto& [mark, digit] : kMarks) {
        if (label.ends_with(mark)) return std::string(label.substr(0, label.size() - mark.size())) + digit;
    }
    return std::string(label) + '1';
}

}  // namespace sonalith
