#pragma once

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"
#include "Sonalith/VAD/VadTypes.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}
namespace audioio {
class PcmBuffer;
}
class ANEMemoryOptimizer;
class AudioConverter;

// The voice activity detector: one loaded model that gives one speech probability per 4,096-
// sample chunk of 16 kHz mono audio (256 ms), with the model's recurrent state and a 64-sample
// audio context carried from chunk to chunk; on top of it batch segmentation of a recording
// and speech-start and speech-end events of a live stream.
//
// The model is the bundle "silero-vad-unified-256ms-v6.2.1.mlmodelc" of the repository
// `Repo::vad`, in the folder "silero-vad" of the models directory; the loading constructors
// fetch it through the model hub when it is missing (with the hub's one purge-and-retry, and
// no network in offline mode) and throw what the hub throws. A manager made without a model
// (`isAvailable()` false) can still turn given chunk results into segments.
//
// Threads: every operation may be called from any thread; operations that run the model take
// the manager's lock, so they run one at a time and share the three pooled input arrays. The
// recurrent state and all per-stream data live in the values callers pass in and get back, so
// one manager serves any number of independent streams.
//
// Errors: VadError::notInitialized without a model; VadError::modelProcessingFailed when a
// prediction fails or an output is missing; VadError::invalidSetting for segmentation settings
// out of range; VadError::invalidAudio for a NaN or infinite sample, before any model runs.
// Conversion errors of files and buffers pass through unchanged.
class VadManager {
public:
    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t chunkSize = 4096;

    // Loads the model from the default base directory ("$XDG_DATA_HOME/Sonalith", its
    // "Models" folder).
    explicit VadManager(VadConfig config = VadConfig::defaultConfig(), ProgressHandler progressHandler = {});
    // Loads the model below `modelDirectory` / "Models".
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory, ProgressHandler progressHandler = {});
    // Takes an already loaded model (none gives a manager without a model); loads nothing.
    VadManager(VadConfig config, std::shared_ptr<ml::Model> vadModel);
    // With `skipModelLoading` a manager without a model; otherwise as the first constructor.
    VadManager(bool skipModelLoading, VadConfig config);
    ~VadManager();
    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const;
    const VadConfig& currentConfig() const { return config_; }

    // One chunk with the given state (none: the zero state). A chunk of other than 4,096
    // samples is cut to its first 4,096 or extended with copies of its last sample (zeros when
    // it is empty); the next context is the last 64 of those 4,096.
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
    // One result per 4,096-sample chunk from sample 0 (the last may be shorter), state carried
    // from the zero state. No samples give no results and run nothing.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);

    // The same over samples already at 16 kHz mono, over any audio file, or over a buffer of any
    // format (both converted to 16 kHz mono first).
    std::vector<VadResult> process(std::span<const float> samples);
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const audioio::PcmBuffer& buffer);

    // Speech regions of a recording: the chunk results of `processAudioSamples`, then the
    // decider below.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    // Speech regions from chunk results already computed (consecutive chunks from sample 0) and
    // the audio's length in samples: hysteresis between the threshold pair, minimum speech and
    // silence lengths, over-long regions split at their best silence, padding around each region
    // (neighbours share the gap when it is under twice the padding). Needs no model.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) const;
    // The samples of each speech region of `segmentSpeech(samples, config)`.
    std::vector<std::vector<float>> segmentSpeechAudio(
        std::span<const float> samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

    // A fresh stream: zero model state, not in speech, no pending silence, no samples.
    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    // One chunk of a live stream (callers feed 4,096 samples at a time). Reports speechStart
    // when a chunk reaches the positive threshold outside speech, at the chunk's start less the
    // padding; reports speechEnd once chunks below the negative threshold have lasted the
    // minimum silence, at the start of the first silent chunk plus the padding. With
    // `returnSeconds` the event also carries its time rounded to `timeResolution` decimal places
    // (limited to 0 ... 15). A failure leaves the caller's state as it was.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                          bool returnSeconds = false, int64_t timeResolution = 1);
    // The end of a stream's input: speech still open gets the speechEnd that no chunk will bring
    // any more; outside speech there is none. The end falls where the batch decider ends the
    // region for the same audio, fed as whole chunks but perhaps a shorter last one: at the start
    // of a pending silence's first chunk plus the padding when the last chunk began at least the
    // minimum silence after it, else at the end of the input (a region the recording cuts off).
    // Times as in `processStreamingChunk`; needs no model.
    std::optional<VadStreamEvent> finishStream(const VadStreamState& state,
                                               const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                               bool returnSeconds = false, int64_t timeResolution = 1) const;

private:
    struct ModelStep;
    struct NoModel {};

    VadManager(const VadConfig& config, NoModel);
    void initializeFromDirectory(const std::optional<std::filesystem::path>& baseDirectory,
                                 ProgressHandler progressHandler);
    void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory, ProgressHandler progressHandler);
    static std::filesystem::path getDefaultBaseDirectory();
    VadResult runChunk(std::span<const float> chunk, const VadState& state);
    ModelStep processUnifiedModel(std::span<const float> chunk, const VadState& state, const ml::Model& model);
    std::vector<VadResult> runAudioSamples(std::span<const float> samples);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    std::unique_ptr<AudioConverter> audioConverter_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<ml::Model> vadModel_;
    mutable std::mutex mutex_;
};

}  // namespace sonalith
