// Greedy TDT decoding of one 15 s window (188 encoder frames) with decoder and joint bundles of
// the real sizes: a two-layer LSTM of 640 and a joint over 8,193 tokens plus 5 durations, random
// weights. The joint is steered so that every third frame emits a token (63 tokens, a fast
// speaker's rate) and every decision advances one frame, which fixes the number of model calls:
// 188 joint steps and 1 + 63 decoder steps.
//
//   BM_TdtWindow: milliseconds per window, beside the same model calls made directly in this
//     run (the baseline, "modelCallsMs"); "outsideModelShare" is the part of the window spent
//     outside them, the cost of the decoding loop itself ("outsideModelShareCpu" the same from
//     processor time, which other load on the machine disturbs less; run with
//     OPENBLAS_NUM_THREADS=1 for the steadiest figure).
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "RealSizeTdtModels.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <random>

#include <time.h>

using namespace sonalith;
using ml::MultiArray;
using ml::MultiArrayDataType;
using namespace sonalith::benchsupport;

namespace {

constexpr int64_t kFrames = 188;
constexpr int kTokenEvery = 3;

MultiArray encoderWindow(std::mt19937& random) {
    MultiArray window(std::vector<int64_t>{1, kEncoderWidth, kFrames}, MultiArrayDataType::Float32);
    std::normal_distribution<float> values(0.0f, 1.0f);
    float* data = window.data<float>();
    for (int64_t h = 0; h < kEncoderWidth; ++h) {
        for (int64_t t = 0; t < kFrames; ++t) {
            data[h * kFrames + t] = h == 0 ? (t % kTokenEvery == 0 ? -1.0f : 1.0f) : values(random);
        }
    }
    return window;
}

struct Fixture {
    testsupport::TemporaryDirectory directory;
    std::mt19937 random{17};
    std::shared_ptr<ml::Model> decoder = realSizeDecoder(directory.path() / "Decoder.mlmodelc", random);
    std::shared_ptr<ml::Model> joint = realSizeJoint(directory.path() / "JointDecision.mlmodelc", random);
    MultiArray window = encoderWindow(random);
};

struct Seconds {
    double wall = 1e9;
    double cpu = 1e9;  // the whole process's processor time: steadier than wall time on a busy machine
};

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

Seconds secondsOf(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    body();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            processCpuSeconds() - cpuStart};
}

void keepFastest(Seconds& best, const Seconds& sample) {
    best.wall = std::min(best.wall, sample.wall);
    best.cpu = std::min(best.cpu, sample.cpu);
}

// The window's model calls made directly, in the loop's order (one joint prediction per frame,
// one decoder prediction for the priming and after every token frame), with the same padded
// arrays and output backings: the baseline the loop is measured against.
class ModelCallReplay {
public:
    explicit ModelCallReplay(Fixture& fixture)
        : f_(fixture),
          state_(2),
          targets_(std::vector<int64_t>{1, 1}, MultiArrayDataType::Int32),
          targetLength_(std::vector<int64_t>{1}, MultiArrayDataType::Int32),
          encoderStep_(ANEMemoryUtils::createAlignedArray({1, kEncoderWidth, 1}, MultiArrayDataType::Float32, true)),
          decoderStep_(ANEMemoryUtils::createAlignedArray({1, kWidth, 1}, MultiArrayDataType::Float32, true)),
          decoderInputs_({{"targets", targets_}, {"target_length", targetLength_}, {"h_in", state_.hiddenState},
                          {"c_in", state_.cellState}}),
          jointInputs_(encoderStep_, decoderStep_) {
        decoderOptions_.outputBackings = {{"h_out", state_.hiddenState}, {"c_out", state_.cellState}};
        jointOptions_.outputBackings = {
            {"token_id", MultiArray(std::vector<int64_t>{1, 1, 1}, MultiArrayDataType::Int32)},
            {"token_prob", MultiArray(std::vector<int64_t>{1, 1, 1}, MultiArrayDataType::Float32)},
            {"duration", MultiArray(std::vector<int64_t>{1, 1, 1}, MultiArrayDataType::Int32)}};
    }

    void run() {
        f_.decoder->prediction(decoderInputs_, decoderOptions_);
        for (int64_t t = 0; t < kFrames; ++t) {
            f_.joint->prediction(jointInputs_, jointOptions_);
            if (t % kTokenEvery == 0) {
                f_.decoder->prediction(decoderInputs_, decoderOptions_);
            }
        }
    }

private:
    Fixture& f_;
    TdtDecoderState state_;
    MultiArray targets_;
    MultiArray targetLength_;
    MultiArray encoderStep_;
    MultiArray decoderStep_;
    ml::DictionaryFeatureProvider decoderInputs_;
    ReusableJointInputProvider jointInputs_;
    ml::PredictionOptions decoderOptions_;
    ml::PredictionOptions jointOptions_;
};

// Each iteration decodes the window and replays its model calls; the fastest of each is kept,
// which is the figure least disturbed by other work on the machine.
void BM_TdtWindow(benchmark::State& bench) {
    Fixture f;
    ModelCallReplay replay(f);
    const ASRConfig config;
    size_t tokens = 0;
    Seconds bestWindow;
    Seconds bestReplay;
    for (auto _ : bench) {
        const Seconds window = secondsOf([&] {
            TdtDecoderState state(2);
            TdtDecoderV3 decoder(config);
            TdtHypothesis hypothesis = decoder.decodeWithTimings(f.window, kFrames, kFrames, *f.decoder, *f.joint, state);
            tokens = hypothesis.ySequence.size();
            benchmark::DoNotOptimize(hypothesis);
        });
        bench.SetIterationTime(window.wall);
        keepFastest(bestWindow, window);
        keepFastest(bestReplay, secondsOf([&] { replay.run(); }));
    }
    bench.counters["tokens"] = static_cast<double>(tokens);
    bench.counters["bestWindowMs"] = bestWindow.wall * 1e3;
    bench.counters["modelCallsMs"] = bestReplay.wall * 1e3;
    bench.counters["outsideModelShare"] = (bestWindow.wall - bestReplay.wall) / bestWindow.wall;
    bench.counters["outsideModelShareCpu"] = (bestWindow.cpu - bestReplay.cpu) / bestWindow.cpu;
    bench.counters["audioSecondsPerSecond"] = 15.0 / bestWindow.wall;
}

BENCHMARK(BM_TdtWindow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
