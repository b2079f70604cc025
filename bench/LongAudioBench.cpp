// Chunked long-audio transcription through the recogniser's file road (disk-backed source,
// parallel chunk decoding on worker clones, merge), on synthetic audio of 60 s, 300 s and
// 1,200 s with 1, 2 and 4 workers, for two model sets:
//   tiny  the generated Parakeet v3 test set (every model call is cheap: the chunking,
//         reading and merging machinery dominates);
//   real  the same front end with a decoder and joint of the real sizes (two-layer LSTM of 640,
//         joint over 8,193 tokens and 5 durations, random weights), steered to emit a token
//         every third frame.
// Counters: "audioSecondsPerSecond"; "peakGrowthMB", how far the process's peak resident memory
// rose above its resident memory before the run (the high-water mark is reset first). The
// summary after the runs gives the speed-up from 1 to 4 workers and, for 1 and for 4 workers, the
// wall seconds per audio second at each length relative to the 300 s clip (1.0 means time grows
// linearly with length; the 60 s clip has only five chunks, too few to keep four workers busy).
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ParakeetModelSet.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <tuple>

using namespace sonalith;
using testsupport::ModelBundleBuilder;
using Blob = ModelBundleBuilder::BlobStorage;

namespace {

constexpr int64_t kEncoderWidth = 1024;
constexpr int64_t kWidth = 640;
constexpr int64_t kTokens = 8193;
constexpr int64_t kDurations = 5;
constexpr int kSampleRate = 16000;

std::vector<float> randomValues(int64_t count, float scale, std::mt19937& random) {
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(static_cast<size_t>(count));
    for (float& value : values) {
        value = distribution(random);
    }
    return values;
}

// The same shapes as the TDT window benchmark's decoder.
std::shared_ptr<ml::Model> realDecoder(const std::filesystem::path& directory, std::mt19937& random) {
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

// Hidden unit 0 is relu(encoder channel 0), the frame's code, and drives the blank logit: a
// frame with a code is blank, a silent frame emits a (random) token; duration bin 1 always wins.
std::shared_ptr<ml::Model> realJoint(const std::filesystem::path& directory, std::mt19937& random) {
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
    return ml::Model::load(b.write(directory / "JointDecisionv3.mlmodelc"));
}

enum class SetKind { tiny, real };

struct Sets {
    testsupport::TemporaryDirectory directory;
    AsrModels tiny;
    AsrModels real;

    Sets() {
        const std::filesystem::path folder = directory.path() / "parakeet-tdt-0.6b-v3";
        testsupport::writeParakeetSet(folder, testsupport::ParakeetSetVersion::v3);
        tiny.version = AsrModelVersion::v3;
        tiny.configuration = AsrModels::defaultConfiguration();
        tiny.preprocessor = ml::Model::load(folder / "Preprocessor.mlmodelc");
        tiny.encoder = ml::Model::load(folder / "Encoder.mlmodelc");
        tiny.decoder = ml::Model::load(folder / "Decoder.mlmodelc");
        tiny.joint = ml::Model::load(folder / "JointDecisionv3.mlmodelc");
        tiny.vocabulary = AsrModels::loadVocabulary(folder, AsrModelVersion::v3);
        real = tiny;
        std::mt19937 random{17};
        const std::filesystem::path realFolder = directory.path() / "real";
        std::filesystem::create_directories(realFolder);
        real.decoder = realDecoder(realFolder, random);
        real.joint = realJoint(realFolder, random);
        // One untimed window per set, so no run pays for first-use costs of the models.
        for (const AsrModels* models : {&tiny, &real}) {
            AsrManager manager(ASRConfig::defaultConfig(), *models);
            TdtDecoderState state(2);
            manager.transcribe(std::vector<float>(160000, 0.0f), state);
        }
    }

    static Sets& shared() {
        static Sets sets;
        return sets;
    }
};

// A float WAV file written a second at a time, so making it holds no more than a second of audio.
// Tiny set: a token code on every third frame. Real set: silent every third frame (a token), a
// code on the others (blank).
std::filesystem::path writeClip(SetKind kind, int seconds) {
    const std::filesystem::path path = Sets::shared().directory.path() /
                                       ((kind == SetKind::tiny ? "tiny-" : "real-") + std::to_string(seconds) + ".wav");
    if (std::filesystem::exists(path)) {
        return path;
    }
    const uint32_t dataBytes = static_cast<uint32_t>(seconds) * kSampleRate * 4;
    std::ofstream file(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    file.write("RIFF", 4);
    u32(36 + dataBytes);
    file.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(kSampleRate);
    u32(kSampleRate * 4);
    u16(4);
    u16(32);
    file.write("data", 4);
    u32(dataBytes);
    std::vector<float> second(kSampleRate);
    const int64_t totalFrames = int64_t{seconds} * kSampleRate / 1280;
    for (int s = 0; s < seconds; ++s) {
        for (int i = 0; i < kSampleRate; ++i) {
            const int64_t frame = (int64_t{s} * kSampleRate + i) / 1280;
            int code = 0;
            if (frame < totalFrames - 2) {
                code = kind == SetKind::tiny ? (frame % 3 == 1 ? 200 + static_cast<int>(frame % 500) : 0)
                                             : (frame % 3 == 0 ? 0 : 1);
            }
            second[static_cast<size_t>(i)] = static_cast<float>(code) * testsupport::kParakeetLevelPerCode;
        }
        file.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size() * 4));
    }
    return path;
}

double statusMegabytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stod(line.substr(std::string(field).size())) / 1024.0;
        }
    }
    return 0;
}

void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::map<std::tuple<int, int, int>, double> gSecondsPerAudioSecond;

void BM_LongAudio(benchmark::State& bench) {
    const auto kind = static_cast<SetKind>(bench.range(0));
    const int seconds = static_cast<int>(bench.range(1));
    const int workers = static_cast<int>(bench.range(2));
    const std::filesystem::path clip = writeClip(kind, seconds);
    ASRConfig config = ASRConfig::defaultConfig();
    config.parallelChunkConcurrency = workers;
    AsrManager manager(config, kind == SetKind::tiny ? Sets::shared().tiny : Sets::shared().real);
    double wall = 0;
    double peakGrowth = 0;
    size_t tokens = 0;
    for (auto _ : bench) {
        resetPeakMemory();
        const double before = statusMegabytes("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        TdtDecoderState state(2);
        const ASRResult result = manager.transcribe(clip, state);
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bench.SetIterationTime(wall);
        peakGrowth = statusMegabytes("VmHWM:") - before;
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
    }
    bench.counters["audioSecondsPerSecond"] = seconds / wall;
    bench.counters["peakGrowthMB"] = peakGrowth;
    bench.counters["tokens"] = static_cast<double>(tokens);
    gSecondsPerAudioSecond[{static_cast<int>(kind), seconds, workers}] = wall / seconds;
}

BENCHMARK(BM_LongAudio)
    ->ArgNames({"set", "seconds", "workers"})
    ->ArgsProduct({{0, 1}, {60, 300, 1200}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void printSummary() {
    const auto& results = gSecondsPerAudioSecond;
    std::printf("\nset   seconds  speed-up 1->4  time per audio second vs 300 s: 1 worker  4 workers\n");
    for (int kind : {0, 1}) {
        for (int seconds : {60, 300, 1200}) {
            const auto one = results.find({kind, seconds, 1});
            const auto four = results.find({kind, seconds, 4});
            const auto oneBase = results.find({kind, 300, 1});
            const auto fourBase = results.find({kind, 300, 4});
            if (one == results.end() || four == results.end() || oneBase == results.end() ||
                fourBase == results.end()) {
                continue;
            }
            std::printf("%-5s %7d  %13.2f  %34.2f  %9.2f\n", kind == 0 ? "tiny" : "real", seconds,
                        one->second / four->second, one->second / oneBase->second, four->second / fourBase->second);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
