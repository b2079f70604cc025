#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"

#include "Platform/Base/JsonReader.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/Shared/TTSError.hpp"

namespace sonalith {
namespace {

using Table = LexiconAssetCache::Table;
using TokenSet = std::unordered_set<std::string>;

// A defect of the file, described for the "Failed to load lexicon cache: " message.
struct MalformedLexicon {
    std::string description;
};

std::string readWholeFile(const std::filesystem::path& path) {
    const auto failure = [&] { return MalformedLexicon{"cannot read \"" + path.string() + "\": " + std::strerror(errno)}; };
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw failure();
    std::string bytes;
    std::array<char, 65536> buffer{};
    size_t count = 0;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) bytes.append(buffer.data(), count);
    if (std::ferror(file.get())) throw failure();
    return bytes;
}

nlohmann::json parseJson(const std::string& bytes) {
    try {
        return readJson(bytes);
    } catch (const nlohmann::json::parse_error& error) {
        const std::string where = jsonLimitProblem(error).value_or("at byte " + std::to_string(error.byte));
        throw MalformedLexicon{"the file is not valid JSON (" + where + ")"};
    }
}

Table filteredTable(const nlohmann::json& document, const char* key, const TokenSet& allowed) {
    const auto member = document.find(key);
    if (member == document.end()) throw MalformedLexicon{std::string("key \"") + key + "\" is missing"};
    if (!member->is_object()) throw MalformedLexicon{std::string("\"") + key + "\" is not an object"};
    Table table;
    table.reserve(member->size());
    for (const auto& [word, pronunciation] : member->items()) {
        if (!pronunciation.is_array()) {
            throw MalformedLexicon{"the pronunciation of \"" + word + "\" in \"" + key + "\" is not an array of strings"};
        }
        std::vector<std::string> tokens;
        for (const nlohmann::json& token : pronunciation) {
            if (!token.is_string()) {
                throw MalformedLexicon{"the pronunciation of \"" + word + "\" in \"" + key + "\" is not an array of strings"};
            }
            const std::string& text = token.get_ref<const std::string&>();
            if (allowed.contains(canonicalKey(text))) tokens.push_back(text);
        }
        table.insert_or_assign(canonicalKey(word), std::move(tokens));
    }
    return table;
}

TokenSet canonicalTokens(const TokenSet& tokens) {
    TokenSet canonical;
    for (const std::string& token : tokens) canonical.insert(canonicalKey(token));
    return canonical;
}

}  // namespace

LexiconAssetCache::LexiconAssetCache() : logger_("LexiconAssetCache") {}

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory, const TokenSet& allowedTokens) {
    std::lock_guard lock(mutex_);
    // A load whose case-sensitive table came out empty counts as not done: the next call reads again.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
    const std::filesystem::path path = kokoroDirectory / fileName;
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }
    Table lower;
    Table caseSensitive;
    try {
        const nlohmann::json document = parseJson(readWholeFile(path));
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
    if (lower.empty()) {
        throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
    }
    wordToPhonemes_ = std::move(lower);
    caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
    isLoaded_ = true;
    logger_.info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) + " entries");
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    std::lock_guard lock(mutex_);
    return Lexicons{.word = wordToPhonemes_, .caseSensitive = caseSensitiveWordToPhonemes_};
}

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
