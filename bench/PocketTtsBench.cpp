// Pocket TTS synthesis speed on an english pack of realistic size with random weights (a
// six-layer 1024-wide transformer over 512-position caches, the fused flow decoder, a Mimi
// decoder upsampling to 1920 samples a frame): one stream of a ten-word sentence (150 frames,
// 12 s of audio) in the voice "alba", on the gpu placement (explicit caches) and the ane-state
// placement (caches in the model state), in one run.
// Counters: audio seconds per wall second (the aim is 2 or more), the time to the first frame and
// the time the manager took to load the models.
#include "RealSizePocketTtsModels.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Support/TestFiles.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <random>

namespace sonalith {
namespace {

struct RealSizePack {
    RealSizePack() {
        std::mt19937 random(1920);
        const int64_t weights =
            benchsupport::writeRealSizePocketTtsPack(folder.path() / "Models" / "pocket-tts", random);
        std::cerr << "Pocket TTS real-size pack: " << weights << " weights\n";
    }
    testsupport::TemporaryDirectory folder;
};

RealSizePack& realSizePack() {
    static RealSizePack pack;
    return pack;
}

std::unique_ptr<PocketTtsManager> readyManager(PocketTtsModelPlacement placement) {
    auto manager = std::make_unique<PocketTtsManager>(
        PocketTtsLanguage::english, PocketTtsManager::Options{.directory = realSizePack().folder.path(), .placement = placement});
    manager->initialize();
    return manager;
}

void oneStream(benchmark::State& state, PocketTtsModelPlacement placement) {
    realSizePack();
    const auto loadStart = std::chrono::steady_clock::now();
    const auto manager = readyManager(placement);
    // Work moved into loading to spare the first stream shows here.
    state.counters["load_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart).count();
    const std::string text = "one two three four five six seven eight nine ten";
    double audioSeconds = 0;
    double wallSeconds = 0;
    double firstFrameMs = 0;
    // The first stream after load also pays one-time costs (first touch of weights and caches),
    // so it is reported beside the later streams' mean.
    double firstStreamFirstFrameMs = 0;
    double laterFirstFrameMs = 0;
    int streams = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        PocketTtsFrameStream stream = manager->synthesizeStreaming(text, std::string("alba"));
        size_t samples = 0;
        bool first = true;
        while (auto frame = stream.next()) {
            if (first) {
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                firstFrameMs += ms;
                (streams == 0 ? firstStreamFirstFrameMs : laterFirstFrameMs) += ms;
                first = false;
            }
            samples += frame->samples.size();
        }
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audioSeconds += static_cast<double>(samples) / 24000.0;
        ++streams;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["audio_s"] = audioSeconds / runs;
    state.counters["audio_s_per_wall_s"] = audioSeconds / wallSeconds;
    state.counters["first_frame_ms"] = firstFrameMs / runs;
    state.counters["first_stream_first_frame_ms"] = firstStreamFirstFrameMs;
    if (streams > 1) state.counters["later_first_frame_ms"] = laterFirstFrameMs / (streams - 1);
}

BENCHMARK_CAPTURE(oneStream, gpu, PocketTtsModelPlacement::gpu)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(oneStream, aneState, PocketTtsModelPlacement::aneState)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace sonalith

BENCHMARK_MAIN();
