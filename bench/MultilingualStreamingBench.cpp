// The multilingual streaming recogniser on real-sized random-weight models.
//
// Decoding: 60 s of audio with 85 % blank frames through each decode layout (bare decoder and
// joint, "B1", "B2", "B3+B1", speculative windows of 8 over the bare decoder), frames decoded
// per second of decoding time, and whether the layout's tokens equal the bare loop's.
// Streaming: 60 s through `process` with a 24-block encoder of width 1,024 (fp16 weights, real
// cache shapes): real-time factor with and without the next-chunk prefetch, and the throughput
// of four streams on one shared model set against one stream.
//
//   MultilingualStreamingBench [--seconds S] [--encoder-blocks N] [--keep DIR]
// Writes about 1.3 GB of models (into DIR when given, kept for the next run; else a temporary
// folder). Prints one line per measurement.

#include "RealSizeCacheAwareModels.hpp"
#include "RealSizeMultilingualModels.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Support/TestFiles.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sonalith::StreamingNemotronMultilingualAsrManager;
using Clock = std::chrono::steady_clock;

// Converts the steady-clock interval to fractional seconds, so that callers can divide it by audio
// seconds or frame counts without unit conversion.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One measured pass: wall time for process plus finish, the decoder's share of that time, the
// frames decoded and the emitted tokens that layouts are compared by.
struct Run {
    double wallSeconds = 0;
    double decodeSeconds = 0;
    int64_t frames = 0;
    std::vector<sonalith::TokenTiming> timings;
};

// The whole clip goes in through one process call, then finish. Decode time comes from the
// difference of the decNanos counter, so the counter is read before processing starts. The
// recogniser is reset at the end, so the next call on the same object starts from an empty stream.
Run stream(StreamingNemotronMultilingualAsrManager& recognizer, const std::vector<float>& clip) {
    const auto before = recognizer.counters();
    const auto start = Clock::now();
    recognizer.process(clip);
    Run run;
    run.timings = recognizer.finishWithTokenTimings().timings;
    run.wallSeconds = secondsSince(start);
    run.decodeSeconds = double(recognizer.counters().decNanos - before.decNanos) / 1e9;
    // The frame count is the chunk count from the last decode stats times a fixed 14, read before
    // reset clears those stats.
    run.frames = recognizer.lastDecodeStats().processedChunks * 14;
    recognizer.reset();
    return run;
}

std::unique_ptr<StreamingNemotronMultilingualAsrManager> loaded(const fs::path& folder) {
    auto recognizer = std::make_unique<StreamingNemotronMultilingualAsrManager>();
    recognizer->loadModels(folder);
    return recognizer;
}

// Two runs match only with equal length and equal token id and start time at every position; two
// empty runs count as the same.
bool sameTokens(const std::vector<sonalith::TokenTiming>& a, const std::vector<sonalith::TokenTiming>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].tokenId != b[i].tokenId || a[i].startTime != b[i].startTime) return false;
    }
    return true;
}

// Each layout gets its own folder, scratch/<name>, linked from the shared pool with only its
// listed models, and a freshly loaded recogniser.
void benchDecoding(const fs::path& pool, const fs::path& scratch, const std::vector<float>& clip) {
    struct Layout {
        const char* name;
        std::vector<const char*> models;
        const char* speculative;
    };
    const std::vector<Layout> layouts{{"bare", {"decoder", "joint"}, "0"},
                                      {"B1", {"decoder_joint"}, "0"},
                                      {"B2", {"decoder_joint_argmax"}, "0"},
                                      {"B3+B1", {"decoder_joint_noencproj"}, "0"},
                                      {"speculative", {"decoder", "joint", "joint_noencproj_batched"}, "1"}};
    // The first layout is "bare", so the first measured run becomes the reference. The bare line
    // itself therefore always prints 1.00x and "yes".
    std::optional<Run> bare;
    for (const Layout& layout : layouts) {
        ::setenv("SONALITH_ENABLE_SMART_SPECULATIVE", layout.speculative, 1);
        auto recognizer = loaded(sonalith::benchsupport::linkMultilingualVariant(pool, scratch / layout.name, layout.models));
        stream(*recognizer, clip);  // warm
        // The warm pass above is discarded, and only this second pass is reported. For example,
        // bare at 0.50 s of decoding and B1 at 0.25 s print 2.00x for B1.
        const Run run = stream(*recognizer, clip);
        if (!bare) bare = run;
        std::printf("decode %-12s %8.0f frames/s  %5.2fx bare  tokens %zu  same as bare: %s\n", layout.name,
                    double(run.frames) / run.decodeSeconds, bare->decodeSeconds / run.decodeSeconds, run.timings.size(),
                    sameTokens(run.timings, bare->timings) ? "yes" : "NO");
    }
    ::unsetenv("SONALITH_ENABLE_SMART_SPECULATIVE");
}

void benchStreaming(const fs::path& pool, const fs::path& scratch, const std::vector<float>& clip, double seconds) {
    const fs::path folder = sonalith::benchsupport::linkMultilingualVariant(pool, scratch / "full", {"decoder", "joint", "joint_noencproj_batched"});
    auto recognizer = loaded(folder);
    // A short prefix of the clip warms the recogniser; its timings are thrown away.
    stream(*recognizer, std::vector<float>(clip.begin(), clip.begin() + 2 * 17920));  // warm
    const Run prefetch = stream(*recognizer, clip);
    ::setenv("SONALITH_DISABLE_TRIPLE_STAGE", "1", 1);
    const Run sequential = stream(*recognizer, clip);
    ::unsetenv("SONALITH_DISABLE_TRIPLE_STAGE");
    std::printf("stream 1 x %.0f s  RTF %.3f with prefetch, %.3f without (prefetch %.2fx)\n", seconds, prefetch.wallSeconds / seconds,
                sequential.wallSeconds / seconds, sequential.wallSeconds / prefetch.wallSeconds);

    // The models are loaded once here, and all four managers attach to that one set instead of
    // loading their own.
    const auto shared = StreamingNemotronMultilingualAsrManager::preloadShared(folder);
    std::vector<std::unique_ptr<StreamingNemotronMultilingualAsrManager>> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_unique<StreamingNemotronMultilingualAsrManager>());
        streams.back()->loadFromShared(shared);
    }
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    // Each thread captures its own unique_ptr by reference. The vector is not resized after this
    // point, so those references stay valid until join.
    for (auto& s : streams) threads.emplace_back([&s, &clip] { stream(*s, clip); });
    for (auto& t : threads) t.join();
    const double wall = secondsSince(start);
    // Both figures are in audio seconds per wall second. With 60 s of audio, a 20 s single run and
    // 30 s for four streams: one = 3.0, four = 8.0, ratio 2.67x.
    const double one = seconds / prefetch.wallSeconds;
    const double four = 4.0 * seconds / wall;
    std::printf("stream 4 x %.0f s on one shared set: %.1f audio s/s against %.1f for one (%.2fx)\n", seconds, four, one, four / one);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60.0;
    int blocks = 24;
    std::optional<fs::path> keep;
    // A flag without a following value, or any unknown argument, prints the usage and exits with
    // status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--seconds" && i + 1 < argc) {
            seconds = std::stod(argv[++i]);
        } else if (argument == "--encoder-blocks" && i + 1 < argc) {
            blocks = std::stoi(argv[++i]);
        } else if (argument == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fprintf(stderr, "usage: MultilingualStreamingBench [--seconds S] [--encoder-blocks N] [--keep DIR]\n");
            return 2;
        }
    }
    sonalith::testsupport::TemporaryDirectory temporary;
    const fs::path root = keep.value_or(temporary.path());
    const fs::path decodePool = root / "decode-pool";
    // The full pool's name carries the block count, so a kept DIR holds a separate pool for each
    // --encoder-blocks value.
    const fs::path fullPool = root / ("full-pool-" + std::to_string(blocks));
    // A pool is written only when its metadata.json is missing, so a kept DIR skips regeneration
    // on later runs. The decode pool has no encoder blocks.
    if (!fs::exists(decodePool / "metadata.json")) sonalith::benchsupport::writeRealSizeMultilingualPool(decodePool, {.encoderBlocks = 0});
    if (!fs::exists(fullPool / "metadata.json")) sonalith::benchsupport::writeRealSizeMultilingualPool(fullPool, {.encoderBlocks = blocks});
    const auto clip = sonalith::benchsupport::toneBenchClip(seconds, 0.15);
    double load[3] = {0, 0, 0};
    // If the file cannot be opened, all three averages print as 0. A failed parse sets the first
    // one to -1 as a marker.
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(file);
    }
    std::printf("load average %.2f %.2f %.2f, %u hardware threads\n", load[0], load[1], load[2], std::thread::hardware_concurrency());
    benchDecoding(decodePool, root, clip);
    benchStreaming(fullPool, root, clip, seconds);
    return 0;
}
