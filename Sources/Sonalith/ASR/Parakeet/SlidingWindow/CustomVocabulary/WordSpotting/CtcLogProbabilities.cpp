/*
 * Turns a CTC head tensor into a frame-by-vocabulary matrix of natural-log probabilities and fits
 * it to the spotter. makeLogProbs reads each frame through ElementReader, log-softmaxes it with a
 * temperature and applies the blank bias. trimLogProbs then drops the frames that lie over zero
 * padding. joinChunks stitches the matrices of overlapping chunks, averaging the shared frames
 * with averagedLogProb. Nothing is kept between calls.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcLogProbabilities.hpp"

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace sonalith::CtcLogProbabilities {
namespace {

// ln 2 is subtracted to turn the log of a sum of two probabilities into the log of their mean.
constexpr float kLn2 = 0.6931472f;

// Reads one element whatever the element type and strides; Float32 straight from storage.
class ElementReader {
public:
    // `floats_` is set only for Float32 storage; every other element type is read through
    // MultiArray::value.
    explicit ElementReader(const ml::MultiArray& array)
        : array_(array),
          floats_(array.dataType() == ml::MultiArrayDataType::Float32 ? array.data<float>() : nullptr) {}

    float at(const std::array<int64_t, 4>& index) const {
        const size_t rank = array_.shape().size();
        if (floats_ != nullptr) {
            int64_t offset = 0;
            // The offset is built from the strides, so non-contiguous layouts read correctly;
            // index entries beyond the rank are ignored.
            for (size_t d = 0; d < rank; ++d) offset += index[d] * array_.strides()[d];
            return floats_[offset];
        }
        return static_cast<float>(array_.value(std::span<const int64_t>(index.data(), rank)));
    }

private:
    const ml::MultiArray& array_;
    const float* floats_;
};

}  // namespace

std::vector<float> logSoftmax(std::span<const float> row, float temperature) {
    std::vector<float> values(row.begin(), row.end());
    if (values.empty()) return values;
    // A temperature of exactly 1 skips the division; any other value scales every logit before
    // normalising.
    if (temperature != 1.0f) {
        for (float& value : values) value /= temperature;
    }
    // Subtracting the maximum keeps exp from overflowing. The largest entry ends at -logSum, and
    // every result is at most 0.
    const float maximum = *std::max_element(values.begin(), values.end());
    float sum = 0.0f;
    for (float value : values) sum += std::exp(value - maximum);
    const float logSum = std::log(sum);
    for (float& value : values) value = (value - maximum) - logSum;
    return values;
}

LogProbMatrix makeLogProbs(const ml::MultiArray& output, float temperature, float blankBias, int64_t blankId) {
    const std::vector<int64_t>& shape = output.shape();
    if (shape.size() != 3 && shape.size() != 4) {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + ml::shapeText(shape));
    }
    const bool framesFirst = shape.size() == 3;
    // Rank 3 is read as [1, T, V] and rank 4 as [1, V, 1, T]; the other dimensions are assumed to
    // be 1 and are always indexed at 0.
    const int64_t frames = framesFirst ? shape[1] : shape[3];
    const int64_t width = framesFirst ? shape[2] : shape[1];
    if (frames < 1 || width < 1) return {};
    const ElementReader reader(output);
    LogProbMatrix logProbs;
    logProbs.reserve(static_cast<size_t>(frames));
    std::vector<float> row(static_cast<size_t>(width));
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t v = 0; v < width; ++v) {
            row[static_cast<size_t>(v)] = reader.at(framesFirst ? std::array<int64_t, 4>{0, t, v, 0}
                                                                : std::array<int64_t, 4>{0, v, 0, t});
        }
        std::vector<float> normalised = logSoftmax(row, temperature);
        // A positive bias makes blank less likely in every frame. A blank id outside the row
        // leaves the row untouched.
        if (blankBias != 0.0f && blankId >= 0 && blankId < width) normalised[static_cast<size_t>(blankId)] -= blankBias;
        logProbs.push_back(std::move(normalised));
    }
    return logProbs;
}

LogProbMatrix trimLogProbs(LogProbMatrix logProbs, int64_t audioSampleCount, int64_t maxModelSamples) {
    const auto frames = static_cast<int64_t>(logProbs.size());
    if (frames == 0 || audioSampleCount >= maxModelSamples) return logProbs;
    // Assumes the frames span the full window. For example, 750 frames over 240000 samples give
    // 320 samples per frame, so 48000 real samples keep ceil(150) = 150 frames.
    const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
    const double validFrames = std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame);
    const auto kept = static_cast<int64_t>(std::max(1.0, std::min(static_cast<double>(frames), validFrames)));
    logProbs.resize(static_cast<size_t>(kept));
    return logProbs;
}

float averagedLogProb(float a, float b) {
    const float maximum = std::max(a, b);
    // Two -infinity inputs return -infinity instead of the NaN that -inf - (-inf) would give.
    if (maximum == -std::numeric_limits<float>::infinity()) return maximum;
    return maximum + std::log(std::exp(a - maximum) + std::exp(b - maximum)) - kLn2;
}

LogProbMatrix joinChunks(const std::vector<LogProbMatrix>& chunks, int64_t overlapFrames) {
    LogProbMatrix joined;
    for (const LogProbMatrix& chunk : chunks) {
        if (chunk.empty()) continue;
        if (joined.empty()) {
            joined = chunk;
            continue;
        }
        // The overlap is capped at the frames joined so far; `shared` is also capped at the
        // incoming chunk's length.
        const size_t overlap = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(joined.size()), overlapFrames)));
        const size_t shared = std::min(chunk.size(), overlap);
        for (size_t j = 0; j < shared; ++j) {
            std::vector<float>& kept = joined[joined.size() - shared + j];
            const std::vector<float>& incoming = chunk[j];
            const size_t width = std::min(kept.size(), incoming.size());
            // A shared row is cut to the shorter of the two widths before averaging.
            kept.resize(width);
            for (size_t v = 0; v < width; ++v) kept[v] = averagedLogProb(kept[v], incoming[v]);
        }
        // Only frames after the shared ones are appended. A chunk no longer than the overlap adds
        // nothing beyond the averaged rows.
        if (overlap < chunk.size()) joined.insert(joined.end(), chunk.begin() + static_cast<ptrdiff_t>(shared), chunk.end());
    }
    return joined;
}

}  // namespace sonalith::CtcLogProbabilities
