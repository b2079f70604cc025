// Offline diarization mathematics on a synthetic one-hour recording (1,800 windows × 3 slots,
// 256-value embeddings from 8 speakers, 128-value projections): the linkage cut, VBx, centroids
// and assignment, and reconstruction, each on one core; and the linkage routine against a
// plain reference that rescans a full distance matrix for every merge (1,000 rows), checked
// to make the same merges.
//
// Each stage runs on one thread, so besides wall seconds the counters give the thread's CPU
// seconds ("...Cpu"): on a shared, busy machine those are what an idle core would take, while
// wall seconds also hold the time the thread waited for a core.
#include "FastClusterWrapper/FastClusterWrapper.hpp"
#include "Platform/DSP/MatrixMultiply.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonalith/Diarizer/Offline/Core/SpeakerCentroids.hpp"
#include "Sonalith/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <utility>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace sonalith {
namespace {

using Matrix = std::vector<std::vector<double>>;

// The 1,800 windows start every 2 s and each lasts 10 s (589 frames of 10/589 s), so together they
// cover 0 to 3,608 s.
constexpr int kWindows = 1800;
constexpr int kSlots = 3;
// Each slot's speaker is drawn from these 8 centres; with the slot offset of 3 below, the three
// slots of one window always get three different speakers.
constexpr int kSpeakers = 8;
constexpr int kFramesPerWindow = 589;

// Holds one row per (window, slot) in window-major order, so row w * 3 + s of embeddings and rho
// matches timed[w * 3 + s]; that gives 5,400 rows.
struct Recording {
    Matrix embeddings;      // 256 values
    Matrix rho;             // 128 values
    std::vector<TimedEmbedding> timed;
    SegmentationOutput segmentation;
};

// Takes kSpeakers * dimension standard-normal draws from the shared generator, so the order of the
// calls fixes every later value.
Matrix speakerCentres(int dimension, std::mt19937& random) {
    std::normal_distribution<double> value(0.0, 1.0);
    Matrix centres(kSpeakers, std::vector<double>(static_cast<size_t>(dimension)));
    for (auto& centre : centres) {
        for (double& x : centre) x = value(random);
    }
    return centres;
}

const Recording& recording() {
    // The static is built once, on the first call, and the fixed seed gives the same recording on
    // every run.
    static const Recording data = [] {
        std::mt19937 random(42);
        // Per-value noise of deviation 0.6 around centres of deviation 1 keeps each speaker's rows
        // clustered but not identical.
        std::normal_distribution<double> noise(0.0, 0.6);
        // The two declarators are evaluated left to right, so the 256-value centres take the first
        // draws.
        const Matrix centres256 = speakerCentres(256, random), centres128 = speakerCentres(128, random);
        Recording r;
        r.segmentation.numChunks = kWindows;
        r.segmentation.numFrames = kFramesPerWindow;
        // 589 frames of 10/589 s make a 10 s window; with 2 s offsets, neighbouring windows
        // overlap by 8 s.
        r.segmentation.frameDuration = 10.0 / kFramesPerWindow;
        for (int w = 0; w < kWindows; ++w) {
            r.segmentation.chunkOffsets.push_back(2.0 * w);
            std::vector<std::vector<float>> frames(kFramesPerWindow, std::vector<float>(kSlots, 0.0f));
            for (int s = 0; s < kSlots; ++s) {
                // A slot keeps its speaker for 5 windows (10 s); for example, w = 12 gives w / 5 =
                // 2, so slots 0, 1 and 2 get speakers 2, 5 and 0.
                const int speaker = (w / 5 + s * 3) % kSpeakers;
                std::vector<double> e(256), p(128);
                for (size_t k = 0; k < 256; ++k) e[k] = centres256[speaker][k] + noise(random);
                for (size_t k = 0; k < 128; ++k) p[k] = centres128[speaker][k] + noise(random);
                TimedEmbedding t;
                t.chunkIndex = w;
                t.speakerIndex = s;
                t.embedding256.assign(e.begin(), e.end());
                t.rho128 = p;
                r.embeddings.push_back(e);
                r.rho.push_back(p);
                r.timed.push_back(std::move(t));
                // Slot s is active on frames [150 s, 150 s + 250), so slot 0 covers 0–249, slot 1
                // covers 150–399 and slot 2 covers 300–549, and neighbouring slots overlap by 100
                // frames.
                for (int f = s * 150; f < s * 150 + 250 && f < kFramesPerWindow; ++f) frames[f][s] = 1.0f;
            }
            r.segmentation.speakerWeights.push_back(std::move(frames));
        }
        return r;
    }();
    return data;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns the CPU time of the calling thread only, as seconds plus nanoseconds, so time spent
// waiting for a core is left out.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Wall and thread CPU seconds of one stage.
struct StageClock {
    // Both clocks start at construction, so the first lap measures from there.
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = threadCpuSeconds();

    // Returns the (wall, CPU) seconds since the last lap or since construction and restarts both
    // clocks, so consecutive laps split the run into stages that follow each other.
    std::pair<double, double> lap() {
        const std::pair<double, double> elapsed{seconds(wall), threadCpuSeconds() - cpu};
        wall = std::chrono::steady_clock::now();
        cpu = threadCpuSeconds();
        return elapsed;
    }
};

void BM_OfflineClusteringHour(benchmark::State& state) {
    // Keeps the matrix products on the calling thread, so the thread's CPU clock covers all of
    // each stage's work.
    dsp::setMatrixThreadCount(1);
    // Called before the loop, so building the synthetic recording falls outside every lap.
    const Recording& r = recording();
    const OfflineDiarizerConfig config;
    // These pairs keep the values of the last iteration; with Iterations(1) that is the only one.
    std::pair<double, double> ahc, vbx, centroid, reconstruction;  // wall, CPU
    size_t segments = 0;
    int64_t clusters = 0;
    for (auto _ : state) {
        StageClock clock;
        // Gives one label per embedding row, cut at the configured threshold.
        const std::vector<int64_t> labels = AHCClustering().cluster(r.embeddings, config.clustering.threshold);
        ahc = clock.lap();
        // Refines the labels on the 128-value projections and passes a vector of 128 ones, one per
        // projection value.
        const VBxOutput refined = VBxClustering(config, std::vector<double>(128, 1.0)).refine(r.rho, labels);
        vbx = clock.lap();
        // The centroid lap covers the centroids, the assignment of every row to a centroid and the
        // per-chunk grid, which is sized by the centroid count.
        const Matrix centroids = computeCentroids(r.embeddings, refined, labels);
        const std::vector<int64_t> assignments = assignEmbeddings(r.embeddings, centroids);
        const auto grid = buildChunkAssignments(r.segmentation, r.timed, assignments, static_cast<int64_t>(centroids.size()));
        centroid = clock.lap();
        // Only the number of segments is kept for the counters.
        segments = OfflineReconstruction(config).buildSegments(r.segmentation, grid, centroids).size();
        reconstruction = clock.lap();
        clusters = static_cast<int64_t>(centroids.size());
        // With UseManualTime, the reported time is the sum of the four stage wall times.
        state.SetIterationTime(ahc.first + vbx.first + centroid.first + reconstruction.first);
    }
    state.counters["ahcSeconds"] = ahc.first;
    state.counters["vbxSeconds"] = vbx.first;
    state.counters["centroidSeconds"] = centroid.first;
    state.counters["reconstructionSeconds"] = reconstruction.first;
    state.counters["ahcCpu"] = ahc.second;
    state.counters["vbxCpu"] = vbx.second;
    state.counters["centroidCpu"] = centroid.second;
    state.counters["reconstructionCpu"] = reconstruction.second;
    state.counters["totalCpu"] = ahc.second + vbx.second + centroid.second + reconstruction.second;
    state.counters["speakers"] = static_cast<double>(clusters);
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_OfflineClusteringHour)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// Centroid linkage by rescanning the full matrix of squared distances for every merge.
std::vector<double> plainCentroidLinkage(const std::vector<double>& data, size_t n, size_t dim) {
    // There are 2n − 1 slots: n leaves, then the merged clusters at ids n, n + 1 and so on, in the
    // order they are formed.
    std::vector<std::vector<double>> rows(2 * n - 1);
    std::vector<int> sizes(2 * n - 1, 1);
    // Holds the ids of the clusters that are not yet merged; a merged cluster is appended at the
    // end.
    std::vector<size_t> active(n);
    for (size_t i = 0; i < n; ++i) {
        rows[i].assign(data.begin() + static_cast<std::ptrdiff_t>(i * dim), data.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
        active[i] = i;
    }
    const auto distance = [&](size_t a, size_t b) {
        double sum = 0;
        for (size_t k = 0; k < dim; ++k) sum += (rows[a][k] - rows[b][k]) * (rows[a][k] - rows[b][k]);
        return sum;
    };
    // The matrix holds squared distances; for n = 1,000 it is 1,999² doubles, about 32 MB.
    std::vector<std::vector<double>> matrix(2 * n - 1, std::vector<double>(2 * n - 1, 0.0));
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < i; ++j) matrix[i][j] = matrix[j][i] = distance(i, j);
    }
    std::vector<double> out;
    // Each round scans every active pair, so the whole run takes about n³/6 comparisons.
    for (size_t next = n; active.size() > 1; ++next) {
        double best = std::numeric_limits<double>::infinity();
        size_t bestI = 0, bestJ = 0;
        for (size_t i = 0; i < active.size(); ++i) {
            for (size_t j = i + 1; j < active.size(); ++j) {
                // The strict comparison keeps the first pair in scan order when distances tie.
                if (matrix[active[i]][active[j]] < best) best = matrix[active[i]][active[j]], bestI = i, bestJ = j;
            }
        }
        const size_t a = active[bestI], b = active[bestJ];
        rows[next].resize(dim);
        // The new centroid is the size-weighted mean; for example, sizes 1 and 3 give (1·a + 3·b)
        // / 4.
        for (size_t k = 0; k < dim; ++k) rows[next][k] = (sizes[a] * rows[a][k] + sizes[b] * rows[b][k]) / (sizes[a] + sizes[b]);
        sizes[next] = sizes[a] + sizes[b];
        // Each merge appends 4 values: the smaller id, the larger id, the Euclidean distance (the
        // square root of the scanned value) and the new size. 999 merges give 3,996 values.
        out.insert(out.end(), {double(std::min(a, b)), double(std::max(a, b)), std::sqrt(best), double(sizes[next])});
        // bestJ is erased first because bestJ > bestI; erasing bestI first would shift bestJ's
        // position.
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(bestJ));
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(bestI));
        // Only the distances to the new cluster are computed; the distances between the other
        // active clusters do not change.
        for (size_t other : active) matrix[next][other] = matrix[other][next] = distance(next, other);
        active.push_back(next);
    }
    return out;
}

void BM_LinkageAgainstPlainReference(benchmark::State& state) {
    const size_t n = 1000, dim = 256;
    std::mt19937 random(17);
    std::normal_distribution<double> value(0.0, 1.0);
    std::vector<double> data(n * dim);
    for (double& x : data) x = value(random);
    std::pair<double, double> routine, plain;  // wall, CPU
    for (auto _ : state) {
        // The buffer holds 4 × 999 = 3,996 values, one row per merge.
        std::vector<double> out(4 * (n - 1));
        StageClock clock;
        // Any nonzero return counts as a failure and stops the benchmark.
        if (fastcluster_compute_centroid_linkage(data.data(), n, dim, out.data(), out.size()) != 0) {
            state.SkipWithError("linkage failed");
            return;
        }
        routine = clock.lap();
        const std::vector<double> reference = plainCentroidLinkage(data, n, dim);
        plain = clock.lap();
        // Ids and sizes are compared too, so the merge order must match exactly. The tolerance is
        // relative with a floor of 1; for example, a reference of 500 allows 5e-7.
        for (size_t i = 0; i < out.size(); ++i) {
            if (std::abs(out[i] - reference[i]) > 1e-9 * std::max(1.0, std::abs(reference[i]))) {
                state.SkipWithError("the merges differ from the plain reference");
                return;
            }
        }
        // Only the routine's wall time is reported as the iteration time; the reference appears
        // only in the counters.
        state.SetIterationTime(routine.first);
    }
    state.counters["routineMs"] = routine.first * 1e3;
    state.counters["plainMs"] = plain.first * 1e3;
    state.counters["routineCpuMs"] = routine.second * 1e3;
    state.counters["plainCpuMs"] = plain.second * 1e3;
    // These are ratios of the reference's seconds to the routine's seconds, on the wall clock and
    // on the thread's CPU clock.
    state.counters["speedUp"] = plain.first / routine.first;
    state.counters["cpuSpeedUp"] = plain.second / routine.second;
}
BENCHMARK(BM_LinkageAgainstPlainReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
