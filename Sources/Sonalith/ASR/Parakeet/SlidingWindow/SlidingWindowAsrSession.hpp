#pragma once

#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/ParakeetModelVariant.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioStream.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace sonalith {

class SlidingWindowAsrManager;
class StreamingAsrManager;

// Transcribes several live audio sources at once: per source at most one sliding-window
// recogniser, made on one shared Parakeet v3 model set (loaded once), and at most one streaming
// engine of any variant (each loads its own models). The session creates, hands out, forgets and
// finally stops them; callers stream the audio.
//
// Thread-safe. Creation is serialised per source and per kind, so concurrent requests for one
// source yield one recogniser (or engine) and leave no orphan; the model set is loaded by one
// caller while the others wait.
class SlidingWindowAsrSession {
public:
    SlidingWindowAsrSession();
    ~SlidingWindowAsrSession();
    SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
    SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

    // Fetches the v3 set into the default folder when files are missing and loads it, unless a
    // set is loaded already. Errors pass through and leave no set.
    void loadModels();

    // The started recogniser of the source: the existing one (the settings are then ignored,
    // with a warning) or a new one on the shared set. Loading errors, invalid settings
    // (SlidingWindowAsrError::invalidConfiguration) and start errors pass through; nothing is
    // stored then.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets the recogniser without stopping it.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    // The loaded engine of the source: the existing one, whatever its variant, or a new one.
    // Engine creation and loading errors pass through; nothing is stored then.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    // Forgets the engine without resetting it.
    void removeEngine(AudioSource source);

    // Cancels every recogniser, resets every engine (ignoring failures), forgets everything and
    // drops the model set; the session can be used again.
    void cleanup();

private:
    std::optional<AsrModels> sharedModels() const;
    static size_t slot(AudioSource source) { return source == AudioSource::microphone ? 0 : 1; }

    const AppLogger logger_{"SlidingWindowSession"};
    // Held while a creation for that source is under way; taken before `mutex_`.
    std::array<std::mutex, 2> streamCreation_;
    std::array<std::mutex, 2> engineCreation_;
    std::mutex modelLoading_;
    mutable std::mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace sonalith
