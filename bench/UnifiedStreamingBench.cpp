// Parakeet Unified recognisers on real-sized random-weight models (see RealSizeUnifiedModels.hpp);
// run with SONALITH_BLAS_THREADS=8. Each case writes its encoder (about 0.6 GB of int8 weights),
// loads it and drops it before the next.
//   BM_UnifiedStreaming/<latency_ms>   20 s of noise fed one chunk at a time, then finish: the
//                                      real-time factor (processing time over audio time); aim
//                                      below 1.0 for 2080 ms. Every window re-encodes its left
//                                      context, so short chunks cost more per second of audio.
//   BM_UnifiedOffline                  60 s through the 15 s windows: aim below 0.25.
//   BM_UnifiedEncoderProducts/<mel>    one encoder prediction: GFLOP/s of its conformer blocks
//                                      beside OpenBLAS sgemm of the blocks' product shapes in the
//                                      same run (OpenBLAS on as many threads as the runtime gives
//                                      it, SONALITH_BLAS_THREADS); aim at half the sgemm rate or
//                                      better.
#include "RealSizeUnifiedModels.hpp"
#include "SgemmReference.hpp"

#include "Platform/AudioIO/PcmBuffer.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Support/ParakeetRealSizeSet.hpp"
#include "Support/TestFiles.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

constexpr int kStreamSeconds = 20;
constexpr int kOfflineSeconds = 60;

const fs::path& decodingFolder() {
    static testsupport::TemporaryDirectory directory;
    static const bool written = (benchsupport::writeRealSizeUnifiedDecoding(directory.path()), true);
    (void)written;
    return directory.path();
}

// Writes the encoder beside the decoding models for the life of the object.
struct EncoderFile {
    EncoderFile(const std::string& name, int64_t melFrames)
        : path(decodingFolder() / name), flops(benchsupport::writeRealSizeUnifiedEncoder(path, melFrames)) {}
    ~EncoderFile() { fs::remove_all(path); }
    fs::path path;
    double flops;
};

std::vector<float> noise(size_t samples, std::mt19937& random) {
    std::normal_distribution<float> distribution(0.0f, 0.1f);
    std::vector<float> values(samples);
    for (float& value : values) value = distribution(random);
    return values;
}

audioio::PcmBuffer buffer(const std::vector<float>& samples) {
    auto pcm = audioio::PcmBuffer::make(audioio::AudioFormat::standard(16000.0, 1), static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), pcm->floatData(0).begin());
    pcm->setFrameLength(static_cast<uint32_t>(samples.size()));
    return *pcm;
}

double loadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

void BM_UnifiedStreaming(benchmark::State& state) {
    const int64_t latency = state.range(0);
    const UnifiedConfig config = latency == 2080   ? UnifiedConfig{}
                                 : latency == 1120 ? UnifiedConfig{.chunkFrames = 7, .rightFrames = 7}
                                 : latency == 640  ? UnifiedConfig{.chunkFrames = 7, .rightFrames = 1}
                                                   : UnifiedConfig{.chunkFrames = 2, .rightFrames = 2};
    const EncoderFile encoder(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, config.contextSuffix()),
                              config.windowSamples() / 160 + 1);
    StreamingUnifiedAsrManager manager(ml::ModelConfiguration{}, config);
    manager.loadModels(decodingFolder());
    std::mt19937 random(5);
    const auto audio = noise(size_t(kStreamSeconds * 16000), random);
    double seconds = 0;
    for (auto _ : state) {
        manager.reset();
        const auto start = std::chrono::steady_clock::now();
        for (size_t begin = 0; begin < audio.size(); begin += size_t(config.chunkSamples())) {
            const size_t end = std::min(audio.size(), begin + size_t(config.chunkSamples()));
            manager.appendAudio(buffer(std::vector<float>(audio.begin() + long(begin), audio.begin() + long(end))));
            manager.processBufferedAudio();
        }
        benchmark::DoNotOptimize(manager.finish());
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    state.counters["rtf"] = seconds / (double(state.iterations()) * kStreamSeconds);
    state.counters["windows"] = manager.processedChunks();
    state.counters["load_average"] = loadAverage();
}
BENCHMARK(BM_UnifiedStreaming)->ArgName("latency_ms")->Arg(2080)->Arg(1120)->Arg(640)->Arg(320)
    ->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_UnifiedOffline(benchmark::State& state) {
    const EncoderFile encoder(ModelNames::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::int8), 1501);
    UnifiedAsrManager manager(ml::ModelConfiguration{});
    manager.loadModels(decodingFolder());
    std::mt19937 random(6);
    const auto audio = noise(size_t(kOfflineSeconds * 16000), random);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(manager.transcribe(audio));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["rtf"] = seconds / (double(state.iterations()) * kOfflineSeconds);
    state.counters["load_average"] = loadAverage();
}
BENCHMARK(BM_UnifiedOffline)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_UnifiedEncoderProducts(benchmark::State& state) {
    const int64_t melFrames = state.range(0);
    const EncoderFile encoder("bench_encoder.mlmodelc", melFrames);
    const auto model = ml::Model::load(encoder.path);
    std::mt19937 random(8);
    ml::MultiArray mel({1, 128, melFrames}, ml::MultiArrayDataType::Float32);
    const auto values = noise(size_t(mel.count()), random);
    std::copy(values.begin(), values.end(), mel.data<float>());
    ml::MultiArray length({1}, ml::MultiArrayDataType::Int32);
    length.data<int32_t>()[0] = static_cast<int32_t>(melFrames - 1);
    const ml::DictionaryFeatureProvider inputs({{"mel", mel}, {"mel_length", length}});
    benchmark::DoNotOptimize(model->prediction(inputs));
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
    state.counters["GFLOPs"] = benchmark::Counter(encoder.flops * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
    state.counters["sgemm_GFLOPs"] = benchsupport::sgemmGflops(testsupport::conformerBlockProducts(
        {.frames = testsupport::realSizeEncoderFrames(melFrames), .relativePositions = true}));
    state.counters["load_average"] = loadAverage();
}
BENCHMARK(BM_UnifiedEncoderProducts)->ArgName("mel_frames")->Arg(769)->Arg(1501)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
