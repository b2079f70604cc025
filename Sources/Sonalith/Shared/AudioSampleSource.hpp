#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace sonalith {

// Random access to a mono Float32 signal by sample index, so long recordings need not sit in
// memory as one array. Implementations are immutable: several threads may copy from one
// source at the same time.
//
// Every copy is checked here, whatever the implementation: a source is where a recording comes
// into the engine, and a NaN or infinite sample would otherwise reach a model unnoticed.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    virtual int64_t sampleCount() const = 0;

    // Copies min(sampleCount − offset, count) samples from sample `offset` on into
    // `destination`; a negative offset counts as 0, and nothing is copied for count ≤ 0 or an
    // offset at or past the end. The rest of the destination is left untouched: clear it first
    // if zeros past the end matter. Throws `AudioSourceError::invalidAudio` when a copied sample
    // is NaN or infinite, naming the first by its index in the source ("sample 12 is not a
    // finite number"), and the implementation's own errors.
    void copySamples(float* destination, int64_t offset, int64_t count) const;

private:
    // Does the copy `copySamples` describes, and nothing else.
    virtual void readSamples(float* destination, int64_t offset, int64_t count) const = 0;
};

// A sample source over an array in memory.
class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}

    int64_t sampleCount() const override { return static_cast<int64_t>(samples.size()); }

    std::vector<float> samples;

private:
    void readSamples(float* destination, int64_t offset, int64_t count) const override;
};

// A sample source over samples the caller keeps alive (and unchanged) for as long as the source
// is read: a long recording transcribed in one call is read in place instead of copied.
class BorrowedAudioSampleSource final : public AudioSampleSource {
public:
    explicit BorrowedAudioSampleSource(std::span<const float> samples) : samples_(samples) {}

    int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }

private:
    void readSamples(float* destination, int64_t offset, int64_t count) const override;

    std::span<const float> samples_;
};

namespace detail {
// The part of [offset, offset + count) that lies inside [0, sampleCount), as a start and a
// length (0 when none).
struct SampleSpan {
    int64_t start = 0;
    int64_t length = 0;
};
SampleSpan clampSampleSpan(int64_t sampleCount, int64_t offset, int64_t count);
}  // namespace detail

}  // namespace sonalith
