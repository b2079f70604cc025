#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The fixed numbers and language lists of the Supertonic-3 synthesiser. The four latent sizes
// are also the defaults of the model configuration ("tts.json"), which the pipeline reads instead.
namespace sonalith::Supertonic3Constants {

inline constexpr int sampleRate = 44100;          // output samples per second
inline constexpr int baseChunkSize = 512;         // audio samples per latent step before compression
inline constexpr int chunkCompressFactor = 6;     // latent steps folded into one latent frame
inline constexpr int latentDim = 24;              // latent channels per folded step
inline constexpr int ttlStyleTokens = 50;         // rows of a voice style's "style_ttl"
inline constexpr int ttlStyleDim = 256;           // width of those rows
inline constexpr int dpStyleTokens = 8;           // rows of a voice style's "style_dp"
inline constexpr int dpStyleDim = 16;             // width of those rows
inline constexpr int textEmbDim = 256;            // width of the text embedding
inline constexpr int textTFixed = 128;            // Unicode scalars of every encoded text
inline constexpr int defaultTotalSteps = 8;       // denoising steps
inline constexpr float defaultSpeed = 1.05f;      // speaking-rate factor
inline constexpr float defaultSilenceDuration = 0.05f;  // seconds between chunks
inline constexpr int maxChunkLengthLatin = 70;    // characters per chunk, all but Korean and Japanese
inline constexpr int maxChunkLengthCJK = 57;      // characters per chunk, Korean and Japanese

// The codes the encoder accepts, in the order the unsupported-language message lists them.
inline constexpr std::array<std::string_view, 32> availableLanguages = {
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};

// Chunked with `maxChunkLengthCJK`; compared exactly ("KO" is not among them).
inline constexpr std::array<std::string_view, 2> cjkLanguages = {"ko", "ja"};

bool isAvailableLanguage(std::string_view code);
bool isCjkLanguage(std::string_view code);

}  // namespace sonalith::Supertonic3Constants
