// Chunk geometry and chunk-start planning of the chunk processor.
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sonalith {
namespace {

// Every boundary and length below is floored to a whole number of these samples, so chunk starts
// stay frame-aligned.
constexpr int64_t kFrame = ChunkProcessor::samplesPerFrame;
constexpr int kWindowMarginSamples = 160;
// The least overlap a silence-aligned start must keep with the previous chunk; it caps how far
// forward a start may move.
constexpr int64_t kLeastOverlapSamples = 7680;
// The wide search looks 50 frames either side of the target and needs a candidate at no more than
// 5% of the median energy. The narrow fallback search looks 6 frames either side and accepts up to
// 35%.
constexpr int64_t kWideSearchFrames = 50;
constexpr float kWideSearchRatio = 0.05f;
constexpr int64_t kNarrowSearchFrames = 6;
constexpr float kNarrowSearchRatio = 0.35f;
constexpr int64_t kEnergyHalfWindowSamples = 1280;
// Both the regular boundary and the moved chunk's far end must exceed this fraction of the wide
// search's median before a warm-up move is undone.
constexpr float kWarmupGuardRatio = 0.8f;
constexpr int64_t kWarmupTestWindowSamples = 320;
// A start counts as quiet when each 320-sample window in the 3200 samples after it has an RMS
// below this.
constexpr float kQuietRms = 0.003f;
constexpr int64_t kQuietSpanSamples = 3200;

// Integer division truncates toward zero, so a non-negative count is rounded down to a frame
// boundary.
int64_t floorToFrame(int64_t samples) {
    return samples / kFrame * kFrame;
}

// The quietest counted candidate of one search and the energies it saw.
struct SearchOutcome {
    int64_t best = 0;
    float bestEnergy = std::numeric_limits<float>::max();
    std::vector<float> energies;

    // For an even count this returns the upper middle element: {0.1, 0.4, 0.9, 1.2} gives 0.9.
    // Callers must make sure energies is not empty.
    float median() const {
        std::vector<float> sorted = energies;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    // Whether the best candidate is at most `ratio` times the median (at most 0 for a median
    // that is not above 0).
    bool isQuietEnough(float ratio) const {
        // No counted candidate means the search found nothing, so the caller falls back.
        if (energies.empty()) {
            return false;
        }
        const float middle = median();
        // With energies {0.1, 0.4, 0.9} the median is 0.4, and a ratio of 0.05 accepts a best
        // energy up to 0.02.
        return middle > 0 ? bestEnergy <= ratio * middle : bestEnergy <= 0;
    }
};

}  // namespace

// A negative totalSamples is clamped to 0, which gives an empty or single-start plan and no jobs.
// Invalid overlap, context or warm-up values throw std::invalid_argument.
ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, int64_t totalSamples,
                               double overlapSeconds, int melContextSamples, int noMelWarmupPrefixFrames)
    : sampleSource(std::move(sampleSource)), totalSamples(std::max<int64_t>(totalSamples, 0)),
      overlapSeconds(overlapSeconds), melContextSamples(melContextSamples),
      noMelWarmupPrefixFrames(noMelWarmupPrefixFrames) {
    if (!std::isfinite(overlapSeconds) || overlapSeconds < 0) {
        throw std::invalid_argument("overlapSeconds must be finite and not negative (got " +
                                    std::to_string(overlapSeconds) + ")");
    }
    if (melContextSamples < 0) {
        throw std::invalid_argument("melContextSamples must not be negative (got " +
                                    std::to_string(melContextSamples) + ")");
    }
    if (noMelWarmupPrefixFrames < 0) {
        throw std::invalid_argument("noMelWarmupPrefixFrames must not be negative (got " +
                                    std::to_string(noMelWarmupPrefixFrames) + ")");
    }
}

// Converts seconds to samples at 16000 per second, caps the overlap at half the chunk and floors
// it to a frame. For example, 2.0 s on a 40000-sample chunk gives min(20000, 32000) = 20000 before
// flooring.
int ChunkProcessor::overlapSamples(int chunkSamples) const {
    const int64_t requested = static_cast<int64_t>(overlapSeconds * 16000.0);
    return static_cast<int>(floorToFrame(std::min<int64_t>(chunkSamples / 2, requested)));
}

// Sizes the chunk so that mel context, the chunk and a 160-sample margin fit in maxModelSamples,
// keeping each length at least one frame. The stride is the chunk minus its overlap, and a warm-up
// prefix is planned only for v3 models run without mel context.
ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
    ChunkLayout layout;
    layout.melContextSamples = melChunkContext ? melContextSamples : 0;
    layout.chunkSamples = static_cast<int>(
        floorToFrame(std::max<int64_t>(maxModelSamples - layout.melContextSamples - kWindowMarginSamples, kFrame)));
    layout.strideSamples = static_cast<int>(
        floorToFrame(std::max<int64_t>(layout.chunkSamples - overlapSamples(layout.chunkSamples), kFrame)));
    const bool isV3WithoutContext = !melChunkContext && modelVersion == AsrModelVersion::v3;
    layout.warmupPrefixSamples = isV3WithoutContext ? noMelWarmupPrefixFrames * static_cast<int>(kFrame) : 0;
    return layout;
}

// Produces the fixed-stride plan 0, stride, 2·stride and so on below totalSamples, none with
// warm-up; empty audio gives an empty plan. Taking the max with 1 keeps the loop finite for a
// non-positive stride.
std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(int strideSamples) const {
    std::vector<ChunkStartDecision> plan;
    const int64_t stride = std::max(strideSamples, 1);
    for (int64_t start = 0; start < totalSamples; start += stride) {
        plan.push_back({start, false});
    }
    return plan;
}

// Returns count zero-initialised samples filled from the source. A zero or negative count yields
// an empty vector without touching the source.
std::vector<float> ChunkProcessor::readSamples(int64_t from, int64_t count) const {
    std::vector<float> samples(static_cast<size_t>(std::max<int64_t>(count, 0)), 0.0f);
    if (!samples.empty()) {
        sampleSource->copySamples(samples.data(), from, count);
    }
    return samples;
}

// Computes the mean squared amplitude over the window around center, clipped to the audio. For
// example, center 500 with half window 1280 averages samples 0 to 1779. An empty clipped window
// scores 0.
float ChunkProcessor::boundaryEnergyScore(int64_t center, int64_t halfWindowSamples) const {
    const int64_t from = std::max<int64_t>(center - halfWindowSamples, 0);
    const int64_t to = std::min(center + halfWindowSamples, totalSamples);
    if (to <= from) {
        return 0;
    }
    const std::vector<float> samples = readSamples(from, to - from);
    float sum = 0;
    for (float sample : samples) {
        sum += sample * sample;
    }
    return sum / static_cast<float>(samples.size());
}

// Returns false only when the 3200 samples after start all exist and every 320-sample window has
// an RMS under kQuietRms. Reaching the end of the audio first, or meeting any louder window, asks
// for the warm-up prefix.
bool ChunkProcessor::shouldUseWarmupPrefix(int64_t start) const {
    for (int64_t offset = 0; offset < kQuietSpanSamples;) {
        const int64_t position = start + offset;
        if (position >= totalSamples) {
            return true;
        }
        const int64_t count = std::min(kWarmupTestWindowSamples, totalSamples - position);
        const std::vector<float> window = readSamples(position, count);
        float sum = 0;
        for (float sample : window) {
            sum += sample * sample;
        }
        const float rms = std::sqrt(sum / static_cast<float>(count));
        // The negated comparison makes a NaN RMS count as loud as well.
        if (!(rms < kQuietRms)) {
            return true;
        }
        offset += count;
    }
    return false;
}

// Plans one start per stride multiple and moves each toward a nearby quiet frame boundary. The
// first start is always 0 without warm-up.
std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(
    int chunkSamples, int strideSamples, bool canUseWarmupPrefix) const {
    std::vector<ChunkStartDecision> plan{{0, false}};
    const int64_t stride = std::max(strideSamples, 1);
    // Audio that fits within one stride needs only the chunk at 0.
    if (totalSamples <= stride) {
        return plan;
    }
    const int64_t lastFrame = (totalSamples - 1) / kFrame;
    int64_t previous = 0;
    // Targets stay on the fixed stride grid whatever start was chosen, so the plan holds one entry
    // per grid point after 0.
    for (int64_t target = stride; target < totalSamples; target += stride) {
        // maxStart keeps at least kLeastOverlapSamples of overlap with the previous chunk, and
        // minStart keeps starts increasing. For example, previous 0, chunk 40000 and a
        // frame-aligned target of 30000 give maxStart 32320 and fallback 30000; a target of 35000
        // would be clamped to 32320.
        const int64_t maxStart = previous + chunkSamples - kLeastOverlapSamples;
        const int64_t minStart = previous + kFrame;
        const int64_t targetFrame = target / kFrame;
        const int64_t fallback = std::min(maxStart, std::max(minStart, targetFrame * kFrame));

        // Scores frame-aligned candidates within reachFrames of the target, skipping frame 0,
        // frames past the audio and candidates outside (previous, maxStart]. Because the
        // comparison is strict, ties keep the earlier frame. With no counted candidate, best stays
        // at fallback.
        auto search = [&](int64_t reachFrames) {
            SearchOutcome outcome{fallback};
            const int64_t first = std::max<int64_t>(targetFrame - reachFrames, 1);
            const int64_t last = std::min(targetFrame + reachFrames, lastFrame);
            for (int64_t frame = first; frame <= last; ++frame) {
                const int64_t candidate = frame * kFrame;
                if (candidate <= previous || candidate > maxStart) {
                    continue;
                }
                const float energy = boundaryEnergyScore(candidate, kEnergyHalfWindowSamples);
                outcome.energies.push_back(energy);
                if (energy < outcome.bestEnergy) {
                    outcome.best = candidate;
                    outcome.bestEnergy = energy;
                }
            }
            return outcome;
        };

        int64_t start = fallback;
        bool useWarmup = false;
        const SearchOutcome wide = search(kWideSearchFrames);
        // Only a wide-search winner may take a warm-up prefix. Calling wide.median below is valid
        // because isQuietEnough returns true only when energies is not empty.
        if (wide.isQuietEnough(kWideSearchRatio)) {
            start = wide.best;
            useWarmup = canUseWarmupPrefix && shouldUseWarmupPrefix(start);
            const float median = wide.median();
            // probe is the farthest start this chunk allows for the next chunk, which is the next
            // iteration's maxStart if this start is kept.
            const int64_t probe = start + chunkSamples - kLeastOverlapSamples;
            if (median > 0 && useWarmup && start < fallback && probe < totalSamples) {
                // Moving the start back for a warm-up only pays when the regular boundary and the
                // far end of the moved chunk are not both loud.
                const float guard = kWarmupGuardRatio * median;
                if (boundaryEnergyScore(fallback, kEnergyHalfWindowSamples) > guard &&
                    boundaryEnergyScore(probe, kEnergyHalfWindowSamples) > guard) {
                    start = fallback;
                    useWarmup = false;
                }
            }
        } else {
            // The narrow search is the fallback path and never sets a warm-up prefix.
            const SearchOutcome narrow = search(kNarrowSearchFrames);
            start = narrow.isQuietEnough(kNarrowSearchRatio) ? narrow.best : fallback;
        }
        // Keeps starts strictly increasing. The min can yield totalSamples, which chunkJobs treats
        // as the end of the audio.
        if (start <= previous) {
            start = std::min(previous + stride, totalSamples);
        }
        plan.push_back({start, useWarmup});
        previous = start;
    }
    return plan;
}

// Turns the plan into jobs, one per decision, until a job reaches the end of the audio. If the
// plan runs out first, further starts follow at the layout stride from the last job, without
// warm-up.
std::vector<ChunkProcessor::ChunkJob> ChunkProcessor::chunkJobs(const ChunkLayout& layout,
                                                                const std::vector<ChunkStartDecision>& plan) const {
    std::vector<ChunkJob> jobs;
    ChunkStartDecision decision = plan.empty() ? ChunkStartDecision{} : plan.front();
    for (int index = 0; decision.start < totalSamples; ++index) {
        // The first job never gets a warm-up prefix, and the prefix is capped at start so that
        // reading back for it never goes before sample 0.
        const int64_t prefix = index > 0 && decision.useWarmupPrefix
                                   ? std::min<int64_t>(decision.start, layout.warmupPrefixSamples)
                                   : 0;
        // Shrinking the core by the prefix keeps prefix plus core at chunkSamples.
        const int64_t core = std::max<int64_t>(layout.chunkSamples - prefix, kFrame);
        const int64_t plannedEnd = decision.start + core;
        ChunkJob job;
        job.index = index;
        job.start = decision.start;
        job.end = std::min(plannedEnd, totalSamples);
        // Stops before emitting a job that would cover no samples.
        if (job.start >= job.end) {
            break;
        }
        // Mel context is read only when no warm-up prefix is, and never for the first job.
        // readStart then backs up by whichever of the two is larger.
        job.contextSamples = index > 0 && prefix < 1 ? layout.melContextSamples : 0;
        job.readStart = job.start - std::max<int64_t>(job.contextSamples, prefix);
        job.isLastChunk = plannedEnd >= totalSamples;
        if (prefix >= 1) {
            // Set to the start's frame index only for jobs that carry a prefix.
            job.emitTokensAfterGlobalFrame = static_cast<int>(job.start / kFrame);
        }
        if (!job.isLastChunk) {
            // Progress is reported only for jobs that are not last, as the fraction of audio
            // covered, clamped to [0, 1].
            const double fraction = static_cast<double>(job.end) / static_cast<double>(totalSamples);
            job.progressAfterSubmit = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
        }
        jobs.push_back(job);
        if (job.isLastChunk) {
            break;
        }
        const size_t nextIndex = static_cast<size_t>(index) + 1;
        decision = nextIndex < plan.size() ? plan[nextIndex]
                                           : ChunkStartDecision{job.start + layout.strideSamples, false};
    }
    return jobs;
}

}  // namespace sonalith
