// Keyword spotting of 100 vocabulary terms in 60 s of audio with a CTC mel and encoder pair of
// the real sizes (random weights): 80 mel bins over 1,501 hops, an encoder of width 512 with 17
// feed-forward blocks (512 -> 2048 -> 512, about the compute of the 110M hybrid encoder) and a
// CTC head over 1,025 entries.
//
//   BM_SpotHundredTermsInOneMinute  the whole spotter call; counters: real-time factor (audio s
//                                   per wall s), the share of time spent outside the model
//                                   predictions (log-softmax, trimming, joining, search) in percent
//   BM_PredictionsOfOneMinute       the five mel and encoder passes alone

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>

namespace {

using namespace sonalith;
using testsupport::ModelBundleBuilder;
using Blob = ModelBundleBuilder::BlobStorage;

// A window is 240,000 samples, 15 s at the 16 kHz rate that kSamples uses; 1,500 whole hops of 160
// samples plus the one hop the mel model pads on make 1,501.
constexpr int64_t kWindow = 240000;
constexpr int64_t kHop = 160;
constexpr int64_t kHops = kWindow / kHop + 1;  // 1501
constexpr int64_t kMels = 80;
// The encoder stacks eight hops into each frame: 188 × 8 = 1,504 covers the 1,501 hops with three
// zero hops of padding.
constexpr int64_t kFrames = 188;
constexpr int64_t kWidth = 512;
constexpr int64_t kInner = 2048;
constexpr int64_t kBlocks = 17;
constexpr int64_t kEntries = 1025;
constexpr int64_t kSamples = 60 * 16000;

// Values are uniform in [-scale, scale]; each call moves the shared generator, so the order of
// calls fixes every weight and sample.
std::vector<float> randomValues(int64_t count, float scale, std::mt19937& random) {
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(static_cast<size_t>(count));
    for (float& value : values) value = distribution(random);
    return values;
}

// Adds a fully connected layer with weights [out, in] drawn within ±1/√in, so that outputs don't
// grow with the input width. The result is always declared [1, kFrames, out], so this helper fits
// only the encoder's frame-shaped tensors.
void addLinear(ModelBundleBuilder& b, const std::string& name, const std::string& input, int64_t in, int64_t out,
               std::mt19937& random) {
    b.constFloats(name + "_w", "fp32", {out, in}, randomValues(out * in, 1.0f / std::sqrt(float(in)), random), Blob::weightFile)
        .constFloats(name + "_b", "fp32", {out}, randomValues(out, 0.01f, random), Blob::weightFile)
        .op("linear", {{"x", input}, {"weight", name + "_w"}, {"bias", name + "_b"}}, {{name, "fp32", {1, kFrames, out}}});
}

std::shared_ptr<ml::Model> writeMel(const std::filesystem::path& folder, std::mt19937& random) {
    ModelBundleBuilder b;
    b.input("audio", "fp32", {1, kWindow})
        .input("audio_length", "int32", {1})
        .op("pad", {{"x", "audio"}, {"pad", b.ints({0, 0, 0, kHop})}, {"mode", b.string("constant")},
                    {"constant_val", b.floatScalar(0.0f)}},
            {{"padded", "fp32", {1, kHops * kHop}}})
        .op("reshape", {{"x", "padded"}, {"shape", b.ints({1, kHops, kHop})}}, {{"hops", "fp32", {1, kHops, kHop}}})
        .constFloats("filters", "fp32", {kMels, kHop}, randomValues(kMels * kHop, 0.1f, random), Blob::weightFile)
        .constFloats("filter_bias", "fp32", {kMels}, randomValues(kMels, 0.01f, random), Blob::weightFile)
        .op("linear", {{"x", "hops"}, {"weight", "filters"}, {"bias", "filter_bias"}}, {{"mel_rows", "fp32", {1, kHops, kMels}}})
        .op("transpose", {{"x", "mel_rows"}, {"perm", b.ints({0, 2, 1})}},
            {{"melspectrogram_features", "fp32", {1, kMels, kHops}}})
        .op("floor_div", {{"x", "audio_length"}, {"y", b.intScalar(kHop)}}, {{"hop_count", "int32", {1}}})
        .op("add", {{"x", "hop_count"}, {"y", b.intScalar(1)}}, {{"mel_length", "int32", {1}}})
        .output("melspectrogram_features")
        .output("mel_length");
    return ml::Model::load(b.write(folder / "MelSpectrogram.mlmodelc"));
}

// The encoder turns the mel back to hops, pads 1,501 hops to 1,504, folds each 8 hops into a
// 640-wide frame, projects it to 512, runs the residual blocks and projects to the 1,025 CTC
// entries.
std::shared_ptr<ml::Model> writeEncoder(const std::filesystem::path& folder, std::mt19937& random) {
    ModelBundleBuilder b;
    b.input("melspectrogram_features", "fp32", {1, kMels, kHops})
        .input("mel_length", "int32", {1})
        .input("input_1", "fp16", {1, 1, 1, 1})
        .op("transpose", {{"x", "melspectrogram_features"}, {"perm", b.ints({0, 2, 1})}}, {{"by_hop", "fp32", {1, kHops, kMels}}})
        .op("pad", {{"x", "by_hop"}, {"pad", b.ints({0, 0, 0, int32_t(kFrames * 8 - kHops), 0, 0})},
                    {"mode", b.string("constant")}, {"constant_val", b.floatScalar(0.0f)}},
            {{"by_hop_padded", "fp32", {1, kFrames * 8, kMels}}})
        .op("reshape", {{"x", "by_hop_padded"}, {"shape", b.ints({1, kFrames, 8 * kMels})}},
            {{"stacked", "fp32", {1, kFrames, 8 * kMels}}});
    addLinear(b, "x0", "stacked", 8 * kMels, kWidth, random);
    // Each block feeds xN through 512 → 2,048 → ReLU → 512 and adds the result back to xN to make
    // xN+1, so the chain ends at x17.
    for (int64_t block = 0; block < kBlocks; ++block) {
        const std::string n = std::to_string(block);
        const std::string input = "x" + n;
        addLinear(b, "up" + n, input, kWidth, kInner, random);
        b.op("relu", {{"x", "up" + n}}, {{"act" + n, "fp32", {1, kFrames, kInner}}});
        addLinear(b, "down" + n, "act" + n, kInner, kWidth, random);
        b.op("add", {{"x", input}, {"y", "down" + n}}, {{"x" + std::to_string(block + 1), "fp32", {1, kFrames, kWidth}}});
    }
    // The head's layer name is also the model's output name, so it must match the name passed to
    // output().
    addLinear(b, "ctc_head_raw_output", "x" + std::to_string(kBlocks), kWidth, kEntries, random);
    b.output("ctc_head_raw_output");
    return ml::Model::load(b.write(folder / "AudioEncoder.mlmodelc"));
}

struct Fixture {
    CtcModels models;
    CustomVocabularyContext vocabulary;
    std::vector<float> audio;

    Fixture() {
        std::mt19937 random(11);
        testsupport::TemporaryDirectory directory;  // the models are read whole at load
        models.melSpectrogram = writeMel(directory.path(), random);
        models.encoder = writeEncoder(directory.path(), random);
        // Only ids 0 to 1,023 get pieces; id 1,024 (kEntries − 1) is the blank the spotter is
        // built with, and term ids are drawn from 0 to 1,023 only.
        for (int64_t id = 0; id < kEntries - 1; ++id) models.vocabulary[id] = "p" + std::to_string(id);
        std::uniform_int_distribution<int64_t> token(0, kEntries - 2);
        std::uniform_int_distribution<int> length(2, 6);
        for (int term = 0; term < 100; ++term) {
            std::vector<int64_t> ids(static_cast<size_t>(length(random)));
            for (int64_t& id : ids) id = token(random);
            vocabulary.terms.emplace_back("term" + std::to_string(term), std::nullopt, std::nullopt, std::nullopt, ids);
        }
        // The audio is drawn after all weights and terms from the same seed, so every run gets the
        // same 960,000 samples.
        audio = randomValues(kSamples, 0.3f, random);
    }
};

// The fixture is built on the first call and shared by both benchmarks, and that call comes before
// any timed loop.
Fixture& fixture() {
    static Fixture shared;
    return shared;
}

// Times five mel and encoder pairs on one full-window input, the inputs being built before the
// clock starts. Each mel output is passed straight to the encoder, as the spotter's chunks would
// be.
double predictionSeconds(const CtcModels& models) {
    const ml::MultiArray audio({1, kWindow}, ml::MultiArrayDataType::Float32);
    ml::MultiArray length({1}, ml::MultiArrayDataType::Int32);
    length.data<int32_t>()[0] = kWindow;
    ml::MultiArray one({1, 1, 1, 1}, ml::MultiArrayDataType::Float16);
    one.setValue(0, 1.0);
    const auto start = std::chrono::steady_clock::now();
    for (int chunk = 0; chunk < 5; ++chunk) {  // a minute is five 15 s chunks at a 13 s stride
        const auto mel = models.melSpectrogram->prediction(ml::DictionaryFeatureProvider({{"audio", audio}, {"audio_length", length}}));
        benchmark::DoNotOptimize(models.encoder->prediction(ml::DictionaryFeatureProvider(
            {{"melspectrogram_features", *mel.multiArray("melspectrogram_features")}, {"mel_length", *mel.multiArray("mel_length")},
             {"input_1", one}})));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PredictionsOfOneMinute(benchmark::State& state) {
    Fixture& shared = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(predictionSeconds(shared.models));
}

// The spotter call is timed by hand; the prediction-only run is paused out of the benchmark's own
// timing and kept as an estimate of the model's share in each iteration.
void BM_SpotHundredTermsInOneMinute(benchmark::State& state) {
    Fixture& shared = fixture();
    // The second argument is the blank id, 1,024, the one entry the fixture's vocabulary gives no
    // piece.
    const CtcKeywordSpotter spotter(shared.models, kEntries - 1);
    double spotting = 0.0;
    double predictions = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(spotter.spotKeywordsWithLogProbs(shared.audio, shared.vocabulary));
        spotting += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        predictions += predictionSeconds(shared.models);
        state.ResumeTiming();
    }
    const double iterations = static_cast<double>(state.iterations());
    // Each iteration covers 60 s of audio: 10 iterations taking 5 s of spotting give 120.
    state.counters["realTimeFactor"] = 60.0 * iterations / spotting;
    // Spotting 2.0 s against predictions of 1.7 s gives 15 %; run-to-run noise can make
    // predictions the larger, so the difference is clamped at zero.
    state.counters["outsidePredictionsPercent"] = 100.0 * std::max(0.0, spotting - predictions) / spotting;
}

}  // namespace

// Each benchmark runs for at least 2 s, which takes several one-minute passes.
BENCHMARK(BM_PredictionsOfOneMinute)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SpotHundredTermsInOneMinute)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
