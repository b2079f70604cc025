// The real-sized Parakeet v3 set (random fp16 weights, see Tests/Support/ParakeetRealSizeSet.hpp)
// through AsrManager, on one core and on every core:
//   clip      latency of a 15 s clip (best and median of five, after one warm-up window)
//   long      real-time factor of each long length (one run each), through the chunked road
//   memory    the process's peak resident memory against the size of the set's files
//   processor the process's processor time per clip or per audio second, steadier than wall
//             time on a busy machine
//
//   ParakeetRealSizeBench [<models-directory> [<long-minutes>[,<long-minutes>...] [one|all|both]]]
//
// Without a directory it writes the set into a temporary one first (about 1.3 GB); a missing set
// in a given directory is written there and kept. Long minutes default to 20; 0 runs the clip
// alone. Threads default to both: one core, then every core. The clip and each length run in a
// child process of their own, started with SONALITH_MODEL_THREADS set since the runtime reads that
// once, so each printed peak memory is that length's own, loading included.
#include "BenchTiming.hpp"
#include "Platform/Host/HostFacts.hpp"
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ParakeetModelSet.hpp"
#include "Support/ParakeetRealSizeSet.hpp"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// The whole process's processor time: on a busy machine it moves less than wall time, so it
// shows a change in the work done that the wall clock hides.
double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double loadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

AsrModels loadModels(const fs::path& versionFolder) {
    AsrModels models;
    models.version = AsrModelVersion::v3;
    models.configuration = AsrModels::defaultConfiguration();
    models.preprocessor = ml::Model::load(versionFolder / "Preprocessor.mlmodelc");
    models.encoder = ml::Model::load(versionFolder / "Encoder.mlmodelc");
    models.decoder = ml::Model::load(versionFolder / "Decoder.mlmodelc");
    models.joint = ml::Model::load(versionFolder / "JointDecisionv3.mlmodelc");
    models.vocabulary = AsrModels::loadVocabulary(versionFolder, AsrModelVersion::v3);
    return models;
}

size_t tokenCount(const ASRResult& result) { return result.tokenTimings ? result.tokenTimings->size() : 0; }

std::string memoryText(const fs::path& versionFolder) {
    const double setMegabytes = folderMegabytes(versionFolder);
    const double peakMegabytes = statusMegabytes("VmHWM:");
    char text[128];
    std::snprintf(text, sizeof text, "peak RSS %6.0f MB = %.2f x set files (%4.0f MB)", peakMegabytes,
                  peakMegabytes / setMegabytes, setMegabytes);
    return text;
}

// One child: the clip (minutes 0) or one long run, so that the peak memory it prints is that
// length's own, loading included.
int runChild(const fs::path& versionFolder, const std::string& threads, int minutes) {
    AsrModels models;
    const double loadSeconds = secondsOf([&] { models = loadModels(versionFolder); });
    // One core means one long-audio worker too; every core keeps the default workers, which
    // share the runtime's one pool.
    ASRConfig config = ASRConfig::defaultConfig();
    if (threads == "1") config.parallelChunkConcurrency = 1;
    AsrManager manager(config, models);
    if (minutes == 0) {
        const std::vector<float> clip = audio(15);
        std::vector<double> latencies;
        size_t tokens = 0;
        double processor = 0;
        for (int run = 0; run < 6; ++run) {
            TdtDecoderState state(2);
            const double processorBefore = processorSeconds();
            const double seconds = secondsOf([&] { tokens = tokenCount(manager.transcribe(clip, state)); });
            if (run == 0) continue;  // the first pays for first-use costs
            latencies.push_back(seconds);
            processor += processorSeconds() - processorBefore;
        }
        std::sort(latencies.begin(), latencies.end());
        std::printf("threads %-4s load %5.1f s | 15 s clip: best %6.3f s, median %6.3f s (RTFx %5.1f), %zu tokens, "
                    "processor %.2f s per clip | %s | load average %.1f\n",
                    threads.c_str(), loadSeconds, latencies.front(), latencies[latencies.size() / 2],
                    15.0 / latencies.front(), tokens, processor / static_cast<double>(latencies.size()),
                    memoryText(versionFolder).c_str(), loadAverage());
    } else {
        const std::vector<float> longAudio = audio(int64_t{minutes} * 60);
        size_t tokens = 0;
        const double processorBefore = processorSeconds();
        const double seconds = secondsOf([&] {
            TdtDecoderState state(2);
            tokens = tokenCount(manager.transcribe(longAudio, state));
        });
        const double processor = processorSeconds() - processorBefore;
        std::printf("threads %-4s load %5.1f s | %d min: %7.1f s, RTFx %5.1f, %zu tokens, processor %.3f s per audio s | %s | "
                    "load average %.1f\n",
                    threads.c_str(), loadSeconds, minutes, seconds, minutes * 60.0 / seconds, tokens,
                    processor / (minutes * 60.0), memoryText(versionFolder).c_str(), loadAverage());
    }
    std::fflush(stdout);
    return 0;
}

int runInChild(const char* self, const fs::path& modelsDirectory, const std::string& threads, int minutes) {
    const pid_t child = fork();
    if (child == 0) {
        setenv("SONALITH_MODEL_THREADS", threads.c_str(), 1);
        const std::string minutesText = std::to_string(minutes);
        execl(self, self, "--child", modelsDirectory.c_str(), threads.c_str(), minutesText.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A kept set is rewritten when it was written by an older form of the writer (whose transcripts
// were empty, so the decoding loop went unmeasured); a stamp beside it names the form.
void writeSetUnlessCurrent(const fs::path& directory, const std::string& folderName) {
    const std::string form = "tokens every third frame\n";
    const fs::path stamp = directory / (folderName + ".form");
    std::string written;
    if (std::ifstream source{stamp}) std::getline(source, written, '\0');
    if (fs::exists(directory / folderName) && written == form) return;
    fs::remove_all(directory / folderName);
    testsupport::writeRealSizeParakeetSet(directory / folderName);
    std::ofstream(stamp, std::ios::trunc) << form;
}

// "2,20" -> {2, 20}; zeros are dropped (the clip always runs).
std::vector<int> minutesList(const std::string& text) {
    std::vector<int> minutes;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t comma = std::min(text.find(',', from), text.size());
        const int value = std::stoi(text.substr(from, comma - from));
        if (value < 0) throw std::invalid_argument("long minutes must not be negative (got " + std::to_string(value) + ")");
        if (value > 0) minutes.push_back(value);
        from = comma + 1;
    }
    return minutes;
}

std::vector<std::string> threadCounts(const std::string& choice) {
    const std::string all = std::to_string(host::usableProcessorCount());
    if (choice == "all") return {all};
    if (choice == "one") return {"1"};
    if (choice == "both") return {"1", all};
    throw std::invalid_argument("threads must be one, all or both (got \"" + choice + "\")");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string folderName = testsupport::parakeetFolderName(testsupport::ParakeetSetVersion::v3);
        if (argc == 5 && std::string(argv[1]) == "--child") {
            return runChild(fs::path(argv[2]) / folderName, argv[3], std::stoi(argv[4]));
        }
        const std::vector<int> minutes = minutesList(argc > 2 ? argv[2] : "20");
        const std::vector<std::string> threads = threadCounts(argc > 3 ? argv[3] : "both");
        std::optional<testsupport::TemporaryDirectory> temporary;
        fs::path directory;
        if (argc > 1) {
            directory = argv[1];
            writeSetUnlessCurrent(directory, folderName);
        } else {
            temporary.emplace();
            directory = temporary->path();
            std::printf("writing the real-sized set into %s\n", directory.c_str());
            testsupport::writeRealSizeParakeetSet(directory / folderName);
        }
        int failures = 0;
        for (const std::string& count : threads) {
            failures += runInChild("/proc/self/exe", directory, count, 0) != 0;
            for (const int length : minutes) failures += runInChild("/proc/self/exe", directory, count, length) != 0;
        }
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ParakeetRealSizeBench: %s\n", error.what());
        return 1;
    }
}
