#pragma once

#include "Platform/AudioIO/PcmBuffer.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRConfig.hpp"
#include "Sonalith/ASR/Parakeet/ASRResult.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"
#include "Sonalith/ASR/Parakeet/TokenDeduplication/SequenceOverlap.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/Language.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/ProgressEmitter.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace sonalith {

// The offline Parakeet recogniser: holds one loaded model set and turns 16 kHz mono Float32
// audio into an ASRResult. Clips of up to one model window (240000 samples, 15 s) go through
// the single-window pipeline; longer audio goes to the chunk processor.
//
// Thread safety: every operation may be called from any thread. The installed models and the
// vocabulary sit behind a lock that is held only to read or replace them, never while a model
// runs, so a transcription reads them afresh at each step and `cleanup()` or `loadModels` take
// effect at its next read. The loaded models are immutable and shared: worker clones from
// `makeWorkerClone()` run the same models at the same time as this manager. A decoder state
// belongs to its caller and must not be used by two calls at once.
class AsrManager {
public:
    struct InferenceResult {
        TdtHypothesis hypothesis;
        int encoderSequenceLength = 0;  // the "encoder_length" the model reported
    };

    struct FrameAlignedAudio {
        std::vector<float> samples;
        int frameAlignedLength = 0;
    };

    struct DeduplicationResult {
        std::vector<int> deduped;
        int removedCount = 0;
    };

    // Installs `models` like `loadModels` (without its log lines) when given, and pre-warms
    // the shared array cache with the single-window input arrays.
    explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(), std::optional<AsrModels> models = std::nullopt);
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const ASRConfig& config() const { return config_; }

    // Model fields; null when absent.
    std::shared_ptr<ml::Model> preprocessorModel() const;
    std::shared_ptr<ml::Model> encoderModel() const;
    std::shared_ptr<ml::Model> decoderModel() const;
    std::shared_ptr<ml::Model> jointModel() const;
    void setPreprocessorModel(std::shared_ptr<ml::Model> model);
    void setEncoderModel(std::shared_ptr<ml::Model> model);
    void setDecoderModel(std::shared_ptr<ml::Model> model);
    void setJointModel(std::shared_ptr<ml::Model> model);
    std::optional<AsrModels> asrModels() const;
    TokenVocabulary vocabulary() const;
    void setVocabulary(TokenVocabulary vocabulary);

    // The installed set's decoder layer count (1 for tdtCtc110m, else 2); 2 without a set.
    // Callers create their TdtDecoderState with it.
    int decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    int parallelChunkConcurrency() const;
    bool melChunkContext() const { return config_.melChunkContext; }
    bool dualDecodeArbitration() const { return config_.dualDecodeArbitration; }

    // True when preprocessor, decoder and joint are present, and the encoder too when the
    // installed set uses a split front end.
    bool isAvailable() const;

    // Replaces the installed set, models and vocabulary. Never fails.
    void loadModels(const AsrModels& models);

    // A new manager with this one's configuration and installed set (sharing the loaded
    // models); null when no set is installed.
    std::unique_ptr<AsrManager> makeWorkerClone() const;

    // The stream of chunked-transcription progress (fractions 0 to 1); opens a session when
    // none is open.
    ProgressStream transcriptionProgressStream();

    // Empties the shared array cache; nothing else changes.
    void reset();
    // Uninstalls the set and its four models (the vocabulary stays) and empties the shared
    // array cache. `isAvailable()` is false afterwards.
    void cleanup();

    // Mono samples at `config().sampleRate` (not resampled or checked) to text. Clips up to
    // 240000 samples decode as one padded window with `decoderState`, which the decoder reads
    // and leaves updated for a continuation. Throws ASRError::nonFiniteAudio for a NaN or infinite
    // sample (naming the first), ASRError::notInitialized without a usable set,
    // ASRError::invalidAudioData below 0.3 s, and pipeline errors unchanged.
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});
    // The same for a PCM buffer of any format, converted to 16 kHz mono first.
    ASRResult transcribe(const audioio::PcmBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});

    // An audio file of any readable format. With streaming enabled, a file whose length at
    // `config().sampleRate` is estimated above `config().streamingThreshold` goes through
    // `transcribeFromDisk`; any other file is converted in memory and transcribed as samples.
    // The file's own errors (audioio::AudioIOError, AudioConverterError) pass through.
    ASRResult transcribe(const std::filesystem::path& fileURL, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});
    // A file of any length through a disk-backed sample source and the chunk processor; the
    // decoder state is not used. The source's temporary file is always removed.
    ASRResult transcribeFromDisk(const std::filesystem::path& fileURL, TdtDecoderState& decoderState,
                                 std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});

    // One model window through preprocessor, encoder and TDT decoder. `originalLength` is the
    // valid sample count (default: all samples); `actualAudioFrames` the frames the decoder may
    // consume (default: ceil(valid samples / 1280)). A stop request before a model prediction
    // ends the call with CancellationError. The preprocessor's input array always goes back to
    // the shared array cache.
    InferenceResult executeMLInferenceWithTimings(
        const std::vector<float>& samples, std::optional<int> originalLength, std::optional<int> actualAudioFrames,
        TdtDecoderState& decoderState, int contextFrameAdjustment = 0, bool isLastChunk = false,
        int globalFrameOffset = 0, std::optional<Language> language = std::nullopt,
        std::optional<int> emitTokensAfterGlobalFrame = std::nullopt,
        std::optional<int> initialTimeIndexOverride = std::nullopt, std::stop_token stopToken = {});

    // "audio_signal" ([1, n] Float32, from the shared array cache) and "audio_length" ([1]
    // Int32 holding `actualLength`, else n).
    ml::DictionaryFeatureProvider preparePreprocessorInput(const std::vector<float>& samples,
                                                           std::optional<int> actualLength) const;

    // The decoder generation of the installed version, with the configuration adapted to its
    // blank id and encoder width.
    TdtHypothesis tdtDecodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                       int actualAudioFrames, const std::vector<float>& originalAudioSamples,
                                       TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
                                       int globalFrameOffset, std::optional<Language> language,
                                       std::optional<int> emitTokensAfterGlobalFrame,
                                       std::optional<int> initialTimeIndexOverride, std::stop_token stopToken = {});

    // Pads to a whole number of 1280-sample frames when alignment is allowed and the result
    // stays within one window; otherwise returns the samples and their count unchanged.
    static FrameAlignedAudio frameAlignedAudio(std::vector<float> samples, bool allowAlignment);

    // A new array of the shape and type whose first element is `value`.
    static ml::MultiArray createScalarArray(int value, const std::vector<int64_t>& shape,
                                            ml::MultiArrayDataType dataType);

    // Token processing. Text joins the vocabulary pieces (unknown ids skipped), turns "▁" into
    // spaces and trims spaces and tabs.
    std::string convertTokensToText(const std::vector<int>& tokenIds) const;
    static std::string normalizedTimingToken(const std::string& token);
    // One timing per token in seconds, sorted by timestamp, shifted back by the emission delay
    // ("TDT_EMISSION_DELAY_FRAMES", default 1 frame, read on every call). Empty when the
    // timestamps or confidences do not match the tokens in count; durations of another length
    // are treated as absent.
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<int>& tokenDurations) const;
    // 0.1 for an empty text; 0.5 (with a warning) when the confidences do not match the tokens;
    // else their mean limited to 0.1 ... 1.0.
    float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
    // Drops from `current` the tokens that overlap the end of `previous`.
    DeduplicationResult removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                                     int maxOverlap) const;

    // The named multi-array; ASRError::processingFailed(errorMessage) when missing, and
    // errorMessage + ": " + the fault when not of `types` or shorter than `minCount` values.
    static ml::MultiArray extractFeatureValue(const ml::DictionaryFeatureProvider& provider, const std::string& key,
                                              const std::string& errorMessage, ElementTypes types = outputTypes::any,
                                              int64_t minCount = 0);
    // Each (key, errorSuffix) pair's array; a missing one fails with
    // ASRError::processingFailed("Missing " + key + errorSuffix).
    static std::map<std::string, ml::MultiArray> extractFeatureValues(
        const ml::DictionaryFeatureProvider& provider, const std::vector<std::pair<std::string, std::string>>& keys);

private:
    struct InstalledModels;

    InstalledModels snapshot() const;
    // Reports chunk progress to this manager's emitter while it exists; holds it weakly, so a
    // pending chunked transcription does not keep the emitter alive.
    std::function<void(double)> makeProgressHandler() const;
    void install(const AsrModels& models);
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language, std::stop_token stopToken);
    ASRResult transcribeSingleWindow(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                     std::optional<Language> language, std::stop_token stopToken);
    InferenceResult runWindow(const ml::DictionaryFeatureProvider& preprocessorInput, const std::vector<float>& samples,
                              std::optional<int> originalLength, std::optional<int> actualAudioFrames,
                              TdtDecoderState& decoderState, const TdtDecodeOptions& options,
                              const std::stop_token& stopToken);
    ml::DictionaryFeatureProvider prepareEncoderInput(const ml::Model& encoder,
                                                      const ml::DictionaryFeatureProvider& preprocessorOutput,
                                                      const ml::DictionaryFeatureProvider& originalInput) const;

    AppLogger logger_{"ASR"};
    const ASRConfig config_;
    AudioConverter audioConverter_;
    std::shared_ptr<ProgressEmitter> progressEmitter_;
    const ml::PredictionOptions predictionOptions_;

    mutable std::mutex mutex_;
    std::shared_ptr<ml::Model> preprocessorModel_;
    std::shared_ptr<ml::Model> encoderModel_;
    std::shared_ptr<ml::Model> decoderModel_;
    std::shared_ptr<ml::Model> jointModel_;
    std::optional<AsrModels> asrModels_;
    std::shared_ptr<const TokenVocabulary> vocabulary_;
};

}  // namespace sonalith
