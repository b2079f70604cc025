#pragma once

#include <filesystem>
#include <span>
#include <vector>

namespace sonalith {

// One voice's style table: 510 rows of 256 floats, row r for utterances of r + 1 phoneme
// characters. The first 128 floats of a row are the timbre style (noise and vocoder stages),
// the last 128 the prosody style (duration and prosody stages). Immutable; safe to share.
class KokoroAneVoicePack {
public:
    struct Style {
        std::span<const float> styleS;       // 128 floats
        std::span<const float> styleTimbre;  // 128 floats
    };

    // Throws KokoroAneError::invalidVoicePack unless `storage` holds exactly 130560 floats.
    explicit KokoroAneVoicePack(std::vector<float> storage);

    // Reads a headerless file of 130560 little-endian float32 values. Throws
    // KokoroAneError::voicePackMissing for an absent file, invalidVoicePack for a size that is
    // not a multiple of 4 or the wrong number of floats, std::filesystem::filesystem_error when
    // it cannot be read.
    static KokoroAneVoicePack load(const std::filesystem::path& file);

    // The row for `phonemeCount` characters: row count − 1, kept within 0 to 509. The spans
    // point into this pack.
    Style slice(long phonemeCount) const;

    const std::vector<float>& storage() const { return storage_; }

private:
    std::vector<float> storage_;
};

}  // namespace sonalith
