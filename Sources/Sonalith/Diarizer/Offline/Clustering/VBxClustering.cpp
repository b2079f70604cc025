// Variational Bayes clustering of x-vector sequences (the published VBx recipe) without
// transitions between frames.
#include "Sonalith/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include "Platform/DSP/DoubleMatrixProducts.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

namespace sonalith {
namespace {

// The natural log of 2π, used to build each frame's Gaussian normalising term: D × log(2π) in
// frameConstant.
constexpr double kLogTwoPi = 1.8378770664093453;
// refine passes this as initSmoothing. A one-hot warm-start row [1, 0] becomes softmax([7, 0]),
// which is about [0.99909, 0.00091], so no speaker starts with exactly zero responsibility.
constexpr double kInitSmoothing = 7.0;
constexpr int64_t kInt32Limit = std::numeric_limits<int32_t>::max();

// The three counts are later narrowed to int and passed to the matrix products. A negative value,
// or one above INT32_MAX, throws before any narrowing happens.
void requireCount(int64_t count, const char* message) {
    if (count < 0 || count > kInt32Limit) throw ASRError::processingFailed(message);
}

// Each row: optionally the softmax of smoothing x row, then divided by its sum; a row whose sum
// is not a positive finite number becomes uniform.
void prepareResponsibilities(std::vector<double>& gamma, int64_t frames, int64_t speakers, double smoothing) {
    // Rows are frames and columns are speakers, stored row-major. Both arguments have already been
    // checked to fit int.
    const auto s = static_cast<size_t>(speakers);
    for (size_t t = 0; t < static_cast<size_t>(frames); ++t) {
        double* row = gamma.data() + t * s;
        if (smoothing >= 0) {
            // The row's largest scaled value is subtracted before exp, so the top term is exp(0) =
            // 1 and large inputs cannot overflow. An all-zero row comes out uniform.
            double maximum = smoothing * row[0];
            for (size_t k = 1; k < s; ++k) maximum = std::max(maximum, smoothing * row[k]);
            for (size_t k = 0; k < s; ++k) row[k] = std::exp(smoothing * row[k] - maximum);
        }
        double sum = 0.0;
        for (size_t k = 0; k < s; ++k) sum += row[k];
        // A zero, NaN or infinite sum cannot be divided by, so such a row falls back to 1/speakers
        // in every column.
        const bool usable = sum > 0 && std::isfinite(sum);
        for (size_t k = 0; k < s; ++k) row[k] = usable ? row[k] / sum : 1.0 / static_cast<double>(speakers);
    }
}

// One frame's new responsibilities from its log-likelihoods; returns the frame's log evidence.
double updateFrame(const double* logLikelihood, const std::vector<double>& logPi, double* gammaRow) {
    // Log-sum-exp over logLikelihood + logPi. With scores [-1, -1 + ln 3], the maximum is -1 + ln
    // 3 and the exponentials are [1/3, 1]. That gives gamma [0.25, 0.75] and evidence equal to the
    // maximum plus ln(4/3).
    const size_t s = logPi.size();
    double maximum = logLikelihood[0] + logPi[0];
    for (size_t k = 1; k < s; ++k) maximum = std::max(maximum, logLikelihood[k] + logPi[k]);
    double sum = 0.0;
    for (size_t k = 0; k < s; ++k) {
        gammaRow[k] = std::exp(logLikelihood[k] + logPi[k] - maximum);
        sum += gammaRow[k];
    }
    // A NaN in the scores makes the sum fail this test. The row then becomes uniform, and only the
    // maximum is counted as the frame's evidence.
    if (!(sum > 0 && std::isfinite(sum))) {
        std::fill_n(gammaRow, s, 1.0 / static_cast<double>(s));
        return maximum;
    }
    const double scale = 1.0 / sum;
    for (size_t k = 0; k < s; ++k) gammaRow[k] *= scale;
    return maximum + std::log(sum);
}

// Labels come out in ascending order because std::map is sorted. For example, {0:3, 2:1} gives
// "[0: 3, 2: 1]".
std::string histogramText(const std::map<int64_t, int64_t>& counts) {
    std::string text = "[";
    for (const auto& [label, count] : counts) {
        if (text.size() > 1) text += ", ";
        text += std::to_string(label) + ": " + std::to_string(count);
    }
    return text + "]";
}

// The per-iteration working set, allocated once before the loop.
struct VBxBuffers {
    // alpha and gammaRho are sized from invL.size(). This works only because invL is declared, and
    // so initialised, before them; reordering the member list would break it.
    VBxBuffers(int64_t frames, int64_t dimension, int64_t speakers)
        : counts(static_cast<size_t>(speakers)), invL(static_cast<size_t>(speakers * dimension)),
          alpha(invL.size()), gammaRho(invL.size()), q(static_cast<size_t>(speakers)),
          logLikelihood(static_cast<size_t>(frames * speakers)), logPi(static_cast<size_t>(speakers)),
          ones(static_cast<size_t>(frames), 1.0) {}

    // ones holds T entries of 1.0, so a transposed product of gamma with ones gives per-speaker
    // sums over frames. counts and logPi hold S values; invL, alpha and gammaRho hold S×D;
    // logLikelihood holds T×S.
    std::vector<double> counts, invL, alpha, gammaRho, q, logLikelihood, logPi, ones;
};

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger)
    : config_(std::move(config)), psi_(std::move(psi)), logger_(std::move(logger)) {}

VBxClustering::RunResult VBxClustering::runVBx(const std::vector<double>& features, int64_t frameCount,
                                               int64_t dimension, const std::vector<double>& phi,
                                               std::vector<double> initialGamma, int64_t speakerCount,
                                               int64_t maxIterations, double epsilon, double Fa, double Fb,
                                               double initSmoothing) {
    // The checks run in the order frames, speakers, dimension, so the first count out of range
    // decides the message.
    requireCount(frameCount, "VBx frame count exceeds supported range");
    requireCount(speakerCount, "VBx speaker count exceeds supported range");
    requireCount(dimension, "VBx feature dimension exceeds supported range");
    const int T = static_cast<int>(frameCount), S = static_cast<int>(speakerCount), D = static_cast<int>(dimension);
    const auto dimensionSize = static_cast<size_t>(D);

    // The mixture weights pi start uniform at 1/S. gamma takes over the caller's initial rows.
    RunResult result{std::move(initialGamma), std::vector<double>(static_cast<size_t>(S), 1.0 / S), {}};
    // Short arguments are completed rather than read past: missing responsibilities end up
    // uniform, missing features and phi entries neutral.
    result.gamma.resize(static_cast<size_t>(T) * static_cast<size_t>(S), 0.0);
    // When there are no frames or no speakers, gamma is empty. The result is returned without
    // smoothing or iterating.
    if (T == 0 || S == 0) return result;
    // Smoothing happens before the iteration check, so maxIterations <= 0 still returns normalised
    // responsibilities with an empty elbos.
    prepareResponsibilities(result.gamma, T, S, initSmoothing);
    if (maxIterations <= 0) return result;

    std::vector<double> phiFloor(dimensionSize), rho(features.size()), frameConstant(static_cast<size_t>(T));
    for (size_t k = 0; k < dimensionSize; ++k) {
        // Missing phi entries act as 1. Each value is floored at 1e-12, so sqrt and the products
        // below see positive numbers.
        const double value = k < phi.size() ? phi[k] : 1.0;
        phiFloor[k] = value <= 1e-12 ? 1e-12 : value;
    }
    // Sizing rho to exactly T×D drops surplus feature values; the loop below writes every slot,
    // using 0 for absent features.
    rho.resize(static_cast<size_t>(T) * dimensionSize);
    for (size_t t = 0; t < static_cast<size_t>(T); ++t) {
        double squares = 0.0;
        for (size_t k = 0; k < dimensionSize; ++k) {
            const size_t at = t * dimensionSize + k;
            const double x = at < features.size() ? features[at] : 0.0;
            rho[at] = x * std::sqrt(phiFloor[k]);
            squares += x * x;
        }
        // The standard-Gaussian log density of the unscaled frame x, not of rho. For D = 2 and x =
        // (1, 1) it is -0.5 × (3.6758 + 2) ≈ -2.8379.
        frameConstant[t] = -0.5 * (D * kLogTwoPi + squares);
    }

    VBxBuffers b(T, D, S);
    // Fa/Fb scales each speaker's data term against the prior. Its positivity is checked only by
    // the configuration's validate().
    const double ratio = Fa / Fb;
    result.elbos.reserve(static_cast<size_t>(std::max<int64_t>(maxIterations, 1)));
    double previous = 0.0;
    for (int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        // counts[s] becomes the total responsibility of speaker s over all frames, from gammaᵀ ·
        // ones.
        dsp::multiplyVectorDouble(result.gamma, true, b.ones, b.counts, T, S);
        // gammaRho (S×D) is the responsibility-weighted sum of scaled frames for each speaker.
        dsp::multiplyDouble(result.gamma, true, rho, false, b.gammaRho, S, D, T);
        double sumLogInvL = 0.0, sumInvL = 0.0, sumAlphaSquared = 0.0;
        for (size_t s = 0; s < static_cast<size_t>(S); ++s) {
            b.q[s] = 0.0;
            for (size_t k = 0; k < dimensionSize; ++k) {
                const size_t at = s * dimensionSize + k;
                // This is the posterior precision of speaker s in dimension k, and invL is its
                // inverse. With ratio 0.5, count 4 and phi 2, the denominator is 5 and invL is
                // 0.2.
                const double denominator = 1.0 + ratio * b.counts[s] * phiFloor[k];
                b.invL[at] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
                b.alpha[at] = ratio * b.invL[at] * b.gammaRho[at];
                // q[s] is the expected squared norm of the speaker's mean, weighted by phi. It is
                // subtracted from every frame's score for that speaker.
                b.q[s] += (b.invL[at] + b.alpha[at] * b.alpha[at]) * phiFloor[k];
                // These three sums feed only the KL part of the ELBO.
                sumLogInvL += std::log(b.invL[at]);
                sumInvL += b.invL[at];
                sumAlphaSquared += b.alpha[at] * b.alpha[at];
            }
            // A weight that has reached 0 would give log 0 = -inf. The 1e-8 floor caps the penalty
            // at about -18.42.
            b.logPi[s] = std::log(std::max(result.pi[s], 1e-8));
        }
        // logLikelihood (T×S) starts as rho · alphaᵀ. The loop below then completes each entry in
        // place.
        dsp::multiplyDouble(rho, false, b.alpha, true, b.logLikelihood, T, S, D);
        double evidence = 0.0;
        for (size_t t = 0; t < static_cast<size_t>(T); ++t) {
            double* row = b.logLikelihood.data() + t * static_cast<size_t>(S);
            // Fa scales the whole per-frame score, including the frame constant. Each row is then
            // turned into responsibilities by updateFrame.
            for (size_t s = 0; s < static_cast<size_t>(S); ++s) row[s] = Fa * (row[s] - 0.5 * b.q[s] + frameConstant[t]);
            evidence += updateFrame(row, b.logPi, result.gamma.data() + t * static_cast<size_t>(S));
        }
        // pi is recomputed from the new responsibilities. It uses the old pi only through logPi
        // above.
        dsp::multiplyVectorDouble(result.gamma, true, b.ones, result.pi, T, S);
        double total = 0.0;
        for (double weight : result.pi) total += weight;
        // A zero or non-finite total resets every weight to 1/S.
        for (double& weight : result.pi) weight = total > 0 && std::isfinite(total) ? weight / total : 1.0 / S;

        // The evidence plus Fb/2 × Σ(log invL − invL − alpha² + 1) over all S×D entries. The S×D
        // term supplies the +1 for each entry.
        const double elbo = evidence + Fb / 2 * (sumLogInvL - sumInvL - sumAlphaSquared + static_cast<double>(S) * D);
        result.elbos.push_back(elbo);
        // The first iteration has no previous value to compare with, so it never stops here. elbos
        // gets one entry per iteration actually run, including the one that stops.
        if (iteration > 0 && std::fabs(elbo - previous) < epsilon) break;
        previous = elbo;
    }
    return result;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<int64_t>& initialClusters) const {
    // With no frames, the output is default: no gamma, no hard labels and numClusters 0.
    if (rhoFeatures.empty()) return {};
    // The dimension is taken from the first row. Later rows are zero-padded or truncated to it
    // when copied below.
    const size_t dimension = rhoFeatures.front().size();
    if (dimension == 0) {
        logger_.error("VBx received empty feature vectors");
        return {};
    }
    std::vector<double> phi = psi_;
    // A psi of the wrong length is replaced by all ones, making phi the identity.
    if (phi.size() != dimension) {
        logger_.warning("PLDA psi dimension (" + std::to_string(psi_.size()) + ") mismatches rho dimension (" +
                        std::to_string(dimension) + "); falling back to identity");
        phi.assign(dimension, 1.0);
    }
    std::map<int64_t, int64_t> histogram;
    for (int64_t label : initialClusters) ++histogram[label];
    // The speaker count is the number of distinct warm-start labels, not the largest label plus
    // one. Labels {0, 5} give 2 speakers, and label 5 is then clamped to column 1.
    const auto speakers = std::max<int64_t>(1, static_cast<int64_t>(histogram.size()));
    logger_.debug("VBx warm start clusters: " + std::to_string(speakers) + " histogram: " + histogramText(histogram));

    const size_t frames = rhoFeatures.size();
    std::vector<double> features(frames * dimension, 0.0);
    for (size_t t = 0; t < frames; ++t) {
        std::copy_n(rhoFeatures[t].begin(), std::min(dimension, rhoFeatures[t].size()), features.begin() + t * dimension);
    }
    const auto s = static_cast<size_t>(speakers);
    // Without labels, every row starts uniform. Otherwise rows start at zero and get a one-hot 1.
    // Frames past the label list stay all zero and become uniform after smoothing.
    std::vector<double> initialGamma(frames * s, initialClusters.empty() ? 1.0 / speakers : 0.0);
    for (size_t t = 0; t < std::min(frames, initialClusters.size()); ++t) {
        initialGamma[t * s + static_cast<size_t>(std::clamp<int64_t>(initialClusters[t], 0, speakers - 1))] = 1.0;
    }

    RunResult run;
    try {
        run = runVBx(features, static_cast<int64_t>(frames), static_cast<int64_t>(dimension), phi, initialGamma,
                     speakers, config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                     config_.clustering.warmStartFa, config_.clustering.warmStartFb, kInitSmoothing);
    } catch (const std::exception& failure) {
        logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + failure.what());
        // If runVBx throws, the unsmoothed warm-start rows, uniform weights and an empty elbos
        // stand in for the run.
        run = {initialGamma, std::vector<double>(s, 1.0 / speakers), {}};
    }

    VBxOutput output;
    output.hardClusters.emplace_back();
    for (size_t t = 0; t < frames; ++t) {
        const auto begin = run.gamma.begin() + static_cast<std::ptrdiff_t>(t * s);
        output.gamma.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(s));
        // The hard label is the first column holding the row's maximum, so ties go to the lower
        // speaker index. A single speaker is always 0.
        output.hardClusters.front().push_back(s < 2 ? 0 : std::max_element(begin, begin + static_cast<std::ptrdiff_t>(s)) - begin);
    }
    if (run.pi.empty()) {
        logger_.debug("VBx mixture weights unavailable");
    } else {
        logger_.debug("VBx mixture weights – min: " + decimalText(*std::min_element(run.pi.begin(), run.pi.end())) +
                      ", max: " + decimalText(*std::max_element(run.pi.begin(), run.pi.end())) +
                      ", count: " + std::to_string(speakers));
    }
    output.pi = std::move(run.pi);
    // VBx never changes the number of columns, so this is the warm-start count even if some
    // speaker ends up with no frames.
    output.numClusters = speakers;
    output.elbos = std::move(run.elbos);
    return output;
}

// VBx always runs first. If its count lies outside the bounds, K-means re-clusters to the nearest
// bound: count 5 with bounds [2, 3] gives target 3.
VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
    VBxOutput output = refine(rhoFeatures, initialClusters);
    const int64_t count = output.numClusters;
    if (!constraints || (count >= constraints->minSpeakers && count <= constraints->maxSpeakers)) return output;
    // count is below minSpeakers in this branch or above maxSpeakers, so exactly one bound is
    // chosen.
    const int64_t target = count < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    logger_.info("Speaker count " + std::to_string(count) + " outside bounds [" +
                 std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                 "]; re-clustering to " + std::to_string(target));
    // K-means works on the training embeddings passed in, not on the rho features VBx used.
    KMeansClustering::Result kmeans = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, target, 100, 10, 0);
    // Only the labels, centroids and count are replaced. gamma, pi and elbos remain VBx's results
    // for the original count.
    output.hardClusters = {std::move(kmeans.clusters)};
    output.centroids = std::move(kmeans.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    output.originalClusterCount = count;
    return output;
}

}  // namespace sonalith
