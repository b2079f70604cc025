// LS-EEND diarizer at the 100 ms step on a real-sized random-weight model (width 256, 4 heads,
// 4 encoder blocks, 8 speakers), feature front end included, on one core: ten minutes of audio
// fed 100 ms at a time. Reports audio seconds per wall second (x_realtime). Aim: 10.
#include "RealSizeLSEENDModel.hpp"

#include "Sonalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TestFiles.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

namespace sonalith {
namespace {

void BM_LSEENDStreaming(benchmark::State& state) {
    static testsupport::TemporaryDirectory folder;
    static const auto bundle = benchsupport::writeRealSizeLSEENDModel(folder.path() / "LSEEND.mlmodelc");
    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(bundle));
    constexpr std::size_t seconds = 600;
    std::vector<float> audio(seconds * 16000);
    std::mt19937 random(4);
    std::normal_distribution<float> distribution(0.0f, 0.1f);
    for (float& value : audio) value = distribution(random);
    for (auto _ : state) {
        diarizer.reset();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < audio.size(); at += 1600) {
            diarizer.process(std::span<const float>(audio).subspan(at, 1600), std::nullopt);
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        state.counters["x_realtime"] = static_cast<double>(seconds) / elapsed;
        state.counters["frames"] = static_cast<double>(diarizer.numFramesProcessed());
    }
}
BENCHMARK(BM_LSEENDStreaming)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace sonalith

int main(int argc, char** argv) {
    // One core, as the aim is stated.
    sonalith::testsupport::ScopedEnvironment threads("SONALITH_MODEL_THREADS", "1");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
