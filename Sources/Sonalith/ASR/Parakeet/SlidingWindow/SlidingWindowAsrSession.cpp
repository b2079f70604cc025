/*
 * Keeps one shared model set and, per source, one sliding-window recogniser and one streaming
 * engine, all behind `mutex_`. Each create call first takes a creation lock for its slot and kind,
 * then checks, builds and stores while holding it, so two callers for one slot cannot both build.
 * `mutex_` is held only briefly for reads and writes of the maps and the set, never while models
 * download, load or start. The lock order is creation slot, then `modelLoading_`, then `mutex_`.
 * `cleanup` empties everything under the lock and stops the objects after releasing it.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"

namespace sonalith {

SlidingWindowAsrSession::SlidingWindowAsrSession() { logger_.info("Created new SlidingWindowAsrSession"); }

SlidingWindowAsrSession::~SlidingWindowAsrSession() = default;

std::optional<AsrModels> SlidingWindowAsrSession::sharedModels() const {
    std::lock_guard lock(mutex_);
    return loadedModels_;
}

void SlidingWindowAsrSession::loadModels() {
    // Serialises loaders: a caller that waited here finds the set on the re-check below and
    // returns at once.
    std::lock_guard loading(modelLoading_);
    if (sharedModels()) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    // Download and load run without `mutex_`, so lookups are not blocked; if either throws,
    // `loadedModels_` stays empty.
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    auto models =
        AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt);
    {
        std::lock_guard lock(mutex_);
        loadedModels_ = std::move(models);
    }
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
    // `slot` maps the microphone to 0 and every other source to 1, so creations for two
    // non-microphone sources also wait for each other.
    std::lock_guard creating(streamCreation_[slot(source)]);
    if (auto existing = getStream(source)) {
        logger_.warning(std::string("Stream already exists for source: ") + audioSourceName(source) +
                        ". Returning existing stream.");
        return existing;
    }
    if (!sharedModels()) loadModels();
    const auto models = sharedModels();
    // A concurrent `cleanup` takes only `mutex_` and can drop the set between loading and this
    // read.
    if (!models) throw SlidingWindowAsrError::modelsNotLoaded();

    logger_.info(std::string("Creating new stream for source: ") + audioSourceName(source));
    // Built with make_shared so the manager's update streams can use `shared_from_this`.
    auto manager = std::make_shared<SlidingWindowAsrManager>(config);
    manager->loadModels(*models);
    // Started before it is stored: if the start throws, nothing is stored and the manager is
    // discarded.
    manager->startStreaming(source);
    std::lock_guard lock(mutex_);
    streams_[source] = manager;
    return manager;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    // Erasing an absent source returns 0 and logs nothing.
    if (streams_.erase(source) == 0) return;
    logger_.info(std::string("Removed stream for source: ") + audioSourceName(source));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    // A separate lock array from streams, so creating a recogniser and an engine for one source do
    // not block each other.
    std::lock_guard creating(engineCreation_[slot(source)]);
    if (auto existing = getEngine(source)) {
        logger_.warning(std::string("Engine already exists for source: ") + audioSourceName(source) +
                        ". Returning existing engine.");
        return existing;
    }
    logger_.info("Creating " + variant.displayName() + " engine for source: " + audioSourceName(source));
    auto engine = variant.createManager();
    engine->loadModels();
    std::lock_guard lock(mutex_);
    engines_[source] = engine;
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source) == 0) return;
    logger_.info(std::string("Removed engine for source: ") + audioSourceName(source));
}

void SlidingWindowAsrSession::cleanup() {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        std::lock_guard lock(mutex_);
        // Swapping leaves empty maps behind, so the session can be used again while the old
        // objects are stopped outside the lock.
        streams.swap(streams_);
        engines.swap(engines_);
        loadedModels_.reset();
    }
    for (const auto& [source, manager] : streams) {
        manager->cancel();
        logger_.info(std::string("Cancelled stream for source: ") + audioSourceName(source));
    }
    for (const auto& [source, engine] : engines) {
        try {
            // Failures are swallowed so the remaining engines are still reset.
            engine->reset();
        } catch (...) {
        }
        logger_.info(std::string("Reset engine for source: ") + audioSourceName(source));
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace sonalith
