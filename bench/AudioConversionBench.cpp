// File conversion of 44.1 kHz stereo to 16 kHz mono, in memory and into a disk-backed source.
// "audioSecondsPerSecond" is audio seconds converted per wall-clock second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "Platform/AudioIO/WavFileWriter.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioSourceFactory.hpp"

namespace {

constexpr double fileSeconds = 60.0;

// A 60 s 44.1 kHz stereo 16-bit WAV, written once per run and removed at exit.
const std::filesystem::path& stereoFile() {
    // The path is a function-local static, so the WAV is written only on the first call. That
    // first call happens in a benchmark's setup, before its timed loop. mkdtemp replaces the
    // trailing XXXXXX in the string's own buffer, which is why pattern.data() is passed and
    // pattern is read back afterwards.
    static const std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "audio-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        const std::filesystem::path file = std::filesystem::path(pattern) / "stereo44k1.wav";
        // 44,100 × 60 gives 2,646,000 frames and an interleaved buffer of 5,292,000 floats. The
        // left channel is a 440 Hz sine at 0.4 amplitude and the right channel a 660 Hz sine.
        const auto frames = static_cast<size_t>(44100 * fileSeconds);
        std::vector<float> interleaved(frames * 2);
        for (size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / 44100.0;
            interleaved[2 * i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
            interleaved[2 * i + 1] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 660.0 * t));
        }
        sonalith::audioio::writeWavFile(file, 44100, 2, interleaved);
        std::atexit([] { std::filesystem::remove_all(stereoFile().parent_path()); });
        return file;
    }();
    return path;
}

void BM_ConvertFileInMemory(benchmark::State& state) {
    const auto& file = stereoFile();
    const sonalith::AudioConverter converter;
    for (auto _ : state) {
        auto samples = converter.resampleAudioFile(file);
        benchmark::DoNotOptimize(samples.data());
    }
    // kIsIterationInvariantRate multiplies the 60 audio seconds by the iteration count and divides
    // by the elapsed wall time; for example, 10 iterations in 2 s report 300.
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(fileSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ConvertFileToDiskBackedSource(benchmark::State& state) {
    const auto& file = stereoFile();
    const sonalith::AudioSourceFactory factory;
    for (auto _ : state) {
        // The target is 16,000 Hz, and cleanup() runs inside the loop, so every iteration repeats
        // the full conversion and write rather than reusing an earlier result.
        auto result = factory.makeDiskBackedSource(file, 16000);
        benchmark::DoNotOptimize(result.source.sampleCount());
        result.source.cleanup();
    }
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(fileSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// UseRealTime makes the rate counters divide by wall time, which matches the meaning of
// "audioSecondsPerSecond".
BENCHMARK(BM_ConvertFileInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertFileToDiskBackedSource)->Unit(benchmark::kMillisecond)->UseRealTime();
