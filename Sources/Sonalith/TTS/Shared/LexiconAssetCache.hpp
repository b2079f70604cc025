#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith {

// The English pronunciation lexicon, read once from "us_lexicon_cache.json" and filtered to
// the phoneme tokens an acoustic model can encode.
//
// The file is a JSON object with two required members, "lower" and "caseSensitive", each an
// object from word to an array of phoneme tokens. Every word stays; its tokens are cut to those
// in the allowed set, in file order (possibly none). Words are stored under `canonicalKey`:
// look them up the same way.
//
// Failures are `TTSError::processingFailed`: a missing file or a filtered "lower" table without
// entries leaves the cache as it was; an unreadable or malformed file empties it. Callers treat
// a failure as having no lexicon. Thread-safe: operations run one at a time.
class LexiconAssetCache {
public:
    using Table = std::unordered_map<std::string, std::vector<std::string>>;

    struct Lexicons {
        Table word;           // the filtered "lower" table
        Table caseSensitive;  // the filtered "caseSensitive" table
    };

    static constexpr const char* fileName = "us_lexicon_cache.json";

    // The key a word is looked up under when not found as written: lower-cased (full Unicode),
    // keeping only letters, marks, decimal digits and "'" ("Stop-Start!" -> "stopstart").
    static std::string lookupKey(std::string_view word);

    LexiconAssetCache();

    // Reads and filters the file in `kokoroDirectory` unless a load already succeeded with a
    // non-empty case-sensitive table (then the arguments are not looked at).
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::unordered_set<std::string>& allowedTokens);

    // Copies of the two tables; both empty before a successful load. Loads nothing.
    Lexicons lexicons() const;

private:
    mutable std::mutex mutex_;
    Table wordToPhonemes_;
    Table caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
    AppLogger logger_;
};

}  // namespace sonalith
