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
using testsupport::ModelBundleBuilder;
using Blob = ModelBundleBuilder::BlobStorage;

namespace {

constexpr int64_t kFrames = 188;
constexpr int64_t kEncoderWidth = 1024;
constexpr int64_t kWidth = 640;
constexpr int64_t kTokens = 8193;
constexpr int64_t kDurations = 5;
constexpr int kTokenEvery = 3;

std::vector<float> randomValues(int64_t count, float scale, std::mt19937& random) {
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(static_cast<size_t>(count));
    for (float& value : values) {
        value = distribution(random);
    }
    return values;
}

std::shared_ptr<ml::Model> decoderModel(const std::filesystem::path& directory, std::mt19937& random) {
    ModelBundleBuilder b;
    const float scale = 1.0f / std::sqrt(static_cast<float>(kWidth));
    const auto w = [&](int64_t rows) { return randomValues(rows * kWidth, scale, random); };
    b.input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "fp32", {2, 1, kWidth})
        .input("c_in", "fp32", {2, 1, kWidth})
        .constFloats("embedding", "fp32", {kTokens, kWidth}, randomValues(kTokens * kWidth, 1.0f, random), Blob::weightFile)
        .op("gather", {{"x", "embedding"}, {"indices", "targets"}, {"axis", b.intScalar(0)}},
            {{"x0", "fp32", {1, 1, kWidth}}});
    for (int layer = 0; layer < 2; ++layer) {
        const std::string l = std::to_string(layer);
        const std::string input = layer == 0 ? "x0" : "y0";
        b.constFloats("w_ih" + l, "fp32", {4 * kWidth, kWidth}, w(4 * kWidth), Blob::weightFile)
            .constFloats("w_hh" + l, "fp32", {4 * kWidth, kWidth}, w(4 * kWidth), Blob::weightFile)
            .constFloats("bias" + l, "fp32", {4 * kWidth}, randomValues(4 * kWidth, 0.1f, random), Blob::weightFile)
            .op("slice_by_size", {{"x", "h_in"}, {"begin", b.ints({layer, 0, 0})}, {"size", b.ints({1, 1, kWidth})}},
                {{"h3_" + l, "fp32", {1, 1, kWidth}}})
            .op("slice_by_size", {{"x", "c_in"}, {"begin", b.ints({layer, 0, 0})}, {"size", b.ints({1, 1, kWidth})}},
                {{"c3_" + l, "fp32", {1, 1, kWidth}}})
            .op("reshape", {{"x", "h3_" + l}, {"shape", b.ints({1, kWidth})}}, {{"h0_" + l, "fp32", {1, kWidth}}})
            .op("reshape", {{"x", "c3_" + l}, {"shape", b.ints({1, kWidth})}}, {{"c0_" + l, "fp32", {1, kWidth}}})
            .op("lstm",
                {{"x", input}, {"initial_h", "h0_" + l}, {"initial_c", "c0_" + l}, {"weight_ih", "w_ih" + l},
                 {"weight_hh", "w_hh" + l}, {"bias", "bias" + l}, {"direction", b.string("forward")},
                 {"output_sequence", b.boolScalar(true)}},
                {{"y" + l, "fp32", {1, 1, kWidth}}, {"h" + l, "fp32", {1, kWidth}}, {"c" + l, "fp32", {1, kWidth}}});
    }
    b.op("transpose", {{"x", "y1"}, {"perm", b.ints({0, 2, 1})}}, {{"decoder", "fp32", {1, kWidth, 1}}})
        .op("stack", {{"values", "(h0, h1)"}, {"axis", b.intScalar(0)}}, {{"h_out", "fp32", {2, 1, kWidth}}})
        .op("stack", {{"values", "(c0, c1)"}, {"axis", b.intScalar(0)}}, {{"c_out", "fp32", {2, 1, kWidth}}})
        .output("decoder")
        .output("h_out")
        .output("c_out");
    return ml::Model::load(b.write(directory / "Decoder.mlmodelc"));
}

// Hidden unit 0 of the joint is relu(encoder value 0) and drives the blank logit, so the encoder
// frames choose between blank and token; duration bin 1 always wins.
std::shared_ptr<ml::Model> jointModel(const std::filesystem::path& directory, std::mt19937& random) {
    ModelBundleBuilder b;
    auto encoderWeight = randomValues(kWidth * kEncoderWidth, 1.0f / 32.0f, random);
    auto decoderWeight = randomValues(kWidth * kWidth, 1.0f / std::sqrt(640.0f), random);
    auto outputWeight = randomValues((kTokens + kDurations) * kWidth, 1.0f / std::sqrt(640.0f), random);
    std::fill_n(encoderWeight.begin(), kEncoderWidth, 0.0f);
    encoderWeight[0] = 1.0f;
    std::fill_n(decoderWeight.begin(), kWidth, 0.0f);
    outputWeight[static_cast<size_t>((kTokens - 1) * kWidth)] = 1000.0f;
    std::vector<float> outputBias(kTokens + kDurations, 0.0f);
    outputBias[kTokens + 1] = 100.0f;
    b.input("encoder_step", "fp32", {1, kEncoderWidth, 1})
        .input("decoder_step", "fp32", {1, kWidth, 1})
        .constFloats("w_enc", "fp32", {kWidth, kEncoderWidth}, encoderWeight, Blob::weightFile)
        .constFloats("w_dec", "fp32", {kWidth, kWidth}, decoderWeight, Blob::weightFile)
        .constFloats("w_out", "fp32", {kTokens + kDurations, kWidth}, outputWeight, Blob::weightFile)
        .constFloats("b_out", "fp32", {kTokens + kDurations}, outputBias, Blob::weightFile)
        .op("reshape", {{"x", "encoder_step"}, {"shape", b.ints({1, kEncoderWidth})}}, {{"enc", "fp32", {1, kEncoderWidth}}})
        .op("reshape", {{"x", "decoder_step"}, {"shape", b.ints({1, kWidth})}}, {{"dec", "fp32", {1, kWidth}}})
        .op("linear", {{"x", "enc"}, {"weight", "w_enc"}}, {{"enc_p", "fp32", {1, kWidth}}})
        .op("linear", {{"x", "dec"}, {"weight", "w_dec"}}, {{"dec_p", "fp32", {1, kWidth}}})
        .op("add", {{"x", "enc_p"}, {"y", "dec_p"}}, {{"joined", "fp32", {1, kWidth}}})
        .op("relu", {{"x", "joined"}}, {{"hidden", "fp32", {1, kWidth}}})
        .op("linear", {{"x", "hidden"}, {"weight", "w_out"}, {"bias", "b_out"}},
            {{"logits", "fp32", {1, kTokens + kDurations}}})
        .op("slice_by_size", {{"x", "logits"}, {"begin", b.ints({0, 0})}, {"size", b.ints({1, kTokens})}},
            {{"token_logits", "fp32", {1, kTokens}}})
        .op("slice_by_size", {{"x", "logits"}, {"begin", b.ints({0, kTokens})}, {"size", b.ints({1, kDurations})}},
            {{"duration_logits", "fp32", {1, kDurations}}})
        .op("softmax", {{"x", "token_logits"}, {"axis", b.intScalar(-1)}}, {{"probs", "fp32", {1, kTokens}}})
        .op("reduce_argmax", {{"x", "token_logits"}, {"axis", b.intScalar(-1)}, {"keep_dims", b.boolScalar(true)}},
            {{"token", "int32", {1, 1}}})
        .op("reduce_max", {{"x", "probs"}, {"axes", b.ints({-1})}, {"keep_dims", b.boolScalar(true)}},
            {{"prob", "fp32", {1, 1}}})
        .op("reduce_argmax", {{"x", "duration_logits"}, {"axis", b.intScalar(-1)}, {"keep_dims", b.boolScalar(true)}},
            {{"bin", "int32", {1, 1}}})
        .op("reshape", {{"x", "token"}, {"shape", b.ints({1, 1, 1})}}, {{"token_id", "int32", {1, 1, 1}}})
        .op("reshape", {{"x", "prob"}, {"shape", b.ints({1, 1, 1})}}, {{"token_prob", "fp32", {1, 1, 1}}})
        .op("reshape", {{"x", "bin"}, {"shape", b.ints({1, 1, 1})}}, {{"duration", "int32", {1, 1, 1}}})
        .output("token_id")
        .output("token_prob")
        .output("duration");
    return ml::Model::load(b.write(directory / "JointDecision.mlmodelc"));
}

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
    std::shared_ptr<ml::Model> decoder = decoderModel(directory.path(), random);
    std::shared_ptr<ml::Model> joint = jointModel(directory.path(), random);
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
