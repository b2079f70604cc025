#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// The fixed constants of the Cohere encoder-decoder model family, its control tokens and the
// fourteen languages a transcription can be asked for. Everything here is constant.
namespace CohereAsrConfig {

inline constexpr int sampleRate = 16000;
inline constexpr float maxAudioSeconds = 35.0f;
inline constexpr int maxSamples = 560000;          // one encoder window: 35 s at 16 kHz
inline constexpr float chunkOverlapSeconds = 5.0f;
inline constexpr float chunkHopSeconds = maxAudioSeconds - chunkOverlapSeconds;  // 30 s
inline constexpr int vocabSize = 16384;
inline constexpr int encoderHiddenSize = 1280;
inline constexpr int decoderHiddenSize = 1024;
inline constexpr int numEncoderLayers = 48;
inline constexpr int numDecoderLayers = 8;         // one key and one value cache per layer
inline constexpr int numDecoderHeads = 8;
inline constexpr int headDim = 128;
inline constexpr int maxSeqLen = 108;              // decoder positions, prompt included
inline constexpr int promptLength = 10;            // the ids of Language::promptSequence()
// The most tokens one window decodes: each token takes a position, so the prompt and the text
// together fill at most the decoder's 108.
inline constexpr int maxNewTokens = maxSeqLen - promptLength;  // 98
inline constexpr int numMelBins = 128;

// Front-end values that match the models.
namespace MelSpec {
inline constexpr int nFFT = 512;
inline constexpr int hopLength = 160;              // 10 ms: 3500 frames per 35 s window
inline constexpr int nMels = 128;
inline constexpr float fMin = 0.0f;
inline constexpr float fMax = 8000.0f;
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

// Control token ids of the vocabulary. Token text drops every id below 5.
namespace SpecialTokens {
inline constexpr int unkToken = 0;
inline constexpr int noSpeechToken = 1;
inline constexpr int padToken = 2;
inline constexpr int eosToken = 3;                 // ends decoding
inline constexpr int startToken = 4;
inline constexpr int pnc = 5;
inline constexpr int startOfContext = 7;
inline constexpr int noitn = 9;
inline constexpr int notimestamp = 11;
inline constexpr int nodiarize = 13;
inline constexpr int emoUndefined = 16;
inline constexpr int wordBoundary = 13764;
}  // namespace SpecialTokens

// One of the fourteen transcription languages; its raw value is the two-letter code. Values
// compare and hash by raw value.
class Language {
public:
    enum Case : int {
        english, french, german, spanish, italian, portuguese, dutch,
        polish, greek, arabic, japanese, chinese, vietnamese, korean,
    };
    static constexpr std::size_t caseCount = 14;

    constexpr Language(Case value) : value_(value) {}  // NOLINT: a case is a Language

    // The case whose code equals `rawValue` exactly (case-sensitive, no trimming); none otherwise.
    static std::optional<Language> fromRawValue(std::string_view rawValue);
    // The fourteen cases in declaration order, english first and korean last.
    static const std::array<Language, caseCount>& allCases();

    constexpr Case value() const { return value_; }
    const std::string& rawValue() const;     // "en", "fr", ...
    const std::string& englishName() const;  // "English", "French", ...
    int tokenId() const;                     // the vocabulary id of the language's control token

    // The ten ids the decoder is fed before it produces text: word boundary, start of context,
    // start, undefined emotion, the language twice, punctuation, no ITN, no timestamps, no
    // diarisation. A new list on every call.
    std::vector<int64_t> promptSequence() const;

    friend constexpr bool operator==(Language a, Language b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace CohereAsrConfig

}  // namespace sonalith

template <>
struct std::hash<sonalith::CohereAsrConfig::Language> {
    std::size_t operator()(sonalith::CohereAsrConfig::Language language) const noexcept {
        return std::hash<std::string>{}(language.rawValue());
    }
};
