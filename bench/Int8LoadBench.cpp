// Load time and resident memory of a real-sized int8 encoder: 24 conformer blocks at width
// 1,024 (feed-forward 4,096, about 0.6 GB of int8 weights, 2.4 GB once dequantised to fp32),
// with one scale per tensor and with one scale per output channel. Each load runs in a fresh
// child process, so "resident after load" is what a service holds once its model is loaded.
//
//   Int8LoadBench [folder]   (default: $TMPDIR/int8-load-bench; bundles are written once and reused)
//
// Run with SONALITH_MODEL_THREADS=1 for the single-core figures.
#include "BenchTiming.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using sonalith::testsupport::ConformerShape;
using sonalith::testsupport::ConformerWriter;
using sonalith::testsupport::ModelBundleBuilder;
namespace benchsupport = sonalith::benchsupport;

namespace {

constexpr int blocks = 24;
constexpr int loadsPerVariant = 3;

ConformerShape int8Shape(bool perChannel) {
    return {.dtype = "fp32", .int8Weights = true, .int8PerChannelScales = perChannel};
}

void writeBundle(const fs::path& bundle, bool perChannel) {
    ModelBundleBuilder builder(ModelBundleBuilder::Dialect::v1_0);
    std::mt19937 random(1234);
    const ConformerShape shape = int8Shape(perChannel);
    builder.input("features", "fp32", {1, shape.frames, shape.width});
    builder.output(ConformerWriter(builder, shape, random).blocks("features", blocks));
    builder.write(bundle);
}

// Runs `work` in a child process and waits for it; the child's own memory figures are its own.
template <typename Work>
bool inChild(Work&& work) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 0;
        try {
            work();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            status = 1;
        }
        std::fflush(stdout);
        std::_Exit(status);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void measureLoad(const fs::path& bundle, const char* variant) {
    const double before = benchsupport::statusMegabytes("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    const auto model = sonalith::ml::Model::load(bundle);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-12s load %6.2f s   resident after load %7.0f MB (before %4.0f MB)   peak %7.0f MB\n", variant, seconds,
                benchsupport::statusMegabytes("VmRSS:"), before, benchsupport::statusMegabytes("VmHWM:"));
}

}  // namespace

int main(int argc, char** argv) {
    const char* temporary = std::getenv("TMPDIR");
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path(temporary ? temporary : "/tmp") / "int8-load-bench";
    benchsupport::printLoadAverage();
    for (const bool perChannel : {false, true}) {
        const char* variant = perChannel ? "per-channel" : "per-tensor";
        const fs::path bundle = folder / (std::string(variant) + ".mlmodelc");
        if (!fs::exists(bundle / "weights" / "weight.bin")) {
            fs::create_directories(folder);
            std::printf("writing %s\n", bundle.c_str());
            if (!inChild([&] { writeBundle(bundle, perChannel); })) return 1;
        }
        std::printf("weight file %.0f MB\n", static_cast<double>(fs::file_size(bundle / "weights" / "weight.bin")) / 1e6);
        for (int i = 0; i < loadsPerVariant; ++i) {
            if (!inChild([&] { measureLoad(bundle, variant); })) return 1;
        }
    }
    benchsupport::printLoadAverage();
    return 0;
}
