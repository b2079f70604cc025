/*
 * Turns raw text into model-sized chunks, and each chunk into the exact text it is spoken from.
 * chunkTextWithMetadata cleans the text and keeps it whole if it fits maxTokens. Otherwise it
 * splits it into sentences, cuts any oversized sentence at clause and then word boundaries, and
 * merges neighbouring pieces back up to the limit; every size test encodes with the tokenizer.
 * normalizeText then takes one chunk, collapses white space, gives sentence-start chunks a capital
 * and closing punctuation, and picks how many frames to run past end of speech.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.hpp"

#include "Sonalith/Shared/StringUtils.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/Shared/UnicodeRegex.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <set>

namespace sonalith::PocketTtsSynthesizer {

namespace {

const std::set<std::string>& abbreviations(PocketTtsLanguage language) {
    static const std::set<std::string> english{"dr",   "mr",   "mrs", "ms",  "prof", "sr",   "jr",  "st",  "vs",
                                               "etc",  "inc",  "ltd", "co",  "corp", "dept", "univ", "govt", "approx",
                                               "avg",  "est",  "gen", "gov", "hon",  "sgt",  "cpl", "pvt", "capt",
                                               "lt",   "col",  "maj", "cmdr", "adm", "rev",  "sen", "rep"};
    static const std::set<std::string> french{"m",  "mm",  "mme",  "mmes", "mlle", "mlles", "mtre", "mtres", "dr",   "drs",
                                              "pr", "prs", "me",   "mes",  "st",   "ste",   "sts",  "stes",  "etc",  "cf",
                                              "ibid", "op", "cit", "ndlr", "nb",   "p",     "pp",   "vol",   "chap", "tome",
                                              "fig", "av",  "bd",  "bld",  "rte",  "no",    "nos"};
    // Only french24L picks the French list; every other language uses the English one. Entries are
    // lowercase and are matched against a lowercased word.
    return language == PocketTtsLanguage::french24L ? french : english;
}

// The separators (Z*), U+000A to U+000D and U+0085: unlike Unicode White_Space, not the tab.
bool isTrimmedWhiteSpace(char32_t c) { return UnicodeProperty::isSeparator(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85; }

using StringUtils::replacingAll;

std::string cleanup(std::string_view text, PocketTtsLanguage language) {
    // Trimming uses isTrimmedWhiteSpace, so a leading or trailing tab survives cleanup.
    std::string result(TextRules::trimmed(text, isTrimmedWhiteSpace));
    result = replacingAll(result, "\u2018", "'");
    result = replacingAll(result, "\u2019", "'");
    result = replacingAll(result, "\u201c", "\"");
    result = replacingAll(result, "\u201d", "\"");
    // Guillemets become straight double quotes, and the no-break spaces become plain spaces, only
    // for French.
    if (language == PocketTtsLanguage::french24L) {
        result = replacingAll(result, "\u00ab", "\"");
        result = replacingAll(result, "\u00bb", "\"");
        result = replacingAll(result, "\u00a0", " ");
        result = replacingAll(result, "\u202f", " ");
    }
    return result;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // Splits at U+0020 only and drops empty pieces: "a  b " gives ["a", "b"]. The loop runs while
    // start <= size so that the last word is taken, and it ends once start passes the end.
    while (start <= text.size()) {
        const size_t space = text.find(' ', start);
        const size_t end = space == std::string_view::npos ? text.size() : space;
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string joinedWords(const std::vector<std::string>& pieces, size_t begin, size_t end) {
    std::string text;
    for (size_t i = begin; i < end; ++i) text += (i > begin ? " " : "") + pieces[i];
    return text;
}

int64_t tokens(const SentencePieceTokenizer& tokenizer, const std::string& text) {
    return static_cast<int64_t>(tokenizer.encode(text).size());
}

bool startsWith(const std::string& character, bool (*property)(char32_t)) {
    const auto scalar = firstScalar(character);
    return scalar && property(*scalar);
}

void addTrimmed(std::vector<std::string>& out, std::string& current) {
    std::string piece(TextRules::trimmedSpacesAndTabs(current));
    // Pieces made only of spaces and tabs are dropped, but current is cleared either way.
    if (!piece.empty()) out.push_back(std::move(piece));
    current.clear();
}

// A period ends no sentence after an abbreviation, after an initial, or before a digit.
bool periodEndsSentence(const std::string& current, const std::vector<std::string>& characters, size_t k,
                        const std::set<std::string>& known) {
    const std::vector<std::string> clusters = graphemeClusters(TextRules::trimmedSpacesAndTabs(current));
    std::string rest;
    // current already ends with the period, so the last cluster is left out and the word before
    // the period is tested.
    for (size_t i = 0; i + 1 < clusters.size(); ++i) rest += clusters[i];
    const std::vector<std::string> pieces = words(rest);
    const std::string last = pieces.empty() ? rest : pieces.back();
    // "Dr." does not end a sentence because "dr" is in the list.
    if (known.contains(lowercased(last))) return false;
    // A single uppercase letter, such as the "J" of "J. Smith", is taken as an initial.
    if (graphemeClusterCount(last) == 1 && startsWith(last, UnicodeProperty::isUppercase)) return false;
    // A digit right after the period, as in "3.5", keeps the number whole.
    if (k + 1 < characters.size() && startsWith(characters[k + 1], UnicodeProperty::hasNumericType)) return false;
    return true;
}

void mergePieces(const std::vector<TextChunk>& pieces, const SentencePieceTokenizer& tokenizer, int64_t maxTokens,
                 std::vector<TextChunk>& out) {
    // pieces must not be empty; chunkTextWithMetadata calls this only after ruling that out.
    TextChunk current = pieces.front();
    for (size_t i = 1; i < pieces.size(); ++i) {
        const TextChunk& piece = pieces[i];
        // A mid-sentence piece is never merged with a sentence-start piece, so each chunk keeps
        // one isMidSentence value for normalizeText.
        if (piece.isMidSentence != current.isMidSentence) {
            out.push_back(current);
            current = piece;
            continue;
        }
        std::string candidate = current.text + " " + piece.text;
        // The merge is greedy: for pieces "A.", "B." and "C." where only A plus B fits, the chunks
        // are "A. B." and "C.".
        if (tokens(tokenizer, candidate) > maxTokens) {
            out.push_back(current);
            current = piece;
        } else {
            current.text = std::move(candidate);
        }
    }
    out.push_back(current);
}

}  // namespace

std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language) {
    const std::set<std::string>& known = abbreviations(language);
    const std::vector<std::string> characters = graphemeClusters(text);
    std::vector<std::string> sentences;
    std::string current;
    for (size_t k = 0; k < characters.size(); ++k) {
        const std::string& c = characters[k];
        current += c;
        // "!" and "?" always end a sentence; a period ends one only when periodEndsSentence allows
        // it.
        const bool ends = c == "!" || c == "?" || (c == "." && periodEndsSentence(current, characters, k, known));
        if (ends) addTrimmed(sentences, current);
    }
    addTrimmed(sentences, current);
    return sentences;
}

std::vector<std::string> splitAtClauseBoundaries(std::string_view text) {
    const std::vector<std::string> characters = graphemeClusters(text);
    std::vector<std::string> clauses;
    std::string current;
    for (size_t k = 0; k < characters.size(); ++k) {
        const std::string& c = characters[k];
        current += c;
        bool ends = c == ";" || c == ":";
        if (c == ",") {
            const bool numberBefore = k > 0 && startsWith(characters[k - 1], UnicodeProperty::hasNumericType);
            const bool numberAfter =
                k + 1 < characters.size() && startsWith(characters[k + 1], UnicodeProperty::hasNumericType);
            // A comma between digits, as in "1,000", stays inside the clause; any other comma ends
            // a clause, as do ";" and ":".
            ends = !(numberBefore && numberAfter);
        }
        if (ends) addTrimmed(clauses, current);
    }
    addTrimmed(clauses, current);
    return clauses;
}

std::vector<std::string> splitAtWordBoundaries(const std::string& text, const SentencePieceTokenizer& tokenizer,
                                               int64_t maxTokens) {
    const std::vector<std::string> all = words(text);
    // A single word cannot be split further, so it is returned whole even when it is over the
    // limit.
    if (all.size() < 2) return {text};
    std::vector<std::vector<std::string>> groups;
    std::vector<std::string> group;
    for (const std::string& word : all) {
        std::vector<std::string> candidate = group;
        candidate.push_back(word);
        // The first word of a group is always taken, so a word that is over the limit on its own
        // still forms a group.
        if (!group.empty() && tokens(tokenizer, joinedWords(candidate, 0, candidate.size())) > maxTokens) {
            groups.push_back(std::move(group));
            group = {word};
        } else {
            group = std::move(candidate);
        }
    }
    if (!group.empty()) groups.push_back(std::move(group));
    // Avoids a lone last word: when the last group has one word and the one before has two or
    // more, groups [a b c] [d] become [a b] [c d].
    if (groups.size() >= 2 && groups.back().size() == 1 && groups[groups.size() - 2].size() >= 2) {
        auto& before = groups[groups.size() - 2];
        groups.back().insert(groups.back().begin(), before.back());
        before.pop_back();
    }
    std::vector<std::string> pieces;
    for (const auto& words : groups) pieces.push_back(joinedWords(words, 0, words.size()));
    return pieces;
}

std::vector<std::string> splitOversizedSentence(const std::string& sentence, const SentencePieceTokenizer& tokenizer,
                                                int64_t maxTokens) {
    std::vector<std::string> result;
    std::string current;
    for (const std::string& clause : splitAtClauseBoundaries(sentence)) {
        // Clauses are joined with a single space and kept together while the joined text fits.
        std::string candidate = current.empty() ? clause : current + " " + clause;
        if (tokens(tokenizer, candidate) <= maxTokens) {
            current = std::move(candidate);
            continue;
        }
        if (!current.empty()) result.push_back(current);
        // A clause that fits nowhere is split at words and closes the running piece, so the next
        // clause starts fresh.
        if (tokens(tokenizer, clause) > maxTokens) {
            for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens)) result.push_back(std::move(piece));
            current.clear();
        } else {
            current = clause;
        }
    }
    if (!current.empty()) result.push_back(current);
    // The result is never empty; with no clauses, the sentence is returned as it is.
    if (result.empty()) result.push_back(sentence);
    return result;
}

std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             int64_t maxTokens, PocketTtsLanguage language) {
    const std::string cleaned = cleanup(text, language);
    // A text that fits is one sentence-start chunk, with no splitting.
    if (tokens(tokenizer, cleaned) <= maxTokens) return {{cleaned, false}};
    std::vector<TextChunk> pieces;
    for (const std::string& sentence : splitSentences(cleaned, language)) {
        if (tokens(tokenizer, sentence) <= maxTokens) {
            pieces.push_back({sentence, false});
            continue;
        }
        const std::vector<std::string> parts = splitOversizedSentence(sentence, tokenizer, maxTokens);
        // Only the first part of a split sentence counts as its start; the later parts are
        // mid-sentence.
        for (size_t i = 0; i < parts.size(); ++i) pieces.push_back({parts[i], i > 0});
    }
    // If every sentence trims to nothing there are no pieces, so the cleaned text is returned as
    // one chunk and mergePieces never sees an empty list.
    if (pieces.empty()) return {{cleaned, false}};
    std::vector<TextChunk> chunks;
    mergePieces(pieces, tokenizer, maxTokens, chunks);
    return chunks;
}

NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language) {
    static const UnicodeRegex whiteSpaceRun("\\s+");
    const std::string cleaned = cleanup(text, language);
    std::string result;
    size_t copied = 0;
    for (const auto& match : whiteSpaceRun.findAll(cleaned)) {
        // Every white-space run matched by \s+ becomes one space: "a\t\tb" gives "a b".
        result.append(cleaned, copied, match.groups[0].byteBegin - copied);
        result += ' ';
        copied = match.groups[0].byteEnd;
    }
    result.append(cleaned, copied);
    // Only sentence-start chunks lose trailing commas, semicolons and colons and get a leading
    // capital and a closing period: "hello world," becomes "Hello world.".
    if (!isMidSentence) {
        while (!result.empty() && (result.back() == ',' || result.back() == ';' || result.back() == ':')) result.pop_back();
        result = std::string(TextRules::trimmedSpacesAndTabs(result));
        const std::vector<std::string> characters = graphemeClusters(result);
        // Capitalises a whole grapheme cluster, and only when its first scalar is alphabetic; a
        // leading digit or quote leaves the text as it is.
        if (!characters.empty() && startsWith(characters[0], UnicodeProperty::isAlphabetic)) {
            result = uppercased(characters[0]) + result.substr(characters[0].size());
        }
        if (!result.empty() && result.back() != '.' && result.back() != '!' && result.back() != '?') result += '.';
    }
    const auto wordCount = static_cast<int64_t>(words(result).size());
    // Mid-sentence chunks and texts of at least shortTextWordThreshold words get
    // longTextExtraFrames; shorter texts get eight leading spaces and shortTextPadFrames instead.
    if (isMidSentence || wordCount >= PocketTtsConstants::shortTextWordThreshold) {
        return {result, PocketTtsConstants::longTextExtraFrames};
    }
    return {std::string(8, ' ') + result, PocketTtsConstants::shortTextPadFrames};
}

}  // namespace sonalith::PocketTtsSynthesizer
