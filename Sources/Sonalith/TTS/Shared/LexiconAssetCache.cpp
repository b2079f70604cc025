/*
 * Loads the pronunciation lexicon JSON under one mutex. readDocument turns file and parse failures
 * into MalformedLexicon, and filteredTable checks one top-level member and keeps only the allowed
 * tokens. ensureLoaded builds both tables into locals and swaps them in only once both parsed and
 * "lower" is non-empty. MalformedLexicon never leaves this file: ensureLoaded catches it, clears
 * both tables and rethrows it as TTSError::processingFailed. lexicons() copies the tables under
 * the same lock, while lookupKey touches no state and takes no lock.
 */
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/Shared/TTSError.hpp"

#include <nlohmann/json.hpp>

namespace sonalith {
namespace {

using Table = LexiconAssetCache::Table;
using TokenSet = std::unordered_set<std::string>;

// A defect of the file, described for the "Failed to load lexicon cache: " message.
struct MalformedLexicon {
    std::string description;
};

// Only the file-reading and JSON errors become MalformedLexicon; any other exception from
// readJsonFile passes through unchanged and skips the clearing in ensureLoaded.
nlohmann::json readDocument(const std::filesystem::path& path) {
    try {
        return readJsonFile(path);
    } catch (const FileTextError& error) {
        throw MalformedLexicon{error.what()};
    } catch (const JsonFileError& error) {
        throw MalformedLexicon{"the file is not valid JSON (" + error.detail + ")"};
    }
}

// Tokens are tested by their canonicalKey form, so a token written in another normalisation form
// still passes, but the kept token is the text as written. A word that is present but empty after
// filtering stays in the table with an empty vector.
Table filteredTable(const nlohmann::json& document, const char* key, const TokenSet& allowed) {
    const auto member = document.find(key);
    if (member == document.end()) throw MalformedLexicon{std::string("key \"") + key + "\" is missing"};
    if (!member->is_object()) throw MalformedLexicon{std::string("\"") + key + "\" is not an object"};
    Table table;
    table.reserve(member->size());
    for (const auto& [word, pronunciation] : member->items()) {
        // A single bad pronunciation aborts the whole load, not just that word.
        if (!pronunciation.is_array()) {
            throw MalformedLexicon{"the pronunciation of \"" + printableText(word) + "\" in \"" + key + "\" is not an array of strings"};
        }
        std::vector<std::string> tokens;
        for (const nlohmann::json& token : pronunciation) {
            if (!token.is_string()) {
                throw MalformedLexicon{"the pronunciation of \"" + printableText(word) + "\" in \"" + key + "\" is not an array of strings"};
            }
            const std::string& text = token.get_ref<const std::string&>();
            if (allowed.contains(canonicalKey(text))) tokens.push_back(text);
        }
        // Two spellings with the same canonical key collide; insert_or_assign keeps whichever
        // comes later in the object's iteration order.
        table.insert_or_assign(canonicalKey(word), std::move(tokens));
    }
    return table;
}

// Canonicalises the allowed set once per load, so each token in filteredTable needs one hash
// lookup; tokens that canonicalise alike collapse into one entry.
TokenSet canonicalTokens(const TokenSet& tokens) {
    TokenSet canonical;
    for (const std::string& token : tokens) canonical.insert(canonicalKey(token));
    return canonical;
}

}  // namespace

LexiconAssetCache::LexiconAssetCache() : logger_("LexiconAssetCache") {}

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory, const TokenSet& allowedTokens) {
    // The lock is held for the whole load, file reading included, so a concurrent caller waits and
    // then returns early if this load succeeded.
    std::lock_guard lock(mutex_);
    // A load whose case-sensitive table came out empty counts as not done: the next call reads again.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
    const std::filesystem::path path = kokoroDirectory / fileName;
    // With an error_code, exists does not throw; a status error is treated the same as a missing
    // file.
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }
    // Filled in locals so the current tables stay as they are unless parsing fails (then the catch
    // clears them) or until both tables are ready.
    Table lower;
    Table caseSensitive;
    try {
        const nlohmann::json document = readDocument(path);
        if (!document.is_object()) throw MalformedLexicon{"the file does not hold a JSON object"};
        const TokenSet allowed = canonicalTokens(allowedTokens);
        lower = filteredTable(document, "lower", allowed);
        caseSensitive = filteredTable(document, "caseSensitive", allowed);
    } catch (const MalformedLexicon& malformed) {
        wordToPhonemes_.clear();
        caseSensitiveWordToPhonemes_.clear();
        isLoaded_ = false;
        throw TTSError::processingFailed("Failed to load lexicon cache: " + malformed.description);
    }
    // This check runs after the catch, so an empty "lower" table throws with the previous tables
    // and isLoaded_ untouched.
    if (lower.empty()) {
        throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
    }
    wordToPhonemes_ = std::move(lower);
    caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
    isLoaded_ = true;
    logger_.info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) + " entries");
}

// Returns copies, so callers can use them without the lock while another thread reloads.
LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    std::lock_guard lock(mutex_);
    return Lexicons{.word = wordToPhonemes_, .caseSensitive = caseSensitiveWordToPhonemes_};
}

// Example: "Don't-Stop" lower-cases to "don't-stop", and the hyphen is dropped, giving
// "don'tstop". Only the ASCII apostrophe is kept; any other apostrophe character is not a letter,
// mark or digit and is dropped.
std::string LexiconAssetCache::lookupKey(std::string_view word) {
    std::string key;
    TextRules::forEachScalar(lowercased(word), [&](TextRules::Scalar scalar, size_t) {
        const char32_t c = scalar.value;
        if (UnicodeProperty::isLetter(c) || UnicodeProperty::isMark(c) || UnicodeProperty::isDecimalDigit(c) || c == U'\'') {
            TextRules::appendScalar(key, c);
        }
    });
    return key;
}

}  // namespace sonalith
