#pragma once

// The multilingual recogniser's fields and internal steps, shared by its source files
// (streaming operations, model bundles, loading, shared set, download, chunk pipeline, frame
// decoding, speculative decoding). Not part of the engine's public headers. Every member runs
// with the recogniser's mutex held, except where it says otherwise.

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingCallbackQueue.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <optional>

namespace sonalith {

using ModelPtr = std::shared_ptr<const ml::Model>;
using OptionalArray = std::optional<ml::MultiArray>;
using OptionalOptions = std::optional<ml::PredictionOptions>;

// What one chunk's decoding produces before it becomes part of the stream.
struct MultilingualChunkStage {
    std::vector<int64_t> newTokens;
    std::vector<TokenTiming> newTimings;
    std::optional<std::string> firstDetectedLanguage;
    ml::MultiArray h;
    ml::MultiArray c;
    int32_t token = 0;
    int64_t specWindowsTotal = 0;
    int64_t specWindowsAllBlank = 0;
    int64_t specWindowsHitNonBlank = 0;
};

// The chunk's encoder output and the caches after it, not yet part of the stream.
struct MultilingualEncoderStage {
    ml::MultiArray encoded;
    OptionalArray encoderProj;
    OptionalArray cacheChannel;
    OptionalArray cacheTime;
    OptionalArray cacheLen;
    OptionalArray melCache;
};

// The next chunk's encoder work, done while the current chunk decodes.
struct MultilingualPrefetchResult {
    ml::MultiArray encoded;
    OptionalArray encoderProj;
    ml::MultiArray cacheChannel;
    ml::MultiArray cacheTime;
    ml::MultiArray cacheLen;
    ml::MultiArray newMelCache;
};

struct StreamingNemotronMultilingualAsrManager::Impl {
    AppLogger logger{"NemotronMultilingualStreaming"};
    std::optional<NemotronMelExtractor> melExtractor;
    std::optional<NemotronMelExtractor> prefetchMelExtractor;
    ModelPtr encoder;
    ModelPtr decoder;
    ModelPtr joint;
    ModelPtr decoderJoint;
    ModelPtr decoderJointArgmax;
    ModelPtr decoderJointNoEncProj;
    ModelPtr jointNoEncProjBatched;
    int64_t jointNoEncProjBatchedK = 8;
    AudioConverter audioConverter;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    NemotronMultilingualStreamingConfig config;
    bool appendTerminalPunctuation = false;
    std::vector<float> audioBuffer;
    size_t audioBufferOffset = 0;
    std::vector<int64_t> accumulatedTokenIds;
    std::vector<TokenTiming> accumulatedTokenTimings;
    int64_t absoluteFrameBase = 0;
    std::vector<TokenTiming> lastFinishTokenTimings;
    std::optional<std::string> firstDetectedLanguage;
    OptionalArray cacheChannel;
    OptionalArray cacheTime;
    OptionalArray cacheLen;
    std::shared_ptr<ml::State> encoderState;
    OptionalArray melCache;
    OptionalOptions encoderPredictionOptions;
    OptionalOptions decoderPredictionOptions;
    OptionalOptions jointPredictionOptions;
    OptionalOptions decoderJointPredictionOptions;
    OptionalOptions decoderJointArgmaxPredictionOptions;
    OptionalOptions decoderJointNoEncProjPredictionOptions;
    OptionalOptions jointNoEncProjBatchedPredictionOptions;
    OptionalArray encoderStepBuf;
    OptionalArray encoderProjStepBuf;
    OptionalArray encProjBatchReusable;
    OptionalArray tokenInputBuf;
    OptionalArray tokenLenBuf;
    OptionalArray prefetchedEncoded;
    OptionalArray prefetchedEncoderProj;
    Counters counters;
    int64_t vadConsecutiveLowChunks = 0;
    OptionalArray hState;
    OptionalArray cState;
    int32_t lastToken = 13087;
    int32_t currentPromptId = 101;
    std::optional<std::string> currentLanguageCode;
    bool useForcedPrefix = false;
    PartialCallback partialCallback;
    int64_t processedChunks = 0;
    int64_t lastFinishTokenCount = 0;
    std::optional<std::string> lastFinishDetectedLanguage;
    int64_t lastFinishProcessedChunks = 0;
    ml::ModelConfiguration mlConfiguration;
    // Set when a load or adoption completed; a failed one leaves it false.
    bool modelsReady = false;

    // Streaming operations.
    bool hasDecodePath() const;
    void requireStreamingModels(bool needTokenizer) const;
    void processSamples(std::span<const float> samples, StreamingCallbackQueue& pending);
    std::string finish(StreamingCallbackQueue& pending);
    void resetStream();
    void resetStates();
    void applyForcedPrefixIfNeeded();
    void seedForcedPrefixLogged();
    void dropLoadedModels();

    // Model bundles and loading.
    std::filesystem::path locateModelBundle(const std::filesystem::path& dir, const std::string& compiled,
                                            const std::string& uncompiled) const;
    void warmupModels() const;
    void loadModels(const std::filesystem::path& dir);
    void makeOptionsAndStepBuffers();
    void loadFromShared(const SharedNemotronMultilingualModels& shared);

    // Chunk pipeline and decoding.
    void processChunk(std::span<const float> samples, std::optional<std::span<const float>> nextChunkSamples,
                      StreamingCallbackQueue& pending);
    // The level gate: true (with the skip counted) when the chunk is dropped.
    bool skipsQuietChunk(std::span<const float> samples, float threshold, Counters& staged, int64_t& lowChunks);
    void commitChunk(MultilingualEncoderStage&& stage, MultilingualChunkStage&& decoded, std::optional<MultilingualPrefetchResult>&& next,
                     int64_t frames, StreamingCallbackQueue& pending);
    void decodeChunk(MultilingualChunkStage& stage, const ml::MultiArray& encoded, const OptionalArray& encoderProj, int64_t frames);
    void emitToken(MultilingualChunkStage& stage, int64_t token, int64_t frameInChunk, const ml::MultiArray& hOut,
                   const ml::MultiArray& cOut) const;
    void runSpeculativeBlankDecodeV2(MultilingualChunkStage& stage, const ml::MultiArray& encoded,
                                     const ml::MultiArray& encoderProj, int64_t numEncoderFrames);
    void drainFrame(MultilingualChunkStage& stage, const ml::MultiArray& encoded, const ml::MultiArray& encoderProj, int64_t frame);
};

// One symbol step of the single-frame decode models (frame loop and speculative drain).
enum class MultilingualDecodePath { b3b1, b2, b1, bare };
struct MultilingualSymbolStep {
    int64_t token = 0;
    ml::MultiArray h;
    ml::MultiArray c;
};
// The failure details of one caller; the bare path's options are the stored ones or fresh ones.
struct MultilingualStepFailures {
    const char* b3b1;
    const char* b2;
    const char* b1;
    const char* decoder;
    const char* joint;
    bool bareUsesStoredOptions;
};
inline constexpr const char* kNoDecodePath = "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";
// The first layout that applies, or none.
std::optional<MultilingualDecodePath> chooseDecodePath(const StreamingNemotronMultilingualAsrManager::Impl& impl, bool hasProjectedStep);
MultilingualSymbolStep runSymbolStep(const StreamingNemotronMultilingualAsrManager::Impl& impl, MultilingualDecodePath path,
                                     const ml::MultiArray& token, const ml::MultiArray& length, const ml::MultiArray& h,
                                     const ml::MultiArray& c, const ml::MultiArray& encoderStep,
                                     const OptionalArray& projectedStep, const MultilingualStepFailures& failures);
// A [1, 1] Int32 token input: the reusable buffer when given, else a new array.
ml::MultiArray tokenInput(OptionalArray& reusable, int64_t token);
ml::MultiArray tokenLengthInput(const OptionalArray& reusable);
// Float32 or Float16 only; anything else is refused before it is read.
void requireFloatArray(const ml::MultiArray& array, const std::string& name);
// Output `name` of one of the variant's models, checked: ASRError::processingFailed(failure) when
// it is missing, "\"<name>\" must be <types> (got <type>)" for another element type, and
// failure + ": " + the fault for too few values.
const ml::MultiArray& requireOutput(const ml::DictionaryFeatureProvider& out, const std::string& name,
                                    ElementTypes types, int64_t minCount, const std::string& failure);

// Where `locateModelBundle` compiles a package before moving it beside the package.
inline constexpr const char* kCompileFolderPrefix = "sonalith-compile-";

// Shared by the loaders.
void requireMetadataFits32Bits(const NemotronMultilingualStreamingConfig& config);
ml::ModelConfiguration defaultMultilingualConfiguration();
// The second dimension of the batched joint's "encoder_proj" input, when it declares one > 0.
std::optional<int64_t> declaredWindowWidth(const ml::Model& jointBatched);
// "SONALITH_ENABLE_SMART_SPECULATIVE" set to "0", "false" or "no" in any case; read at every call.
bool smartSpeculativeExplicitlyDisabled();
// A prediction with the model's stored options, or fresh default ones.
ml::DictionaryFeatureProvider predictWith(const ml::Model& model, const ml::FeatureProvider& inputs, const OptionalOptions& options);

}  // namespace sonalith
