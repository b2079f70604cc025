#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// The phoneme vocabulary of a Kokoro variant: one token id per phoneme symbol (one
// user-perceived character). Symbols match under canonical equivalence. Immutable; safe to
// share between threads.
class KokoroAneVocab {
public:
    using Map = std::unordered_map<std::string, int32_t>;

    // Wraps a ready map (keys are single symbols) without checks.
    explicit KokoroAneVocab(Map map);

    // Reads "vocab.json": a JSON object from symbol to id. Members whose key is not exactly one
    // character, or whose value is not an integer that fits 32 bits signed, are skipped.
    // Throws KokoroAneError::vocabMissing for an absent file, vocabParseFailed when the top
    // level is not an object, std::filesystem::filesystem_error when it cannot be read, and
    // the JSON reader's std::exception when it is not JSON.
    static KokoroAneVocab load(const std::filesystem::path& file);

    // 0, the id of each symbol the map knows (others are dropped), 0. Throws
    // KokoroAneError::phonemeSequenceTooLong for more than 510 characters.
    std::vector<int32_t> encode(std::string_view phonemes) const;

    // The symbols and their ids, keys in canonical form.
    const Map& map() const { return map_; }

private:
    Map map_;
};

}  // namespace sonalith
