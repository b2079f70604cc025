// What the dictation service adds before the recogniser sees a clip: decoding the request line,
// strict Base64 and the 16-bit to Float32 conversion, for the largest clip it accepts (120 s).
// Reported as audio seconds handled per wall second.
#include "KestSpeech/ClipDecoding.hpp"
#include "KestSpeech/RequestReader.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

constexpr size_t clipBytes = 3'840'000;
constexpr double clipSeconds = clipBytes / 2 / 16000.0;

std::string largestRequestLine() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(7);
    std::string pcm(clipBytes / 3 * 4, 'A');
    for (char& c : pcm) c = alphabet[random() % 64];
    return "{\"id\":1,\"method\":\"transcribe\",\"pcm\":\"" + pcm + "\"}";
}

void BM_ServiceOverheadLargestClip(benchmark::State& state) {
    const std::string line = largestRequestLine();
    for (auto _ : state) {
        const auto request = kest::decodeRequestLine(line);
        const auto bytes = kest::decodeClipBytes(*request->pcm);
        auto samples = kest::samplesFromPcm16(*bytes);
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(clipSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["lineBytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_ServiceOverheadLargestClip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
