/*
 * Turns a whole recording, or features already computed, into model chunks. The audio constructor
 * delegates to the features constructor with nothing, then fills in the centre-padded log-mel
 * features of the audio. next() moves startFeat forward one core at a time, copying each slice
 * with its context, and stops once a core would lack its full right context.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <utility>

namespace sonalith {

// Contexts and core come in model frames and are kept in mel frames, multiplied by the subsampling
// factor.
SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::vector<float> features,
                                                 int frames)
    : lc(config.chunkLeftContext * SortformerConfig::subsamplingFactor),
      rc(config.chunkRightContext * SortformerConfig::subsamplingFactor),
      chunkLen(config.chunkLen * SortformerConfig::subsamplingFactor),
      featSeq(std::move(features)),
      featLength(frames),
      featSeqLength(frames) {
    // Counts the chunks next() yields: e.g. 200 frames, a core of 48 and right context 56 give
    // (200 - 56) / 48 = 3, since a fourth core at 144 would need frames up to 248.
    numChunks = std::max(0, (featLength - rc) / chunkLen);
}

namespace {

std::pair<std::vector<float>, int> wholeRecordingFeatures(std::span<const float> audio) {
    AudioMelSpectrogram front;
    auto result = front.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    // No frames gives no features, so the loader yields no chunks.
    if (result.melLength == 0) return {{}, 0};
    return {std::move(result.mel), static_cast<int>(result.numFrames)};
}

}  // namespace

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : SortformerFeatureLoader(config, {}, 0) {
    auto [features, frames] = wholeRecordingFeatures(audio);
    featSeq = std::move(features);
    featLength = frames;
    featSeqLength = frames;
    numChunks = std::max(0, (featLength - rc) / chunkLen);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat || endFeat + rc > featLength) return std::nullopt;
    const int leftOffset = std::min(startFeat, lc);
    const int first = startFeat - leftOffset;
    const int last = endFeat + rc;
    Chunk chunk;
    chunk.chunkFeatures.assign(featSeq.begin() + static_cast<std::ptrdiff_t>(first) * melFeatures,
                               featSeq.begin() + static_cast<std::ptrdiff_t>(last) * melFeatures);
    // Valid frames from the slice's first frame to the end of the features, capped at the slice
    // length; when featLength equals featSeqLength this is the whole slice.
    chunk.chunkLength = std::clamp(featSeqLength - startFeat + leftOffset, 0, last - first);
    chunk.leftOffset = leftOffset;
    chunk.rightOffset = rc;
    startFeat = endFeat;
    return chunk;
}

}  // namespace sonalith
