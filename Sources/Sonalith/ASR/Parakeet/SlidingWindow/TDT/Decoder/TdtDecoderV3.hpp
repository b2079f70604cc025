#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRConfig.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Language.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonalith {

// Token id to piece text; a piece that begins a word starts with "▁" (U+2581).
using TokenVocabulary = std::unordered_map<int, std::string>;

// Where one window sits in its recording, and the optional language hint of a decoding call.
struct TdtDecodeOptions {
    // The start frame when the state carries no time jump, else added to the time jump.
    int contextFrameAdjustment = 0;
    // The window is the recording's last: finalisation runs and the state keeps no time jump.
    bool isLastChunk = false;
    // Added to a token's frame to give its recording-wide timestamp.
    int globalFrameOffset = 0;
    // Turns on the joint model's top-K outputs and the script filtering of its decisions.
    std::optional<Language> language;
    // Token texts for the script filtering; not owned, may be null.
    const TokenVocabulary* vocabulary = nullptr;
    // Tokens whose timestamp is below this are decoded but not recorded.
    std::optional<int> emitTokensAfterGlobalFrame;
    // When given, the start frame, whatever the state says.
    std::optional<int> initialTimeIndexOverride;
};

// Greedy decoding of a token-and-duration transducer: at the current encoder frame the joint
// model picks a token and a duration bin; a blank only advances time, any other token is
// recorded, fed to the recurrent decoder and advances time by its duration.
//
// Build one per call (it owns the call's prediction options). Not thread-safe; the decoder
// state must not be used by two calls at once. Failures are ASRError::processingFailed (or the
// model's own ModelError); a stop request ends the call with CancellationError.
class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config, TdtModelInference modelInference = {},
                          AppLogger logger = AppLogger("TDT"));

    AppLogger logger;
    ASRConfig config;  // reads `tdtConfig` and `encoderHiddenSize`
    TdtModelInference modelInference;

    // Decodes the first min(encoderSequenceLength, actualAudioFrames) frames of one window of
    // encoder output ([1, hidden, frames] or [1, frames, hidden]) and leaves `decoderState`
    // ready for the next window. `stopToken` is checked before every joint step.
    TdtHypothesis decodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                    int actualAudioFrames, const ml::Model& decoderModel,
                                    const ml::Model& jointModel, TdtDecoderState& decoderState,
                                    const TdtDecodeOptions& options = {}, std::stop_token stopToken = {});

    // The named multi-array output; ASRError::processingFailed(errorMessage) when it is missing
    // or holds no multi-array, and errorMessage + ": " + the fault when its element type is not
    // among `types` or it holds fewer than `minCount` values.
    static ml::MultiArray extractFeatureValue(const ml::DictionaryFeatureProvider& provider, const std::string& key,
                                              const std::string& errorMessage, ElementTypes types = outputTypes::any,
                                              int64_t minCount = 0);

    // Replaces a non-blank token whose text is not written in the language's script by the best
    // top-K token that is, with that token's probability clamped to 0..1. Changes nothing when any
    // input it needs is missing or empty.
    static void tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    std::optional<Language> language, const TokenVocabulary* vocabulary,
                                    int blankId);

    // Replaces a token of `englishBlocklistIds` by the best top-K Latin-script token that is not
    // blank or on the list, scored with its softmax over all top-K logits.
    static void applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                      const std::vector<float>& topKLogits, const TokenVocabulary& vocabulary,
                                      int blankId);

    // The 44 English-only word pieces of the multilingual vocabulary.
    static const std::unordered_set<int>& englishBlocklistIds();
};

}  // namespace sonalith
