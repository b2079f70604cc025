#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sonalith {

class Supertonic3ModelStore;
struct Supertonic3VoiceStyle;

// The Supertonic-3 synthesiser: text in any of 32 language codes becomes 44.1 kHz mono speech
// in a voice style (a preset from `Supertonic3ResourceDownloader::loadVoiceStyle`, or a style
// file of the caller's). `initialize` fetches the models when missing and loads them;
// `synthesize` cuts the text into chunks of at most 70 characters (57 for "ko" and "ja"),
// speaks each and joins them with a run of silence; `cleanup` releases the models.
//
// `directory` is the cache root holding "supertonic-3" (absent: "Models" in the synthesis
// cache). The uniform source, when given, replaces the system's unseeded random source of the
// starting noise (tests use it). Thread-safe; no lock is held while loading or synthesizing, so
// a `cleanup` during a call makes that call's next stage fail with notInitialized.
class Supertonic3Manager {
public:
    explicit Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                                ml::ComputeUnits computeUnits = ml::ComputeUnits::all,
                                Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption(),
                                Supertonic3LatentSampler::UniformSource uniformSource = {});
    ~Supertonic3Manager();

    // A manager made and initialised; initialisation errors pass on.
    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        ml::ComputeUnits computeUnits = ml::ComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption());

    bool isAvailable() const;
    // Does nothing when ready. Passes the store's and downloader's errors on; a missing or
    // malformed "unicode_indexer.json" is unicodeIndexerLoadFailed. A failure leaves it not ready.
    void initialize();
    // Throws notInitialized before `initialize`, emptyText when the text yields no chunk, and
    // invalidArgument for a negative `totalSteps` or a silence that is negative, not finite or
    // does not fit a 32-bit sample count at the rate of "tts.json", which the refusal names (both
    // before any chunk is spoken); the synthesizer's errors pass on and discard the chunks already
    // made.
    Supertonic3Audio synthesize(const std::string& text, const std::string& language,
                                const Supertonic3VoiceStyle& style,
                                int totalSteps = Supertonic3Constants::defaultTotalSteps,
                                float speed = Supertonic3Constants::defaultSpeed,
                                float silenceDuration = Supertonic3Constants::defaultSilenceDuration) const;
    void cleanup();

private:
    const AppLogger logger_{"Supertonic3Manager"};
    const std::optional<std::filesystem::path> directory_;
    const ml::ComputeUnits computeUnits_;
    const Supertonic3VectorEstimator vectorEstimatorOption_;
    const Supertonic3LatentSampler::UniformSource uniformSource_;

    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
};

}  // namespace sonalith
