#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/ASR/Parakeet/ASRResult.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith::audioio {
class PcmBuffer;
}
namespace sonalith::ml {
class Model;
}

namespace sonalith {

class AppLogger;

// The multilingual cache-aware streaming recogniser. Audio (16 kHz mono Float32) is cut into
// chunks of `config().chunkSamples()` samples; each chunk's mel frames, behind the carried
// frames of the chunk before, run through the cached encoder with a language prompt id, and its
// 80 ms encoder frames through greedy RNN-T decoding by whichever layout the variant ships
// (speculative blank windows, "B3+B1", "B2", "B1" or the bare decoder and joint). Language-tag
// tokens ("<de>") leave the text and name the detected language; a forced prefix can seed the
// decoder with the chosen language's tag. Token times are whole encoder frames since the last
// reset; confidence is 1.
//
// A variant folder holds "metadata.json", "tokenizer.json", the encoder and the decode models
// (compiled bundles, or packages compiled once and kept beside them). `loadModels` loads one
// folder for this recogniser; `preloadShared` loads one folder for several recognisers, each
// of which adopts it with `loadFromShared` and keeps its own caches, state and buffers.
//
// A chunk is all or nothing: a failed chunk leaves tokens, timings, caches, carried mel
// frames, decoder state and counters as they were, and stays first in the buffered audio.
//
// Thread-safe: one mutex serialises every operation; the partial callback runs after the chunk
// is stored, with the mutex released (it may call back into the recogniser).
class StreamingNemotronMultilingualAsrManager {
public:
    using PartialCallback = std::function<void(const std::string& transcript)>;

    struct FinishResult {
        std::string text;
        std::vector<TokenTiming> timings;
    };
    struct DecodeStats {
        int64_t tokenCount = 0;  // language tags included
        std::optional<std::string> detectedLanguage;
        int64_t processedChunks = 0;
        bool operator==(const DecodeStats&) const = default;
    };
    // Lifetime figures: never reset, not by `reset()` either.
    struct Counters {
        uint64_t prepNanos = 0;  // mel features and the mel join
        uint64_t encNanos = 0;   // encoder predictions on the chunk's own path
        uint64_t decNanos = 0;
        int64_t chunkCount = 0;  // chunks handed to the pipeline, skipped ones included
        int64_t vadSkipCount = 0;
        int64_t specWindowsTotal = 0;
        int64_t specWindowsAllBlank = 0;
        int64_t specWindowsHitNonBlank = 0;
    };

    // Without a configuration: CPU and Neural Engine, low-precision accumulation allowed.
    explicit StreamingNemotronMultilingualAsrManager(std::optional<ml::ModelConfiguration> configuration = std::nullopt);
    ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    // --- Language and callback ---------------------------------------------------------------
    void setPartialCallback(PartialCallback callback);
    // The prompt id of the code (or the default for none), then the forced prefix when it is on.
    void setLanguage(const std::optional<std::string>& language);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    // Throws ASRError processingFailed for a value outside the signed 32-bit range.
    void setPromptId(int64_t promptId);
    int64_t promptId() const;
    std::optional<std::string> detectedLanguage() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool append);

    // --- Loading -----------------------------------------------------------------------------
    // Loads one variant folder. A failure leaves the recogniser not ready (feeding and
    // finishing throw notInitialized) until a later load succeeds; only a folder without
    // "metadata.json" leaves it as it was. Metadata that does not fit the encoder, or whose
    // blank id, default prompt or prompt table leaves the 32-bit range, is refused.
    void loadModels(const std::filesystem::path& folder);
    // Adopts a preloaded set: shared models, tokenizer and metadata; own state and buffers.
    void loadFromShared(const SharedNemotronMultilingualModels& shared);
    static SharedNemotronMultilingualModels preloadShared(const std::filesystem::path& folder,
                                                          const std::optional<ml::ModelConfiguration>& configuration = std::nullopt);

    // --- Download ----------------------------------------------------------------------------
    // "latin" for codes starting (lower-cased) with en, es, fr, it, pt or de; else "multilingual".
    static std::string languageDirectory(std::string_view languageCode);
    // Root (default: the models directory) / "nemotron-multilingual" / family / "<chunkMs>ms",
    // fetched unless a complete copy is there (metadata, tokenizer, encoder and a decode path);
    // a cached tokenizer with a stray "<blank>" entry is fetched again. Model packages are never
    // fetched. Two calls for one folder, also in two processes, run one after the other.
    static std::filesystem::path downloadVariant(const std::string& languageCode, int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& to = std::nullopt,
                                                 ProgressHandler progressHandler = {});
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        const std::string& languageCode, int64_t chunkMs, const std::optional<std::filesystem::path>& to = std::nullopt,
        const std::optional<ml::ModelConfiguration>& configuration = std::nullopt, ProgressHandler progressHandler = {});
    // True when the tokenizer maps an id other than the metadata's blank to "<blank>"; false
    // whenever either file cannot be read.
    static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                              const std::filesystem::path& metadataPath);

    // --- Streaming ---------------------------------------------------------------------------
    // Converts to 16 kHz mono and buffers; processes nothing.
    void appendAudio(const audioio::PcmBuffer& buffer);
    std::string process(const audioio::PcmBuffer& buffer);
    // Buffers the samples and decodes every whole chunk (each with the next one as look-ahead
    // when it is buffered); returns "" (text reaches the partial callback).
    std::string process(std::span<const float> samples);
    // Decodes every whole buffered chunk, then the rest zero-padded to one chunk, and hands over
    // the text since the last finish or reset. The stream (caches, decoder, frame base) goes on.
    std::string finish();
    FinishResult finishWithTokenTimings();
    std::string getPartialTranscript() const;
    std::vector<TokenTiming> getTokenTimings() const;
    DecodeStats lastDecodeStats() const;
    // Starts a new stream on the loaded models (and seeds the forced prefix when it is on).
    void reset();
    // Fresh caches, encoder state, decoder state; drops the carried mel and any prefetch.
    void resetStates();
    void cleanup();

    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

    // --- Model services (also used by the shared preload) --------------------------------------
    // The variable's compute units ("CPU", "CPU_ONLY", "CPU_AND_GPU", "ALL", "CPU_AND_NE", any
    // case) as a new default configuration; the base itself when unset or unknown (logged).
    static ml::ModelConfiguration computeUnitOverride(const std::string& variableName, const ml::ModelConfiguration& base,
                                                      const AppLogger& logger);
    // Output backings for every output of fully known shape that is not fed back; none when
    // there is no model or no such output.
    static std::optional<ml::PredictionOptions> makePredictionOptions(const ml::Model* model);

    // --- Read access -------------------------------------------------------------------------
    NemotronMultilingualStreamingConfig config() const;
    ml::ModelConfiguration mlConfiguration() const;
    Counters counters() const;
    int64_t jointNoEncProjBatchedK() const;

    struct Impl;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonalith
