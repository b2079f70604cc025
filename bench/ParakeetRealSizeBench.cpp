// The real-sized Parakeet v3 set (random fp16 weights, see Tests/Support/ParakeetRealSizeSet.hpp)
// through AsrManager, on one core and on every core:
//   clip      latency of a 15 s clip (best and median of five, after one warm-up window)
//   long      real-time factor of 20 minutes of audio (one run), through the chunked road
//   memory    the process's peak resident memory against the size of the set's files
//
//   ParakeetRealSizeBench [<models-directory> [<long-minutes>]]
//
// Without a directory it writes the set into a temporary one first (about 1.3 GB); a missing set
// in a given directory is written there and kept. Long minutes of 0 skip the long run. Each thread
// count runs in a child process started with SONALITH_MODEL_THREADS set, since the runtime reads
// that once; each child's peak memory is its own, loading included.
#include "BenchTiming.hpp"
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ParakeetModelSet.hpp"
#include "Support/ParakeetRealSizeSet.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

using namespace sonalith;
using benchsupport::statusMegabytes;

namespace {

namespace fs = std::filesystem;
constexpr int kSampleRate = 16000;

double folderMegabytes(const fs::path& folder) {
    double bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) bytes += static_cast<double>(entry.file_size());
    }
    return bytes / (1024.0 * 1024.0);
}

// Speech-like noise: a few tones under noise, so the front end sees varied spectra.
std::vector<float> audio(int64_t seconds) {
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> samples(static_cast<size_t>(seconds * kSampleRate));
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / kSampleRate;
        samples[i] = static_cast<float>(0.1 * std::sin(2 * 3.14159 * 220 * t) * std::sin(2 * 3.14159 * 3 * t)) + noise(random);
    }
    return samples;
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double loadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

int runChild(const fs::path& versionFolder, const std::string& threads, int longMinutes) {
    AsrModels models;
    models.version = AsrModelVersion::v3;
    models.configuration = AsrModels::defaultConfiguration();
    const double loadSeconds = secondsOf([&] {
        models.preprocessor = ml::Model::load(versionFolder / "Preprocessor.mlmodelc");
        models.encoder = ml::Model::load(versionFolder / "Encoder.mlmodelc");
        models.decoder = ml::Model::load(versionFolder / "Decoder.mlmodelc");
        models.joint = ml::Model::load(versionFolder / "JointDecisionv3.mlmodelc");
        models.vocabulary = AsrModels::loadVocabulary(versionFolder, AsrModelVersion::v3);
    });
    // One core means one long-audio worker too; every core keeps the default workers, which
    // share the runtime's one pool.
    ASRConfig config = ASRConfig::defaultConfig();
    if (threads == "1") config.parallelChunkConcurrency = 1;
    AsrManager manager(config, models);
    const std::vector<float> clip = audio(15);
    std::vector<double> latencies;
    for (int run = 0; run < 6; ++run) {
        TdtDecoderState state(2);
        const double seconds = secondsOf([&] { manager.transcribe(clip, state); });
        if (run > 0) latencies.push_back(seconds);  // the first pays for first-use costs
    }
    std::sort(latencies.begin(), latencies.end());
    size_t tokens = 0;
    double longSeconds = 0;
    if (longMinutes > 0) {
        const std::vector<float> longAudio = audio(int64_t{longMinutes} * 60);
        longSeconds = secondsOf([&] {
            TdtDecoderState state(2);
            const ASRResult result = manager.transcribe(longAudio, state);
            tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        });
    }
    const double setMegabytes = folderMegabytes(versionFolder);
    const double peakMegabytes = statusMegabytes("VmHWM:");
    std::printf("threads %-4s load %5.1f s | 15 s clip: best %6.3f s, median %6.3f s (RTFx %5.1f) | %d min: %7.1f s, "
                "RTFx %5.1f, %zu tokens | peak RSS %6.0f MB = %.2f x set files (%4.0f MB) | load average %.1f\n",
                threads.c_str(), loadSeconds, latencies.front(), latencies[latencies.size() / 2], 15.0 / latencies.front(),
                longMinutes, longSeconds, longSeconds > 0 ? longMinutes * 60.0 / longSeconds : 0.0, tokens, peakMegabytes, peakMegabytes / setMegabytes, setMegabytes,
                loadAverage());
    std::fflush(stdout);
    return 0;
}

int runInChild(const char* self, const fs::path& modelsDirectory, const std::string& threads, const std::string& longMinutes) {
    const pid_t child = fork();
    if (child == 0) {
        setenv("SONALITH_MODEL_THREADS", threads.c_str(), 1);
        execl(self, self, "--child", modelsDirectory.c_str(), threads.c_str(), longMinutes.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string folderName = testsupport::parakeetFolderName(testsupport::ParakeetSetVersion::v3);
        if (argc == 5 && std::string(argv[1]) == "--child") {
            return runChild(fs::path(argv[2]) / folderName, argv[3], std::stoi(argv[4]));
        }
        const std::string longMinutes = argc > 2 ? argv[2] : "20";
        std::optional<testsupport::TemporaryDirectory> temporary;
        fs::path directory;
        if (argc > 1) {
            directory = argv[1];
            if (!fs::exists(directory / folderName)) testsupport::writeRealSizeParakeetSet(directory / folderName);
        } else {
            temporary.emplace();
            directory = temporary->path();
            std::printf("writing the real-sized set into %s\n", directory.c_str());
            testsupport::writeRealSizeParakeetSet(directory / folderName);
        }
        const std::string all = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
        int failures = 0;
        for (const std::string& threads : {std::string("1"), all}) failures += runInChild("/proc/self/exe", directory, threads, longMinutes) != 0;
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ParakeetRealSizeBench: %s\n", error.what());
        return 1;
    }
}
