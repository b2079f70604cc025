#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sonalith {

// A shipped voice: the flow transformer's key-value caches after the voice was prefilled, so
// synthesis can start from them without running the voice through a model.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        // 2 × cacheSeqLen × 1024 values for a well-formed file: the keys of every position,
        // then the values; one position's 16 heads × 64 values lie together.
        std::vector<float> cache;
        int64_t offset = 0;  // the layer's stored position counter
    };

    std::vector<LayerCache> layers;  // layer 0 first
    int64_t cacheSeqLen = 0;
};

// The one form in which a Pocket TTS voice travels. A shipped voice has a snapshot and no
// prompt; a cloned voice (or one read from a voice file) has prompt frames and no snapshot.
// When both are present the snapshot wins.
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;  // conditioning frames, 1024 values each, frame after frame
    int64_t promptLength = 0;        // frames in audioPrompt
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;

    PocketTtsVoiceData() = default;
    PocketTtsVoiceData(std::vector<float> audioPrompt, int64_t promptLength,
                       std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot)
        : audioPrompt(std::move(audioPrompt)), promptLength(promptLength), cacheSnapshot(std::move(cacheSnapshot)) {}
};

}  // namespace sonalith
