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
#include "BenchTiming.hpp"
#include "RealSizeTdtModels.hpp"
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
using namespace sonalith::benchsupport;

namespace {

constexpr int kSampleRate = 16000;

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
        real.decoder = realSizeDecoder(realFolder / "Decoder.mlmodelc", random);
        real.joint = realSizeJoint(realFolder / "JointDecisionv3.mlmodelc", random);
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
