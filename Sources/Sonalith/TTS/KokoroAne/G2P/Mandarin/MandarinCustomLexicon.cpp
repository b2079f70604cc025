/*
 * Builds and queries the user lexicon. load checks that the bytes are UTF-8 and passes them to
 * parse. parse splits each line into a word and its token strings and rejects repeated words.
 * fromTokenStrings then turns every token string into a Token, checking that pinyin can be encoded
 * and that phoneme symbols belong to the vocabulary. The constructor records the longest word's
 * length in characters. longestMatch uses that length to bound its search, and merged rebuilds
 * through the constructor so the bound is recomputed.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <algorithm>
#include <unordered_set>

namespace sonalith {

namespace {

using Token = MandarinCustomLexicon::Token;

// Every lexicon error is an inputProcessingFailed whose message starts with the class name.
KokoroAneError failure(const std::string& detail) {
    return KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + detail);
}

// Every phoneme symbol of the Kokoro Mandarin vocabulary: initials, finals, tone digits and
// the punctuation that passes through.
const std::unordered_set<std::string>& allowedBopomofoCharSet() {
    // Built once from the punctuation set, every character of every initial and final symbol, and
    // the digits 1 to 5. Symbols are split into grapheme clusters so each entry is one character,
    // the same unit validateBopomofo checks.
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> symbols(MandarinBopomofoMap::allowedPunctuation());
        for (const auto* table : {&MandarinBopomofoMap::initialMap(), &MandarinBopomofoMap::finalMap()}) {
            for (const auto& [spelling, symbol] : *table) {
                for (std::string& character : graphemeClusters(symbol)) symbols.insert(std::move(character));
            }
        }
        for (const char digit : std::string_view("12345")) symbols.insert(std::string(1, digit));
        return symbols;
    }();
    return set;
}

void validateBopomofo(std::string_view symbols, const std::string& word) {
    // Checks one character at a time: "ㄋㄧ3" passes, while the first character outside the set
    // throws, naming the word and that character.
    for (const std::string& character : graphemeClusters(symbols)) {
        if (!allowedBopomofoCharSet().contains(character)) {
            throw failure("'" + word + "' bopomofo token contains char '" + character + "' that is not in the v1.1-zh vocab");
        }
    }
}

Token parseToken(const std::string& token, const std::string& word) {
    if (token.empty()) throw failure("'" + word + "' has an empty token");
    // A leading "@" marks ready phoneme symbols; the rest is kept exactly as written once every
    // character is validated.
    if (token.front() == '@') {
        std::string symbols = token.substr(1);
        if (symbols.empty()) throw failure("'" + word + "' has a bare '@' token");
        validateBopomofo(symbols, word);
        return Token::ofBopomofo(std::move(symbols));
    }
    // A pinyin token must parse as base plus tone digit and must also encode with erhua off. A
    // syllable whose final the map lacks is therefore rejected when the lexicon is built, not
    // silently dropped during phonemisation.
    const std::optional<MandarinPinyinNormalizer::Syllable> syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable) {
        throw failure("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
    }
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
        throw failure("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
    }
    return Token::ofSyllable(*syllable);
}

// The fields of a trimmed line, split at runs of tabs and space separators.
std::vector<std::string> fieldsOf(std::string_view line) {
    std::vector<std::string> fields;
    std::string field;
    // Walks whole scalars and copies each non-separator by its byte offset and length, so
    // multi-byte characters stay intact.
    TextRules::forEachScalar(line, [&](const TextRules::Scalar& scalar, size_t offset) {
        if (TextRules::isSpaceOrTab(scalar.value)) {
            // Only a non-empty field is pushed, so a run of several separators never yields empty
            // fields.
            if (!field.empty()) fields.push_back(std::move(field));
            field.clear();
        } else {
            field.append(line.substr(offset, scalar.length));
        }
    });
    if (!field.empty()) fields.push_back(std::move(field));
    return fields;
}

}  // namespace

Token Token::ofSyllable(MandarinPinyinNormalizer::Syllable syllable) {
    return Token{.kind = Kind::syllable, .syllable = std::move(syllable), .bopomofo = {}};
}

Token Token::ofBopomofo(std::string symbols) {
    return Token{.kind = Kind::bopomofo, .syllable = {}, .bopomofo = std::move(symbols)};
}

MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) : entries_(std::move(entries)) {
    for (const auto& [word, tokens] : entries_) {
        // Counts grapheme clusters, not bytes, because longestMatch compares it against a count of
        // characters. An empty lexicon leaves it at 0.
        maxKeyCharCount_ = std::max(maxKeyCharCount_, static_cast<int>(graphemeClusterCount(word)));
    }
}

MandarinCustomLexicon MandarinCustomLexicon::fromTokenStrings(
    const std::unordered_map<std::string, std::vector<std::string>>& entries) {
    Entries parsed;
    for (const auto& [word, tokenStrings] : entries) {
        // An empty word, a word without tokens or any bad token aborts the whole build; no partial
        // lexicon is returned.
        if (word.empty()) throw failure("empty word");
        if (tokenStrings.empty()) throw failure("'" + word + "' has no tokens");
        std::vector<Token> tokens;
        for (const std::string& token : tokenStrings) tokens.push_back(parseToken(token, word));
        parsed.emplace(word, std::move(tokens));
    }
    return MandarinCustomLexicon(std::move(parsed));
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::unordered_map<std::string, std::vector<std::string>> recorded;
    size_t lineNumber = 0;
    // Runs while start <= size so a last line without a feed is still read; a trailing feed adds
    // one empty line, skipped as blank. lineNumber counts every line, blank and comment lines
    // included, so messages give the file's 1-based line.
    for (size_t start = 0; start <= text.size(); ++lineNumber) {
        const size_t feed = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, feed - start);
        start = feed + 1;
        // A carriage return is dropped only at the very end of the line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = TextRules::trimmedSpacesAndTabs(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        std::vector<std::string> fields = fieldsOf(trimmed);
        const std::string number = std::to_string(lineNumber + 1);
        // A word with no tokens is an error, not a line to skip.
        if (fields.size() < 2) throw failure("line " + number + " has no tokens: '" + std::string(trimmed) + "'");
        // A repeated word fails instead of replacing the earlier line; only merged lets one
        // lexicon override another.
        if (recorded.contains(fields.front())) throw failure("duplicate word '" + fields.front() + "' on line " + number);
        std::string word = std::move(fields.front());
        fields.erase(fields.begin());
        recorded.emplace(std::move(word), std::move(fields));
    }
    return fromTokenStrings(recorded);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
    const std::string text = readFileText(file);
    // parse itself does not check the encoding, so load rejects non-UTF-8 bytes before parsing.
    if (!TextRules::isValidUtf8(text)) throw failure("file is not valid UTF-8 at " + file.string());
    return parse(text);
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    // One shared default-constructed instance: no entries and maxKeyCharCount 0.
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(const std::vector<std::string>& chars,
                                                                                int from) const {
    // An empty lexicon or a start outside chars returns nothing rather than indexing out of range.
    if (entries_.empty() || from < 0 || static_cast<size_t>(from) >= chars.size()) return std::nullopt;
    const int remaining = static_cast<int>(chars.size()) - from;
    // Tries the longest length first, capped by maxKeyCharCount_ and by the characters left, and
    // returns the first hit. For keys 北京 and 北京大学 with a max of 4, a search from 北 in 北京大学生 joins
    // 北京大学 and matches before 北京 is ever tried.
    for (int length = std::min(maxKeyCharCount_, remaining); length >= 1; --length) {
        std::string word;
        for (int i = from; i < from + length; ++i) word += chars[static_cast<size_t>(i)];
        const auto found = entries_.find(word);
        if (found != entries_.end()) return Match{length, found->second};
    }
    return std::nullopt;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    Entries entries = entries_;
    // insert_or_assign lets other's tokens replace this lexicon's for a shared word. The
    // constructor then recomputes maxKeyCharCount_ over the combined map.
    for (const auto& [word, tokens] : other.entries_) entries.insert_or_assign(word, tokens);
    return MandarinCustomLexicon(std::move(entries));
}

}  // namespace sonalith
