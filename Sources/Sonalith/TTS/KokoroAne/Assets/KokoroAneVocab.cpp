/*
 * Builds a phoneme-symbol-to-id map from a JSON object and keeps its keys in canonical form, so
 * lookups canonicalise each probe the same way. Encoding turns a phoneme string into ids framed by
 * the begin and end tokens.
 */
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"

#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace sonalith {

namespace {

// Used for signed JSON integers only; non-negative values are checked in their own branch, because
// a uint64 above the int64 maximum cannot be read through get<int64_t>.
bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

KokoroAneVocab::KokoroAneVocab(Map map) {
    // emplace keeps the first of two keys that share a canonical form, and which one comes first
    // depends on unspecified map iteration order.
    for (auto& [symbol, id] : map) map_.emplace(canonicalKey(symbol), id);
}

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& file) {
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) throw KokoroAneError::vocabMissing(file);
    const nlohmann::json document = readJsonFile(file);
    if (!document.is_object()) throw KokoroAneError::vocabParseFailed(file, "expected top-level JSON object");
    Map map;
    for (const auto& [key, value] : document.items()) {
        // Counted in grapheme clusters, not bytes: a multi-byte single character passes, while
        // "ab" is skipped.
        if (graphemeClusterCount(key) != 1) continue;
        // An id outside 32 bits cannot be fed to the models; such a member is skipped like any
        // other unusable one.
        if (value.is_number_unsigned()) {
            // The JSON reader stores non-negative integers as unsigned, so most ids take this
            // branch. Floats such as 3.0 match neither branch and are skipped.
            const uint64_t id = value.get<uint64_t>();
            if (id <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) map[key] = static_cast<int32_t>(id);
        } else if (value.is_number_integer() && fitsInt32(value.get<int64_t>())) {
            map[key] = static_cast<int32_t>(value.get<int64_t>());
        }
    }
    return KokoroAneVocab(std::move(map));
}

std::vector<int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const std::vector<std::string> symbols = graphemeClusters(phonemes);
    // Every cluster counts toward the limit, including ones later dropped as unknown.
    if (symbols.size() > static_cast<size_t>(KokoroAneConstants::maxPhonemeLength)) {
        throw KokoroAneError::phonemeSequenceTooLong(static_cast<int64_t>(symbols.size()));
    }
    std::vector<int32_t> ids;
    ids.reserve(symbols.size() + 2);
    // The output holds the known symbols plus two, so empty input gives just the begin and end
    // ids.
    ids.push_back(KokoroAneConstants::bosTokenId);
    for (const auto& symbol : symbols) {
        const auto found = map_.find(canonicalKey(symbol));
        if (found != map_.end()) ids.push_back(found->second);
    }
    ids.push_back(KokoroAneConstants::eosTokenId);
    return ids;
}

}  // namespace sonalith
