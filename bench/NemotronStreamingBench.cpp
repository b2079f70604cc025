// The English Nemotron streaming recogniser on real-sized random-weight sets (see
// RealSizeNemotronModels.hpp), for the 2240 ms and 1120 ms chunks. Run with
// SONALITH_MODEL_THREADS=8 SONALITH_BLAS_THREADS=8.
//
// Streaming: S seconds of tone clip (a token on 30 % of its 80 ms frames) fed one chunk at a
// time through `process`, then `finish`: the real-time factor (wall time over audio time), aim
// below 1.0 for each chunk size; with the fused "decoder_joint.mlmodelc" (which the recogniser
// uses when the set has it) and with the separate decoder and joint.
// Encoder products: bare encoder predictions on one chunk's inputs: GFLOP/s of the conformer
// blocks beside OpenBLAS sgemm of the blocks' product shapes in the same run, on as many threads
// as the runtime's pool and on one; aim at half the pooled sgemm rate or better. (OpenBLAS on
// several threads suffers most from other work on the machine: read it with the load average.)
//
//   NemotronStreamingBench [--seconds S] [--keep DIR] [--only streaming|products]
// Writes about 0.65 GB of models per chunk size (into DIR when given, kept for the next run;
// else a temporary folder, each set removed after its run). Prints one line per measurement.

#include "BenchTiming.hpp"
#include "RealSizeNemotronModels.hpp"
#include "SgemmReference.hpp"

#include "Platform/AudioIO/PcmBuffer.hpp"
#include "Platform/Host/HostFacts.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Support/TestFiles.hpp"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using Clock = std::chrono::steady_clock;

constexpr double kSpeechShare = 0.3;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

audioio::PcmBuffer pcm(std::vector<float>::const_iterator begin, std::vector<float>::const_iterator end) {
    const auto samples = static_cast<uint32_t>(end - begin);
    auto buffer = audioio::PcmBuffer::make(audioio::AudioFormat::standard(16000.0, 1), samples);
    std::copy(begin, end, buffer->floatData(0).begin());
    buffer->setFrameLength(samples);
    return *buffer;
}

struct StreamRun {
    double seconds = 0;
    size_t tokens = 0;
};

// The clip one chunk at a time, as live audio arrives, then the padded tail.
StreamRun stream(StreamingNemotronAsrManager& recognizer, const std::vector<float>& clip) {
    const auto chunk = static_cast<size_t>(recognizer.config().chunkSamples());
    recognizer.reset();
    const auto start = Clock::now();
    for (size_t begin = 0; begin < clip.size(); begin += chunk) {
        const auto end = clip.begin() + static_cast<std::ptrdiff_t>(std::min(clip.size(), begin + chunk));
        recognizer.process(pcm(clip.begin() + static_cast<std::ptrdiff_t>(begin), end));
    }
    const auto finished = recognizer.finishWithTokenTimings();
    return {secondsSince(start), finished.timings.size()};
}

void benchStreaming(const fs::path& folder, const std::vector<float>& clip, double seconds, const char* layout) {
    StreamingNemotronAsrManager recognizer;
    const auto loadStart = Clock::now();
    recognizer.loadModels(folder);
    const double loadSeconds = secondsSince(loadStart);
    const double residentMegabytes = benchsupport::statusMegabytes("VmRSS:");
    const auto config = recognizer.config();
    stream(recognizer, std::vector<float>(clip.begin(), clip.begin() + 2 * config.chunkSamples()));  // warm
    const StreamRun run = stream(recognizer, clip);
    std::printf("%lld ms %-8s RTF %.3f  (%.0f s of audio in %.1f s, %zu tokens; load %.1f s, %.0f MB resident after it)\n",
                (long long)config.chunkMs, layout, run.seconds / seconds, seconds, run.seconds, run.tokens, loadSeconds, residentMegabytes);
}

// The runtime's pool: SONALITH_MODEL_THREADS, else one thread per CPU the process may use.
int poolThreads() {
    const char* setting = std::getenv("SONALITH_MODEL_THREADS");
    return setting ? std::atoi(setting) : host::usableProcessorCount();
}

void benchEncoderProducts(const fs::path& folder, int64_t chunkMelFrames) {
    const auto shape = benchsupport::nemotronSetShape(chunkMelFrames);
    const auto encoder = ml::Model::load(folder / "encoder" / "encoder_int8.mlmodelc");
    ml::MultiArray mel({1, 128, shape.totalMelFrames}, ml::MultiArrayDataType::Float32);
    std::mt19937 random(3);
    const auto values = testsupport::randomValues(mel.count(), 2.0f, random);
    std::copy(values.begin(), values.end(), mel.data<float>());
    ml::MultiArray length({1}, ml::MultiArrayDataType::Int32);
    length.data<int32_t>()[0] = static_cast<int32_t>(shape.totalMelFrames);
    ml::MultiArray cacheLength({1}, ml::MultiArrayDataType::Int32);
    cacheLength.data<int32_t>()[0] = 1;
    const ml::DictionaryFeatureProvider inputs({{"mel", mel},
                                                {"mel_length", length},
                                                {"cache_channel", ml::MultiArray(shape.channelCacheShape, ml::MultiArrayDataType::Float32)},
                                                {"cache_time", ml::MultiArray(shape.timeCacheShape, ml::MultiArrayDataType::Float32)},
                                                {"cache_len", cacheLength}});
    (void)encoder->prediction(inputs);
    const double best = benchsupport::bestSeconds(10, [&] { (void)encoder->prediction(inputs); });
    const testsupport::ConformerShape blocks = benchsupport::cacheAwareBlockShape(shape);
    testsupport::ModelBundleBuilder unused;
    const double flops = testsupport::ConformerWriter(unused, blocks, random).flops(shape.encoderBlocks);
    const double runtime = flops / best / 1e9;
    const auto products = testsupport::conformerBlockProducts(blocks);
    const double sgemm = benchsupport::sgemmGflops(products, poolThreads());
    const double sgemmOneThread = benchsupport::sgemmGflops(products, 1);
    std::printf("%lld ms encoder %.1f ms a chunk (%lld frames over %lld cached): blocks %.1f GFLOP/s; sgemm of the same shapes "
                "%.1f GFLOP/s on %d threads (blocks at %.2f of it), %.1f GFLOP/s on one\n",
                (long long)(chunkMelFrames * 10), best * 1e3, (long long)blocks.frames, (long long)blocks.cacheFrames, runtime, sgemm,
                poolThreads(), runtime / sgemm, sgemmOneThread);
}

struct Options {
    double seconds = 60.0;
    std::optional<fs::path> keep;
    bool streaming = true;
    bool products = true;
};

void benchChunkSize(const fs::path& root, const Options& options, int64_t chunkMelFrames, const std::vector<float>& clip) {
    const fs::path folder = root / ("nemotron_" + std::to_string(chunkMelFrames * 10) + "ms");
    if (!fs::exists(folder / "metadata.json")) benchsupport::writeRealSizeNemotronSet(folder, chunkMelFrames);
    if (options.streaming) {
        benchStreaming(folder, clip, options.seconds, "fused");
        // Without the fused model the recogniser decodes with the separate decoder and joint.
        const fs::path separate = benchsupport::linkVariant(
            folder, root / "separate", {"encoder", "decoder.mlmodelc", "joint.mlmodelc", "tokenizer.json", "metadata.json"});
        benchStreaming(separate, clip, options.seconds, "separate");
        fs::remove_all(separate);
    }
    if (options.products) benchEncoderProducts(folder, chunkMelFrames);
    if (!options.keep) fs::remove_all(folder);
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "unset";
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--seconds" && i + 1 < argc) {
            options.seconds = std::stod(argv[++i]);
        } else if (argument == "--keep" && i + 1 < argc) {
            options.keep = argv[++i];
        } else if (argument == "--only" && i + 1 < argc && (std::string(argv[i + 1]) == "streaming" || std::string(argv[i + 1]) == "products")) {
            options.streaming = std::string(argv[++i]) == "streaming";
            options.products = !options.streaming;
        } else {
            std::fprintf(stderr, "usage: NemotronStreamingBench [--seconds S] [--keep DIR] [--only streaming|products]\n");
            return 2;
        }
    }
    testsupport::TemporaryDirectory temporary;
    const fs::path root = options.keep.value_or(temporary.path());
    const auto clip = benchsupport::toneBenchClip(options.seconds, kSpeechShare);
    std::printf("SONALITH_MODEL_THREADS=%s SONALITH_BLAS_THREADS=%s\n", environment("SONALITH_MODEL_THREADS").c_str(),
                environment("SONALITH_BLAS_THREADS").c_str());
    benchsupport::printLoadAverage();
    for (const int64_t chunkMelFrames : {224, 112}) benchChunkSize(root, options, chunkMelFrames, clip);
    benchsupport::printLoadAverage();
    return 0;
}
