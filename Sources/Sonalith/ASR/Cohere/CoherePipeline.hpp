#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Cohere/CohereAsrConfig.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}
class CohereMelSpectrogram;

// The Cohere recogniser: 16 kHz mono audio in one of fourteen languages to text.
//
// One window of up to 35 s is encoded once; the decoder then runs once per position with its
// key-value caches held by the caller (here) and handed back at every call, fed the ten
// prompt tokens first and then its own greedy choices, until the end token, the caller's token
// budget or the 98th new token (`CohereAsrConfig::maxNewTokens`: prompt and text fill the 108
// positions).
// Longer audio is cut into 35 s windows 30 s apart whose token streams are joined at their
// overlap.
//
// A pipeline holds only its front end, which must have 128 bands; models are loaded once with
// `loadModels` and passed to every call. Nothing changes between calls, so one pipeline (and
// one `LoadedModels`) may serve several threads at once. Errors are `CohereAsrError`, or the
// model runtime's, file system's or JSON parser's own, passed through.
class CoherePipeline {
public:
    enum class DecoderVariant {
        v2,  // "cohere_decoder_cache_external_v2.mlmodelc": self-attention mask over all 108 positions
        v1,  // "cohere_decoder_cache_external.mlmodelc": a mask of the positions seen so far
    };
    static std::string_view compiledFileName(DecoderVariant variant);
    static bool usesStaticSelfMask(DecoderVariant variant);
    static std::string_view variantName(DecoderVariant variant);  // "v2", "v1"

    using Vocabulary = std::unordered_map<int64_t, std::string>;

    // Shared references to the loaded models: copies share them.
    struct LoadedModels {
        std::shared_ptr<const ml::Model> encoder;
        std::shared_ptr<const ml::Model> decoder;
        Vocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<int64_t> tokenIds;  // for long audio, the merged stream
        double encoderSeconds = 0;      // wall-clock, summed over windows
        double decoderSeconds = 0;
        double totalSeconds = 0;        // from the call's start to the end of token-to-text
    };

    // Throws CohereAsrError(invalidInput) when the front end has other than 128 bands, which
    // the encoder could not take.
    explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> melExtractor);
    ~CoherePipeline();

    const CohereMelSpectrogram& melExtractor() const { return *melExtractor_; }

    // One window. Audio longer than 35 s goes through `transcribeLong`, so nothing is dropped.
    // At most `maxNewTokens` tokens are decoded (none for 0 or less; a budget above
    // `CohereAsrConfig::maxNewTokens`, 98, decodes 98); a `repetitionPenalty` of 1 and an
    // `noRepeatNgram` below 1 switch those rules off. Fewer than 160 samples:
    // CohereAsrError(invalidInput).
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, int maxNewTokens = 96,
                                   float repetitionPenalty = 1.0f, int noRepeatNgram = 0) const;
    // Any length: 35 s windows starting every 30 s, the last ending at the end of the audio;
    // `maxNewTokens` is each window's budget.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, int maxNewTokens = 96,
                                       float repetitionPenalty = 1.0f, int noRepeatNgram = 0) const;

    // Joins two token streams at the longest common run of the prefix's last and the suffix's
    // first `windowTokens` ids, when it is at least `minMatch` long; else appends the suffix.
    static std::vector<int64_t> mergeTokenStreams(const std::vector<int64_t>& prefix, const std::vector<int64_t>& suffix,
                                                  int windowTokens, int minMatch);

    // Loads "cohere_encoder.mlmodelc" from `encoderDir`, the variant's decoder from
    // `decoderDir` and "vocab.json" from `vocabDir`.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   ml::ComputeUnits computeUnits);

    // Token ids to text: ids below 5 and control pieces ("<|...") dropped, byte pieces
    // ("<0xHH>") gathered into UTF-8, "▁" as a space, spaces and tabs trimmed at both ends.
    static std::string convertTokensToText(const std::vector<int64_t>& tokenIds, const Vocabulary& vocabulary);
    // The byte a six-character piece "<0xHH>" stands for; none for any other piece.
    static std::optional<uint8_t> parseByteFallback(std::string_view piece);

    // max(1, min(encoderSeqLen, ceil(featureLength * encoderFrames / melFrames))).
    static int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames = 3500, int encoderFrames = 438);

    // [1, 1, 1, encoderSeqLen]: 0 for the first `encoderValid` frames, -10000 after.
    static ml::MultiArray buildCrossAttentionMask(int encoderSeqLen, int encoderValid, ml::MultiArrayDataType dtype);
    // Static: [1, 1, 1, 108] with 0 up to `step` and -10000 after; growing: [1, 1, 1, step + 1] of 0.
    static ml::MultiArray buildSelfAttentionMask(int step, bool useStatic, ml::MultiArrayDataType dtype);
    static void zeroFill(ml::MultiArray& array);
    // Every element in row-major order as a float, whatever the type and strides.
    static std::vector<float> copyLogitsFloat32(const ml::MultiArray& array);
    // Each distinct history id within the scores once: a score >= 0 divided by the penalty, a
    // negative one multiplied by it. A penalty of exactly 1 or an empty history changes nothing.
    static void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int64_t>& history, float penalty);
    // Bans (-1e9) every id that would complete an n-gram already in the history.
    static void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int64_t>& history, int n);

private:
    struct WindowTokens {
        std::vector<int64_t> tokens;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
    };
    struct DecodingSettings {
        CohereAsrConfig::Language language;
        int maxNewTokens;
        float repetitionPenalty;
        int noRepeatNgram;
    };

    WindowTokens transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                                  const DecodingSettings& settings) const;
    static std::pair<ml::MultiArray, int> runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                                                     const ml::Model& encoder);
    static std::vector<int64_t> decodeCacheExternal(const ml::MultiArray& encoderHidden, int encoderValidFrames,
                                                    const DecodingSettings& settings, const ml::Model& decoder,
                                                    bool useStaticSelfMask);

    std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
};

}  // namespace sonalith
