#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonalith {

// The SenseVoice recogniser's fixed values.
namespace SenseVoiceConfig {

inline constexpr int featureDim = 560;                       // values per feature frame
inline constexpr std::array<int, 5> buckets{128, 256, 512, 1024, 1800};  // encoder input frame counts
inline constexpr int numQueryTokens = 4;                     // output frames beyond the input frames
inline constexpr int blankId = 0;
inline constexpr int32_t defaultLanguage = 0;                // "auto": the model detects the language
inline constexpr int32_t textNormWithItn = 14;               // punctuation and inverse text normalisation
inline constexpr int32_t textNormWithoutItn = 15;
inline constexpr int32_t defaultTextNorm = textNormWithoutItn;
inline constexpr int sampleRate = 16000;
inline constexpr float waveformScale = 32768.0f;             // samples go to the preprocessor in 16-bit units
inline constexpr int maxFrames = buckets.back();             // most feature frames one transcription uses
// A feature frame stacks seven 10 ms frames and advances by six: 60 ms of audio.
inline constexpr int samplesPerFeatureFrame = 960;
// The most audio one transcription hears (108 s); the rest of a longer clip is cut.
inline constexpr double maxAudioSeconds = double(maxFrames) * samplesPerFeatureFrame / sampleRate;

// The smallest bucket of at least `frames` frames; the largest when none is.
int pickBucket(int64_t frames);

// A language the encoder is told as an id.
struct LanguageId {
    std::string_view code;
    int32_t id;
};
// The language ids the model was trained with; "auto" lets it find the language itself.
inline constexpr std::array<LanguageId, 6> languageIds{
    {{"auto", defaultLanguage}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12}}};
// The id of `code`, written exactly as in `languageIds`; none for any other code.
std::optional<int32_t> languageId(std::string_view code);

}  // namespace SenseVoiceConfig

}  // namespace sonalith
