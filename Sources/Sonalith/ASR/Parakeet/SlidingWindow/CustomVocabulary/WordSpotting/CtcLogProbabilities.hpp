#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonalith {

namespace ml {
class MultiArray;
}

using LogProbMatrix = std::vector<std::vector<float>>;  // frames x vocabulary entries, natural log

// The log-probabilities of one computation over audio.
struct CtcLogProbResult {
    LogProbMatrix logProbs;
    double frameDuration = 0.0;  // seconds per frame
    int64_t totalFrames = 0;
    int64_t audioSamplesUsed = 0;  // real samples behind the frames (zero fill excluded)
};

// The row and matrix transforms between a CTC head's output and the keyword spotter's matrix.
// Pure functions.
namespace CtcLogProbabilities {

// (x - max) - ln(sum(exp(x - max))) after dividing by `temperature` when it is not exactly 1.
std::vector<float> logSoftmax(std::span<const float> row, float temperature);

// The rows of a CTC head output: [1, T, V] (entry [0, t, v]) or [1, V, 1, T] (entry [0, v, 0, t]),
// any element type and strides; each row log-softmaxed, then `blankBias` subtracted from the
// blank's entry when the bias is not 0 and the blank lies in the row. Empty for no frame or no
// entry. Throws ASRError::processingFailed "Unexpected CTC output rank: [d0, d1, ...]" for
// another number of dimensions.
LogProbMatrix makeLogProbs(const ml::MultiArray& output, float temperature, float blankBias, int64_t blankId);

// Keeps the frames that cover `audioSampleCount` real samples of a `maxModelSamples` window:
// ceil(n / (maxModelSamples / F)) of F frames, at least one; all of them for a full window.
LogProbMatrix trimLogProbs(LogProbMatrix logProbs, int64_t audioSampleCount, int64_t maxModelSamples);

// ln((e^a + e^b) / 2): the mean of two probabilities, in log space.
float averagedLogProb(float a, float b);

// Joins chunk results whose neighbours overlap by `overlapFrames` frames: the overlapping frames
// are averaged in probability space (to the shorter of the two rows), the rest appended.
// Chunks without frames are passed over.
LogProbMatrix joinChunks(const std::vector<LogProbMatrix>& chunks, int64_t overlapFrames);

}  // namespace CtcLogProbabilities

}  // namespace sonalith
