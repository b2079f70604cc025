#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// Turns one chunk of text into the Supertonic-3 encoder's input: the text is normalised
// (compatibility decomposition, pictographs dropped, typographic marks made plain, spaces
// collapsed, a final full stop added), wrapped in its language tags ("<en>...</en>") and
// encoded one token id per Unicode scalar through the code-point table of
// "unicode_indexer.json", padded or cut to `Supertonic3Constants::textTFixed` (128) ids.
//
// A plain value over its table; never reads files. Thread-safe (const).
class Supertonic3UnicodeProcessor {
public:
    struct Encoded {
        std::vector<std::vector<int64_t>> ids;               // per text, exactly 128 ids
        std::vector<std::vector<std::vector<float>>> mask;   // per text, one row of 128 values
    };

    // `indexer[c]` is the token id of code point c.
    explicit Supertonic3UnicodeProcessor(std::vector<int64_t> indexer);

    // Throws Supertonic3Error::unsupportedLanguage for a code outside the 32 (compared exactly);
    // nothing is encoded then. `texts` and `languages` have the same length.
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    static std::string preprocess(std::string_view text, std::string_view lang);
    // Per length, one row of `maxLen` values: 1 below min(length, maxLen), 0 after.
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<int64_t>& lengths, int maxLen);

    const std::vector<int64_t>& indexer() const { return indexer_; }

private:
    std::vector<int64_t> indexer_;
};

}  // namespace sonalith
