// Model runtime speed, each figure next to a baseline measured in the same run:
//   BM_ConformerEncoder: milliseconds and achieved GFLOP/s of a 4-block conformer (8 heads,
//     depthwise kernel 9, 188 frames) at width 512 (feed-forward 2,048, fp32 weights: the shape
//     other runtimes are compared on; and again with fp16 weights and values) and at width 1,024
//     (feed-forward 4,096, fp16 weights and values, as in the Parakeet encoder), beside
//     single-threaded OpenBLAS sgemm GFLOP/s on the feed-forward product's shape.
//   BM_DecoderStep: microseconds per prediction of a decoder step (LSTM 640 + linear 1024x640)
//     beside the same products called directly with cblas_sgemv; the difference is the
//     runtime's per-call overhead.
//   BM_ConcurrentConformer: predictions per second of 1 or 4 threads predicting on one shared
//     width-1,024 conformer, sharing the runtime's one intra-op pool, as the long-audio
//     recogniser workers do.
// The pool has one thread per CPU; run once more with SONALITH_MODEL_THREADS=1 for the
// single-core figures.
// Two modes serve the side-by-side with another runtime (scripts/compare-ort) instead of the
// benchmarks: --export-conformer=DIR writes the width-512 conformer with fp16 weights (the
// bundle, an input and this runtime's output for it, as .npy), and --time-conformer=RUNS,WARMUPS
// prints the milliseconds of each of RUNS predictions after WARMUPS unmeasured ones.
#include "Platform/ModelRuntime/Model.hpp"
#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string_view>

using namespace sonalith::ml;
using sonalith::testsupport::ConformerShape;
using sonalith::testsupport::ConformerWriter;
using sonalith::testsupport::ModelBundleBuilder;
using sonalith::testsupport::TemporaryDirectory;
using Blob = ModelBundleBuilder::BlobStorage;

namespace {

// The reference conformer other runtimes are timed on, and the same stack at the Parakeet width.
constexpr int blocks = 4;
const ConformerShape kNarrowFp32{.width = 512, .ffWidth = 2048, .dtype = "fp32"};
const ConformerShape kNarrowFp16{.width = 512, .ffWidth = 2048};
const ConformerShape kWideFp16{};

std::vector<float> randomValues(size_t count, float scale, std::mt19937& random) {
    return sonalith::testsupport::randomValues(static_cast<int64_t>(count), scale, random);
}

std::filesystem::path writeConformer(const std::filesystem::path& directory, const ConformerShape& shape) {
    ModelBundleBuilder builder;
    std::mt19937 random(1234);
    builder.input("features", shape.dtype, {1, shape.frames, shape.width});
    builder.output(ConformerWriter(builder, shape, random).blocks("features", blocks));
    return builder.write(directory / ("conformer-" + std::to_string(shape.width) + ".mlmodelc"));
}

// The builder and its copy of the weights are gone before the model is loaded, so the
// process's peak memory is the model's.
std::shared_ptr<Model> conformerModel(const std::filesystem::path& directory, const ConformerShape& shape) {
    return Model::load(writeConformer(directory, shape));
}

const ConformerShape& conformerShape(int64_t width, bool isHalf) {
    if (width != 512) return kWideFp16;
    return isHalf ? kNarrowFp16 : kNarrowFp32;
}

DictionaryFeatureProvider conformerInputs(const ConformerShape& shape, unsigned seed) {
    std::mt19937 random(seed);
    MultiArray features({1, shape.frames, shape.width},
                        shape.dtype == "fp32" ? MultiArrayDataType::Float32 : MultiArrayDataType::Float16);
    const auto values = randomValues(static_cast<size_t>(shape.frames * shape.width), 1.0f, random);
    for (int64_t i = 0; i < features.count(); ++i) features.setValue(i, values[static_cast<size_t>(i)]);
    return DictionaryFeatureProvider({{"features", features}});
}

double sgemmGflops(int m, int n, int k) {
    std::mt19937 random(7);
    const auto a = randomValues(static_cast<size_t>(m) * k, 1.0f, random);
    const auto b = randomValues(static_cast<size_t>(k) * n, 1.0f, random);
    std::vector<float> c(static_cast<size_t>(m) * n);
    openblas_set_num_threads(1);  // the runtime's own setting for OpenBLAS
    auto multiply = [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
    };
    multiply();
    const int repeats = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) multiply();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 2.0 * m * n * k * repeats / seconds / 1e9;
}

void BM_ConformerEncoder(benchmark::State& state) {
    TemporaryDirectory directory;
    const ConformerShape& shape = conformerShape(state.range(0), state.range(1) != 0);
    const auto model = conformerModel(directory.path(), shape);
    const DictionaryFeatureProvider inputs = conformerInputs(shape, 3);
    benchmark::DoNotOptimize(model->prediction(inputs));
    for (auto _ : state) {
        benchmark::DoNotOptimize(model->prediction(inputs));
    }
    const double sgemm = sgemmGflops(static_cast<int>(shape.frames), static_cast<int>(shape.ffWidth), static_cast<int>(shape.width));
    ModelBundleBuilder unused;
    std::mt19937 random(1);
    const double achieved = ConformerWriter(unused, shape, random).flops(blocks) * static_cast<double>(state.iterations()) / 1e9;
    state.counters["GFLOPs"] = benchmark::Counter(achieved, benchmark::Counter::kIsRate);
    state.counters["sgemm_GFLOPs"] = sgemm;
}
BENCHMARK(BM_ConformerEncoder)
    ->ArgNames({"width", "fp16"})
    ->Args({512, 0})
    ->Args({512, 1})
    ->Args({1024, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_ConcurrentConformer(benchmark::State& state) {
    static TemporaryDirectory directory;
    static std::shared_ptr<Model> model;
    static std::once_flag loaded;
    std::call_once(loaded, [] { model = conformerModel(directory.path(), kWideFp16); });
    const DictionaryFeatureProvider inputs = conformerInputs(kWideFp16, 3 + static_cast<unsigned>(state.thread_index()));
    benchmark::DoNotOptimize(model->prediction(inputs));
    for (auto _ : state) {
        benchmark::DoNotOptimize(model->prediction(inputs));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcurrentConformer)->Threads(1)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

constexpr int64_t lstmWidth = 640;
constexpr int64_t projection = 1024;

std::shared_ptr<Model> decoderStepModel(const std::filesystem::path& directory) {
    std::mt19937 random(11);
    ModelBundleBuilder b;
    const float scale = 1.0f / std::sqrt(static_cast<float>(lstmWidth));
    b.input("x", "fp32", {1, 1, lstmWidth})
        .input("h_in", "fp32", {1, lstmWidth})
        .input("c_in", "fp32", {1, lstmWidth})
        .constFloats("w_ih", "fp32", {4 * lstmWidth, lstmWidth}, randomValues(4 * lstmWidth * lstmWidth, scale, random), Blob::weightFile)
        .constFloats("w_hh", "fp32", {4 * lstmWidth, lstmWidth}, randomValues(4 * lstmWidth * lstmWidth, scale, random), Blob::weightFile)
        .constFloats("bias", "fp32", {4 * lstmWidth}, randomValues(4 * lstmWidth, 0.1f, random), Blob::weightFile)
        .constFloats("proj_w", "fp32", {projection, lstmWidth}, randomValues(projection * lstmWidth, scale, random), Blob::weightFile)
        .op("lstm", {{"x", "x"}, {"initial_h", "h_in"}, {"initial_c", "c_in"}, {"weight_ih", "w_ih"}, {"weight_hh", "w_hh"},
                     {"bias", "bias"}, {"direction", b.string("forward")}, {"output_sequence", b.boolScalar(true)}},
            {{"seq", "fp32", {1, 1, lstmWidth}}, {"h_out", "fp32", {1, lstmWidth}}, {"c_out", "fp32", {1, lstmWidth}}})
        .op("linear", {{"x", "seq"}, {"weight", "proj_w"}}, {{"decoder", "fp32", {1, 1, projection}}})
        .output("decoder")
        .output("h_out")
        .output("c_out");
    return Model::load(b.write(directory / "decoder.mlmodelc"));
}

// The decoder step's arithmetic without the runtime: gate products, cell update, projection.
double directStepMicroseconds() {
    std::mt19937 random(5);
    const auto wih = randomValues(4 * lstmWidth * lstmWidth, 0.04f, random);
    const auto whh = randomValues(4 * lstmWidth * lstmWidth, 0.04f, random);
    const auto proj = randomValues(projection * lstmWidth, 0.04f, random);
    std::vector<float> x(lstmWidth, 0.1f), h(lstmWidth), c(lstmWidth), gates(4 * lstmWidth), out(projection);
    auto step = [&] {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * lstmWidth, lstmWidth, 1.0f, wih.data(), lstmWidth, x.data(), 1, 0.0f, gates.data(), 1);
        cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * lstmWidth, lstmWidth, 1.0f, whh.data(), lstmWidth, h.data(), 1, 1.0f, gates.data(), 1);
        for (int64_t j = 0; j < lstmWidth; ++j) {
            const float i = 1.0f / (1.0f + std::exp(-gates[j]));
            const float f = 1.0f / (1.0f + std::exp(-gates[lstmWidth + j]));
            const float o = 1.0f / (1.0f + std::exp(-gates[2 * lstmWidth + j]));
            c[j] = f * c[j] + i * std::tanh(gates[3 * lstmWidth + j]);
            h[j] = o * std::tanh(c[j]);
        }
        cblas_sgemv(CblasRowMajor, CblasNoTrans, projection, lstmWidth, 1.0f, proj.data(), lstmWidth, h.data(), 1, 0.0f, out.data(), 1);
    };
    step();
    const int repeats = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) step();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / repeats;
}

void BM_DecoderStep(benchmark::State& state) {
    TemporaryDirectory directory;
    const auto model = decoderStepModel(directory.path());
    MultiArray x({1, 1, lstmWidth}, MultiArrayDataType::Float32);
    x.fill(0.1);
    // The recurrent state lives in padded arrays that the model overwrites in place, as the
    // transcription loop does.
    MultiArray h({1, lstmWidth}, MultiArrayDataType::Float32);
    MultiArray c({1, lstmWidth}, MultiArrayDataType::Float32);
    const DictionaryFeatureProvider inputs({{"x", x}, {"h_in", h}, {"c_in", c}});
    PredictionOptions options;
    options.outputBackings.emplace("h_out", h);
    options.outputBackings.emplace("c_out", c);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(model->prediction(inputs, options));
    }
    const double perCall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations());
    const double direct = directStepMicroseconds();
    state.counters["call_us"] = perCall;
    state.counters["direct_us"] = direct;
    state.counters["overhead_us"] = perCall - direct;
}
BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

// `array` widened to fp32 as a .npy file (format 1.0, little-endian, row-major).
void writeNpy(const std::filesystem::path& path, const MultiArray& array) {
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (";
    for (int64_t d : array.shape()) header += std::to_string(d) + ", ";
    header += "), }";
    constexpr size_t prefix = 10;  // magic, version, header length
    header.append((64 - (prefix + header.size() + 1) % 64) % 64, ' ');
    header += '\n';
    const std::filesystem::path partial = path.string() + ".partial";
    std::ofstream out(partial, std::ios::binary);
    out.write("\x93NUMPY\x01\x00", 8);
    out.put(static_cast<char>(header.size() & 0xff)).put(static_cast<char>(header.size() >> 8));
    out << header;
    for (int64_t i = 0; i < array.count(); ++i) {
        const float value = static_cast<float>(array[i]);
        out.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write " + partial.string());
    std::filesystem::rename(partial, path);
}

int exportConformer(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    const auto model = Model::load(writeConformer(directory, kNarrowFp16));
    const DictionaryFeatureProvider inputs = conformerInputs(kNarrowFp16, 3);
    writeNpy(directory / "input.npy", *inputs.multiArray("features"));
    const DictionaryFeatureProvider outputs = model->prediction(inputs);
    writeNpy(directory / "output.npy", *outputs.features().begin()->second.multiArrayValue());
    return 0;
}

// "RUNS,WARMUPS" as two counts.
std::pair<int, int> runsAndWarmups(std::string_view text) {
    const size_t comma = text.find(',');
    int counts[2] = {-1, -1};
    const std::string_view parts[2] = {text.substr(0, comma), comma == text.npos ? "" : text.substr(comma + 1)};
    for (int i = 0; i < 2; ++i) {
        const char* end = parts[i].data() + parts[i].size();
        const auto [stop, error] = std::from_chars(parts[i].data(), end, counts[i]);
        if (error != std::errc() || stop != end || counts[i] < 0) {
            throw std::invalid_argument("expected RUNS,WARMUPS (two whole numbers), found \"" + std::string(text) + "\"");
        }
    }
    return {counts[0], counts[1]};
}

int timeConformer(std::string_view counts) {
    const auto [runs, warmups] = runsAndWarmups(counts);
    TemporaryDirectory directory;
    const auto model = conformerModel(directory.path(), kNarrowFp16);
    const DictionaryFeatureProvider inputs = conformerInputs(kNarrowFp16, 3);
    for (int i = 0; i < warmups; ++i) benchmark::DoNotOptimize(model->prediction(inputs));
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model->prediction(inputs));
        std::printf("%.4f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view exportFlag = "--export-conformer=";
    constexpr std::string_view timeFlag = "--time-conformer=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        try {
            if (argument.starts_with(exportFlag)) return exportConformer(argument.substr(exportFlag.size()));
            if (argument.starts_with(timeFlag)) return timeConformer(argument.substr(timeFlag.size()));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ModelRuntimeBench: %s: %s\n", argv[i], error.what());
            return 2;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
