// Speaker-cache compression of the streaming Sortformer state: per-speaker log-probability
// scores, a recency bonus and two boosts of each speaker's best frames, then the cache's
// capacity worth of the highest (speaker, frame) pairs plus reserved silence frames.
#include "Sonalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonalith {

namespace {

constexpr int kSpeakers = SortformerConfig::numSpeakers;
constexpr int kDims = SortformerConfig::preEncoderDims;
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float kStrongBoost = 1.3862944f;  // 2 ln 2
constexpr float kWeakBoost = 0.6931472f;    // ln 2

// Index of a (frame, speaker) value in the frame-major arrays, with 4 values per frame.
std::size_t at(int frame, int speaker) {
    return static_cast<std::size_t>(frame) * kSpeakers + static_cast<std::size_t>(speaker);
}

struct Ranked {
    float score;
    int index;
};

// Highest first; among equal scores the earlier index. NaN ranks as minus infinity so the order
// stays strict.
void rankDescending(std::vector<Ranked>& ranked) {
    for (auto& entry : ranked) {
        if (std::isnan(entry.score)) entry.score = kNegativeInfinity;
    }
    // The sort is stable, so among equal scores the earlier index stays first.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
}

}  // namespace

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, int frameCount) const {
    const float theta = config_.predScoreThreshold;
    constexpr float ln2 = 0.6931472f;
    std::vector<float> scores(at(frameCount, 0));
    for (int f = 0; f < frameCount; ++f) {
        float c[kSpeakers];
        float cSum = 0;
        for (int s = 0; s < kSpeakers; ++s) {
            // `c[s]` is log(1 - p), with p clamped to [0, 1 - theta] so the log stays finite.
            const float p = preds[at(f, s)];
            c[s] = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - theta));
            cSum += c[s];
        }
        for (int s = 0; s < kSpeakers; ++s) {
            // Clamping from below at theta keeps log finite for p = 0; clamping from above at the
            // largest float keeps an infinite p finite.
            const float a = std::log(std::min(std::max(preds[at(f, s)], theta), std::numeric_limits<float>::max()));
            // Because `c[s]` cancels itself, this equals log p + ln 2 plus the `c` of the other
            // speakers. For example, p = 0.9 with the other speakers at 0 gives −0.105 + 0.693 ≈
            // 0.588, when theta ≤ 0.9.
            scores[at(f, s)] = a - c[s] + ln2 + cSum;
        }
    }
    return scores;
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores, int frameCount,
                                              int minPosScores) const {
    int positive[kSpeakers] = {};
    for (int f = 0; f < frameCount; ++f) {
        for (int s = 0; s < kSpeakers; ++s) {
            // This counts, per speaker, the frames that are both speaking (p > 0.5) and positively
            // scored.
            if (preds[at(f, s)] > 0.5f && scores[at(f, s)] > 0) positive[s] += 1;
        }
    }
    for (int f = 0; f < frameCount; ++f) {
        for (int s = 0; s < kSpeakers; ++s) {
            float& score = scores[at(f, s)];
            // Written as a negated test, so a NaN prediction is also disabled.
            if (!(preds[at(f, s)] > 0.5f)) {
                score = kNegativeInfinity;
            } else if (score <= 0 && positive[s] >= minPosScores) {
                score = kNegativeInfinity;
            }
        }
    }
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, int frameCount, int k,
                                             float scaleFactor) const {
    std::vector<Ranked> ranked;
    for (int s = 0; s < kSpeakers; ++s) {
        ranked.clear();
        for (int f = 0; f < frameCount; ++f) {
            // Disabled frames are left out, so a boost never touches them.
            if (scores[at(f, s)] != kNegativeInfinity) ranked.push_back({scores[at(f, s)], f});
        }
        rankDescending(ranked);
        // A negative `k` boosts nothing.
        const auto kept = std::min(ranked.size(), static_cast<std::size_t>(std::max(k, 0)));
        for (std::size_t i = 0; i < kept; ++i) scores[at(ranked[i].index, s)] += scaleFactor;
    }
}

SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(std::span<const float> scores, int frameCount,
                                                                    int k) const {
    // Scores must cover `frameCount` frames of 4 speakers each; otherwise the state is reported
    // invalid.
    if (scores.size() < at(frameCount, 0)) {
        throw SortformerError::invalidState("compression scores cover fewer than " + std::to_string(frameCount) +
                                            " frames");
    }
    if (k < 1) return {};
    std::vector<Ranked> ranked;
    ranked.reserve(at(frameCount, 0));
    for (int s = 0; s < kSpeakers; ++s) {
        // The flat index is speaker-major (s × frameCount + f), so taking it modulo `frameCount`
        // below recovers the frame.
        for (int f = 0; f < frameCount; ++f) ranked.push_back({scores[at(f, s)], s * frameCount + f});
    }
    rankDescending(ranked);
    // Slots start as the `maxIndex` sentinel and disabled=false; a slot whose pair has a score of
    // minus infinity keeps the sentinel.
    TopK result{std::vector<int>(static_cast<std::size_t>(k), SortformerConfig::maxIndex),
                std::vector<bool>(static_cast<std::size_t>(k), false)};
    const std::size_t kept = std::min(ranked.size(), static_cast<std::size_t>(k));
    for (std::size_t l = 0; l < kept; ++l) {
        if (ranked[l].score != kNegativeInfinity) result.indices[l] = ranked[l].index;
    }
    // After sorting, the kept pairs run in speaker order, then frame order.
    std::sort(result.indices.begin(), result.indices.end());
    for (std::size_t l = 0; l < result.indices.size(); ++l) {
        int& index = result.indices[l];
        const bool unfilled = index == SortformerConfig::maxIndex;
        if (!unfilled) index %= frameCount;
        // Unfilled slots, and frames in the last `spkcacheSilFramesPerSpk` frames (the silence
        // frames appended by `compressSpkcache`), are disabled and point at frame 0.
        if (unfilled || index >= frameCount - config_.spkcacheSilFramesPerSpk) {
            result.isDisabled[l] = true;
            index = 0;
        }
    }
    return result;
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const int length = state.spkcacheLength;
    const int capacity = config_.spkcacheLen;
    const int silence = config_.spkcacheSilFramesPerSpk;
    // This is the number of non-silence frames per speaker. For example, a capacity of 188 with 3
    // silence frames gives 188 / 4 − 3 = 44.
    const auto budget = static_cast<float>(capacity / kSpeakers - silence);
    const auto strong = static_cast<int>(config_.strongBoostRate * budget);
    const auto weak = static_cast<int>(config_.weakBoostRate * budget);
    const auto minPositive = static_cast<int>(config_.minPosScoresRate * budget);

    const std::vector<float>& preds = *state.spkcachePreds;
    std::vector<float> scores = getLogPredScores(preds, length);
    disableLowScores(preds, scores, length, minPositive);
    // Frames at or beyond the capacity are the ones added since the last compression, and they get
    // the recency bonus.
    for (int f = capacity; f < length; ++f) {
        for (int s = 0; s < kSpeakers; ++s) scores[at(f, s)] += config_.scoresBoostLatest;
    }
    if (length >= 1) {
        // The weak boost is applied after the strong one, and both can land on the same frame.
        if (strong >= 1) boostTopKScores(scores, length, std::min(length, strong), kStrongBoost);
        if (weak >= 1) boostTopKScores(scores, length, std::min(length, weak), kWeakBoost);
    }
    // This appends `silence` frames for every speaker at plus infinity. They outrank every real
    // frame, so each speaker reserves that many slots, and those slots become disabled below.
    scores.insert(scores.end(), at(silence, 0), std::numeric_limits<float>::infinity());
    // The `capacity` best (speaker, frame) pairs are taken over the real and appended frames
    // together.
    const TopK top = getTopKIndices(scores, length + silence, capacity);

    std::vector<float> cache(static_cast<std::size_t>(capacity) * kDims, 0.0f);
    std::vector<float> cachePreds(at(capacity, 0), 0.0f);
    for (int j = 0; j < capacity; ++j) {
        float* slot = cache.data() + static_cast<std::size_t>(j) * kDims;
        if (top.isDisabled[static_cast<std::size_t>(j)]) {
            // A disabled slot gets the mean silence embedding (at most `kDims` values) and keeps
            // zero predictions.
            std::copy_n(state.meanSilenceEmbedding.begin(),
                        std::min<std::size_t>(kDims, state.meanSilenceEmbedding.size()), slot);
            continue;
        }
        const int frame = top.indices[static_cast<std::size_t>(j)];
        // A kept slot copies the embedding and the 4 predictions of its frame.
        std::copy_n(state.spkcache.begin() + static_cast<std::ptrdiff_t>(frame) * kDims, kDims, slot);
        std::copy_n(preds.begin() + static_cast<std::ptrdiff_t>(at(frame, 0)), kSpeakers,
                    cachePreds.begin() + static_cast<std::ptrdiff_t>(at(j, 0)));
    }
    state.spkcache.assign(cache.begin(), cache.end());
    state.spkcachePreds = std::move(cachePreds);
    // After compression the cache is exactly `capacity` frames long.
    state.spkcacheLength = capacity;
}

}  // namespace sonalith
