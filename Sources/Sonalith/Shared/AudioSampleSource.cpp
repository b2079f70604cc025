/*
 * Clamps requested sample ranges to a source and checks the copied samples for NaN or infinity.
 * copySamples lets the implementation's readSamples do the copy and recomputes the same clamped
 * span. It then scans only that many destination values and reports the first bad one by its index
 * in the source.
 */
#include "Sonalith/Shared/AudioSampleSource.hpp"

#include <algorithm>
#include <optional>

#include "Sonalith/Shared/AudioSourceError.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

namespace sonalith {

namespace detail {

// Ten samples with offset 8 and count 5 give start 8 and length 2. Offset −3 with count 5 gives
// start 0 and length 5, since a negative offset does not shorten the count.
SampleSpan clampSampleSpan(int64_t sampleCount, int64_t offset, int64_t count) {
    if (count <= 0 || sampleCount <= 0) {
        return {};
    }
    const int64_t start = std::max<int64_t>(0, offset);
    if (start >= sampleCount) {
        return {};
    }
    return {start, std::min(sampleCount - start, count)};
}

}  // namespace detail

namespace {

void copyClamped(std::span<const float> samples, float* destination, int64_t offset, int64_t count) {
    const detail::SampleSpan span = detail::clampSampleSpan(static_cast<int64_t>(samples.size()), offset, count);
    std::copy_n(samples.begin() + span.start, span.length, destination);
}

}  // namespace

void AudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    readSamples(destination, offset, count);
    // Same clamping as the copy, so the check covers exactly the copied prefix of destination.
    // Adding span.start turns a destination index into a source index.
    const detail::SampleSpan copied = detail::clampSampleSpan(sampleCount(), offset, count);
    const std::span<const float> samples(destination, static_cast<size_t>(copied.length));
    if (const std::optional<size_t> bad = firstNonFiniteSample(samples)) {
        throw AudioSourceError::invalidAudio(nonFiniteSampleSentence(static_cast<size_t>(copied.start) + *bad));
    }
}

void ArrayAudioSampleSource::readSamples(float* destination, int64_t offset, int64_t count) const {
    copyClamped(samples, destination, offset, count);
}

void BorrowedAudioSampleSource::readSamples(float* destination, int64_t offset, int64_t count) const {
    copyClamped(samples_, destination, offset, count);
}

}  // namespace sonalith
