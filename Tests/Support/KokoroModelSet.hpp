#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// A tiny Kokoro model set in the real layout and format, whose audio is known in advance.
//
// The seven stages are real bundles that do, in miniature, what the real ones do:
//   albert      bert_dur = the token ids as fp16 [1, T, 1] (masked by attention_mask)
//   postAlbert  duration = id / 32 / speed [1, T]; d = bert_dur; t_en = ids as [1, 1, T]
//   alignment   repeats each token's value over its frames (cumsum, range_1d, gather): en, asr
//   prosody     F0 = en + style_s[0]; N = en
//   noise       x_source_0 = F0 + 2 * style_timbre[0]; x_source_1 = F0
//   vocoder     x_pre = x_source_0 + N − asr
//   tail        audio = every frame repeated `samplesPerFrame` times, scaled by `audioScale`
// Voice-pack row r holds r in its timbre half and −r in its prosody half, so a frame of
// token id i spoken with row r sounds as (i + r) * audioScale.
struct KokoroSetOptions {
    int samplesPerFrame = 4;
    float audioScale = 1.0f / 1024.0f;
    std::set<std::string> omitBundles;   // stage bundles left out of the variant folders
    bool postAlbertWithoutD = false;     // postAlbert lacks its "d" output
};

constexpr int kKokoroFramesPerIdDivisor = 32;

// The tiny vocabulary: symbol -> id (1 to 63, so no token lasts more than two frames).
const std::map<std::string, int32_t>& kokoroTinyVocab();
std::string kokoroTinyVocabJson();
// The vocabulary of "ANE-zh": the tiny vocabulary, then (ids 64 and up) the bopomofo initials,
// the final symbols, the tone digits, "/" and the curly quotes of the Mandarin front end.
const std::map<std::string, int32_t>& kokoroTinyMandarinVocab();

// 130560 floats: row r holds r (timbre half) and −r (prosody half).
std::vector<float> kokoroVoicePackValues();
std::string kokoroVoicePackBytes();

// Writes the seven stage bundles and "vocab.json" into `folder`.
void writeKokoroStages(const std::filesystem::path& folder, const KokoroSetOptions& options = {});

// One variant's repository folder as the downloader leaves it: the stages, "vocab.json" and
// the default voice ("af_heart.bin"; "voices/zf_001.bin" for "ANE-zh", with the Mandarin
// vocabulary and the tiny Mandarin assets in "g2p" and "g2pw"; "voices/jf_alpha.bin" for
// "ANE-ja"). `subPath` is "ANE", "ANE-zh" or "ANE-ja".
void writeKokoroVariantFolder(const std::filesystem::path& folder, const std::string& subPath,
                              const KokoroSetOptions& options = {});

// The repository "Quenwave/kokoro-82m-coreml" as the registry serves it: "ANE", "ANE-zh" and
// "ANE-ja" (each with one extra voice, "am_echo" or "zm_echo" / "jm_echo"; "ANE-zh" keeps its
// dictionaries and segmenter tables in "assets"), and at its root
// the English G2P pair, "g2p_vocab.json" and "us_lexicon_cache.json".
void writeKokoroRepository(const std::filesystem::path& root, const KokoroSetOptions& options = {});

// The "Models" folder of the synthesis cache with everything in place: the three variant folders
// in "kokoro-82m-coreml" and the shared "kokoro" folder (English G2P pair and lexicon).
void writeKokoroModelsFolder(const std::filesystem::path& modelsFolder, const KokoroSetOptions& options = {});

// Frame counts the tiny postAlbert gives for `ids` at `speed` (fp16 arithmetic, rounded half
// away from zero, at least 1).
std::vector<int32_t> kokoroExpectedFrames(const std::vector<int32_t>& ids, float speed);
// The samples the tiny chain gives for `ids` with voice-pack row `row` at `speed`.
std::vector<float> kokoroExpectedAudio(const std::vector<int32_t>& ids, int row, float speed,
                                       const KokoroSetOptions& options = {});

}  // namespace sonalith::testsupport
