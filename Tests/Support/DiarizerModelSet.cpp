/*
 * Builds the diarizer's segmentation and embedding bundles as small graphs of slice and arithmetic
 * ops with ModelBundleBuilder, plus an echoing probe bundle and the audio that drives them.
 * Segmentation strides through even samples, one per frame, and scores each level against seven
 * class centres. Embedding strides through odd samples, turns each voice code into a one-hot row
 * over 256 components, and sums those rows weighted by the mask. diarizerAudio writes levels on
 * even indices and voices on odd ones, so one clip feeds both bundles.
 */
#include "Support/DiarizerModelSet.hpp"

#include <algorithm>

#include "Support/ModelBundleBuilder.hpp"

namespace sonalith::testsupport {
namespace {

constexpr int32_t kClasses = 7;
constexpr int32_t kEmbedding = 256;
// 270 / 2 = 135 is odd and 270 is even, so every sample 270 × f + 135 is odd and holds a voice
// code.
constexpr int32_t kVoiceOffset = static_cast<int32_t>(kDiarizerFrameSamples / 2);  // odd: the voice samples

// Exclusive end of a stride-270 slice, one past the last sample read: 589 frames at offset 0 give
// 588 × 270 + 1 = 158761, so the slice yields exactly 589 values.
int32_t lastReadSample(std::int64_t frames, int32_t offset) {
    return static_cast<int32_t>((frames - 1) * kDiarizerFrameSamples) + offset + 1;
}

// An arithmetic run: steps(7, 0, 0.1) gives the centres 0, 0.1 … 0.6, and steps(256, 1, 1) gives
// the components 1 to 256.
std::vector<float> steps(int32_t count, float first, float step) {
    std::vector<float> values(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = first + step * static_cast<float>(i);
    return values;
}

}  // namespace

std::filesystem::path writeDiarizerSegmentationBundle(const std::filesystem::path& folder,
                                                      const DiarizerBundleOptions& options) {
    const auto frames = static_cast<int32_t>(options.frames);
    ModelBundleBuilder b;
    // [1, frames, 1] minus the [7] centres broadcasts to [1, frames, 7]; negating the square makes
    // class c score 0 at level c / 10 and less elsewhere, e.g. level 0.3 scores 0 for class 3 and
    // −0.01 for classes 2 and 4.
    b.input("audio", "fp32", {1, 1, kDiarizerWindowSamples})
        .constFloats("centers", "fp32", {kClasses}, steps(kClasses, 0.0F, 0.1F))
        .op("slice_by_index",
            {{"x", "audio"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1, lastReadSample(frames, 0)})},
             {"stride", b.ints({1, 1, static_cast<int32_t>(kDiarizerFrameSamples)})}},
            {{"levels", "fp32", {1, 1, frames}}})
        .op("reshape", {{"x", "levels"}, {"shape", b.ints({1, frames, 1})}}, {{"level_column", "fp32", {1, frames, 1}}})
        .op("sub", {{"x", "level_column"}, {"y", "centers"}}, {{"distance", "fp32", {1, frames, kClasses}}})
        .op("mul", {{"x", "distance"}, {"y", "distance"}}, {{"squared", "fp32", {1, frames, kClasses}}})
        .op("mul", {{"x", "squared"}, {"y", b.floatScalar(-1.0F)}}, {{options.segmentsOutput, "fp32", {1, frames, kClasses}}})
        .output(options.segmentsOutput);
    std::filesystem::create_directories(folder);
    return b.write(folder / kDiarizerSegmentationBundle);
}

std::filesystem::path writeDiarizerEmbeddingBundle(const std::filesystem::path& folder,
                                                   const DiarizerBundleOptions& options) {
    const auto frames = static_cast<int32_t>(options.frames);
    ModelBundleBuilder b;
    // Voice 0.07 × 100 rounds back to 7; relu(1 − |7 − k|) over components k = 1…256 is 1 only at
    // k = 7, index 6. Voice 0 matches no component, so its row is all zero. The matmul [3, 1,
    // frames] × [3, frames, 256] sums each row's mask-weighted one-hots.
    b.input("waveform", "fp32", {3, kDiarizerWindowSamples})
        .input("mask", "fp32", {3, frames})
        .constFloats("components", "fp32", {kEmbedding}, steps(kEmbedding, 1.0F, 1.0F))
        .op("slice_by_index",
            {{"x", "waveform"}, {"begin", b.ints({0, kVoiceOffset})}, {"end", b.ints({3, lastReadSample(frames, kVoiceOffset)})},
             {"stride", b.ints({1, static_cast<int32_t>(kDiarizerFrameSamples)})}},
            {{"voice_codes", "fp32", {3, frames}}})
        .op("mul", {{"x", "voice_codes"}, {"y", b.floatScalar(100.0F)}}, {{"voice_scaled", "fp32", {3, frames}}})
        .op("round", {{"x", "voice_scaled"}}, {{"voices", "fp32", {3, frames}}})
        .op("expand_dims", {{"x", "voices"}, {"axes", b.ints({2})}}, {{"voice_column", "fp32", {3, frames, 1}}})
        .op("sub", {{"x", "voice_column"}, {"y", "components"}}, {{"offsets", "fp32", {3, frames, kEmbedding}}})
        .op("abs", {{"x", "offsets"}}, {{"distances", "fp32", {3, frames, kEmbedding}}})
        .op("sub", {{"x", b.floatScalar(1.0F)}, {"y", "distances"}}, {{"closeness", "fp32", {3, frames, kEmbedding}}})
        .op("relu", {{"x", "closeness"}}, {{"one_hot", "fp32", {3, frames, kEmbedding}}})
        .op("expand_dims", {{"x", "mask"}, {"axes", b.ints({1})}}, {{"mask_row", "fp32", {3, 1, frames}}})
        .op("matmul", {{"x", "mask_row"}, {"y", "one_hot"}, {"transpose_x", b.boolScalar(false)}, {"transpose_y", b.boolScalar(false)}},
            {{"summed", "fp32", {3, 1, kEmbedding}}})
        .op("reshape", {{"x", "summed"}, {"shape", b.ints({3, kEmbedding})}}, {{options.embeddingOutput, "fp32", {3, kEmbedding}}})
        .output(options.embeddingOutput);
    std::filesystem::create_directories(folder);
    return b.write(folder / kDiarizerEmbeddingBundle);
}

// Both bundles share one options value, so a changed frame count or output name reaches both.
void writeDiarizerBundles(const std::filesystem::path& folder, const DiarizerBundleOptions& options) {
    writeDiarizerSegmentationBundle(folder, options);
    writeDiarizerEmbeddingBundle(folder, options);
}

std::filesystem::path writeDiarizerEmbeddingProbe(const std::filesystem::path& folder, std::int64_t waveformProbeStart,
                                                  std::int64_t frames) {
    // 256 − 100 = 156 waveform values, so the concatenation fills exactly the 256 embedding
    // components.
    constexpr int32_t waveformValues = kEmbedding - static_cast<int32_t>(kDiarizerProbeMaskValues);
    const auto maskValues = static_cast<int32_t>(kDiarizerProbeMaskValues);
    ModelBundleBuilder b;
    b.input("waveform", "fp32", {3, kDiarizerWindowSamples})
        .input("mask", "fp32", {3, frames})
        .op("slice_by_size", {{"x", "mask"}, {"begin", b.ints({0, 0})}, {"size", b.ints({3, maskValues})}},
            {{"mask_heard", "fp32", {3, maskValues}}})
        .op("slice_by_size",
            {{"x", "waveform"}, {"begin", b.ints({0, static_cast<int32_t>(waveformProbeStart)})}, {"size", b.ints({3, waveformValues})}},
            {{"waveform_heard", "fp32", {3, waveformValues}}})
        .op("concat", {{"values", "(mask_heard, waveform_heard)"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}},
            {{"embedding", "fp32", {3, kEmbedding}}})
        .output("embedding");
    std::filesystem::create_directories(folder);
    return b.write(folder / kDiarizerEmbeddingBundle);
}

// Turns are clipped to [0, samples) and applied in order, so later ones overwrite; a turn with end
// ≤ begin writes nothing. Level class / 10 lands on a segmentation centre, and parity follows the
// absolute index.
std::vector<float> diarizerAudio(std::int64_t samples, const std::vector<DiarizerTurn>& turns) {
    std::vector<float> audio(static_cast<size_t>(std::max<std::int64_t>(samples, 0)), 0.0F);
    for (const DiarizerTurn& turn : turns) {
        const float level = static_cast<float>(turn.powersetClass) / 10.0F;
        const float voice = static_cast<float>(turn.voice) / 100.0F;
        const std::int64_t end = std::min<std::int64_t>(turn.end, samples);
        for (std::int64_t i = std::max<std::int64_t>(turn.begin, 0); i < end; ++i) {
            audio[static_cast<size_t>(i)] = (i % 2 == 0) ? level : voice;
        }
    }
    return audio;
}

}  // namespace sonalith::testsupport
