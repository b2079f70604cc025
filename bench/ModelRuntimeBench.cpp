// Model runtime speed, each figure next to a baseline measured in the same run:
//   BM_ConformerEncoder: achieved GFLOP/s of a 4-block conformer (width 1024, 8 heads, FF 4096,
//     depthwise kernel 9, 188 frames) beside OpenBLAS sgemm GFLOP/s on the FF product's shape.
//   BM_DecoderStep: microseconds per prediction of a decoder step (LSTM 640 + linear 1024x640)
//     beside the same products called directly with cblas_sgemv; the difference is the
//     runtime's per-call overhead.
//   BM_ConcurrentConformer: predictions per second of 1 or 4 threads predicting on one shared
//     conformer, with OpenBLAS's own thread count (blas_threads:0) or one BLAS thread each
//     (blas_threads:1) or two (blas_threads:2), as the long-audio recogniser workers do.
#include "Platform/ModelRuntime/Model.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <mutex>
#include <random>

using namespace sonalith::ml;
using sonalith::testsupport::ModelBundleBuilder;
using sonalith::testsupport::TemporaryDirectory;
using Blob = ModelBundleBuilder::BlobStorage;

namespace {

constexpr int64_t frames = 188;
constexpr int64_t width = 1024;
constexpr int64_t heads = 8;
constexpr int64_t headWidth = width / heads;
constexpr int64_t ffWidth = 4096;
constexpr int64_t kernelTaps = 9;
constexpr int blocks = 4;

std::vector<float> randomValues(size_t count, float scale, std::mt19937& random) {
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(count);
    for (float& value : values) value = distribution(random);
    return values;
}

class ConformerWriter {
public:
    explicit ConformerWriter(ModelBundleBuilder& builder) : b_(builder) {}

    void write() {
        b_.input("features", "fp16", {1, frames, width});
        b_.constInts("ln_axes", {1}, {-1})
            .constInts("heads_shape", {4}, {1, static_cast<int32_t>(frames), static_cast<int32_t>(heads), static_cast<int32_t>(headWidth)})
            .constInts("flat_shape", {3}, {1, static_cast<int32_t>(frames), static_cast<int32_t>(width)})
            .constInts("to_heads", {4}, {0, 2, 1, 3})
            .constInts("to_channels", {3}, {0, 2, 1})
            .constFloats("half", "fp16", {}, {0.5f})
            .constFloats("scale", "fp16", {}, {1.0f / std::sqrt(static_cast<float>(headWidth))});
        std::string x = "features";
        for (int i = 0; i < blocks; ++i) x = block(x, "b" + std::to_string(i) + "_");
        b_.output(x);
    }

    // Multiply-adds of one prediction, counted as 2 FLOPs each.
    static double flops() {
        const double linear = 2.0 * frames * width;
        const double perBlock = 2 * 2 * linear * ffWidth + 4 * linear * width + 2.0 * 2 * heads * frames * frames * headWidth +
                                linear * 2 * width + linear * width + 2.0 * frames * width * kernelTaps;
        return blocks * perBlock;
    }

private:
    using Shape = std::vector<int64_t>;

    std::string var(const std::string& name) { return name; }

    void weight(const std::string& name, Shape shape, float scale) {
        size_t count = 1;
        for (int64_t d : shape) count *= static_cast<size_t>(d);
        b_.constFloats(name, "fp16", shape, randomValues(count, scale, random_), Blob::weightFile);
    }

    std::string layerNorm(const std::string& x, const std::string& p) {
        weight(p + "gamma", {width}, 1.0f);
        weight(p + "beta", {width}, 0.1f);
        b_.op("layer_norm", {{"x", x}, {"axes", "ln_axes"}, {"gamma", p + "gamma"}, {"beta", p + "beta"}, {"epsilon", b_.floatScalar(1e-5f, "fp16")}},
              {{p + "out", "fp16", {1, frames, width}}});
        return p + "out";
    }

    std::string linear(const std::string& x, const std::string& p, int64_t in, int64_t out, Shape shape) {
        weight(p + "w", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
        weight(p + "b", {out}, 0.01f);
        b_.op("linear", {{"x", x}, {"weight", p + "w"}, {"bias", p + "b"}}, {{p + "out", "fp16", std::move(shape)}});
        return p + "out";
    }

    std::string residual(const std::string& x, const std::string& y, const std::string& p, bool halve) {
        std::string added = y;
        if (halve) {
            b_.op("mul", {{"x", y}, {"y", "half"}}, {{p + "halved", "fp16", {1, frames, width}}});
            added = p + "halved";
        }
        b_.op("add", {{"x", x}, {"y", added}}, {{p + "res", "fp16", {1, frames, width}}});
        return p + "res";
    }

    std::string feedForward(const std::string& x, const std::string& p) {
        const std::string n = layerNorm(x, p + "ln_");
        const std::string up = linear(n, p + "up_", width, ffWidth, {1, frames, ffWidth});
        b_.op("silu", {{"x", up}}, {{p + "act", "fp16", {1, frames, ffWidth}}});
        const std::string down = linear(p + "act", p + "down_", ffWidth, width, {1, frames, width});
        return residual(x, down, p, true);
    }

    std::string attention(const std::string& x, const std::string& p) {
        const std::string n = layerNorm(x, p + "ln_");
        const Shape split{1, frames, heads, headWidth};
        const Shape headsFirst{1, heads, frames, headWidth};
        std::string parts[3];
        const char* names[3] = {"q", "k", "v"};
        for (int i = 0; i < 3; ++i) {
            const std::string q = linear(n, p + names[i] + "_", width, width, {1, frames, width});
            b_.op("reshape", {{"x", q}, {"shape", "heads_shape"}}, {{p + names[i] + "_split", "fp16", split}});
            b_.op("transpose", {{"x", p + names[i] + "_split"}, {"perm", "to_heads"}}, {{p + names[i] + "_heads", "fp16", headsFirst}});
            parts[i] = p + names[i] + "_heads";
        }
        b_.op("matmul", {{"x", parts[0]}, {"y", parts[1]}, {"transpose_x", b_.boolScalar(false)}, {"transpose_y", b_.boolScalar(true)}},
              {{p + "scores", "fp16", {1, heads, frames, frames}}});
        b_.op("mul", {{"x", p + "scores"}, {"y", "scale"}}, {{p + "scaled", "fp16", {1, heads, frames, frames}}});
        b_.op("softmax", {{"x", p + "scaled"}, {"axis", b_.intScalar(-1)}}, {{p + "weights", "fp16", {1, heads, frames, frames}}});
        b_.op("matmul", {{"x", p + "weights"}, {"y", parts[2]}, {"transpose_x", b_.boolScalar(false)}, {"transpose_y", b_.boolScalar(false)}},
              {{p + "context", "fp16", headsFirst}});
        b_.op("transpose", {{"x", p + "context"}, {"perm", "to_heads"}}, {{p + "context_t", "fp16", split}});
        b_.op("reshape", {{"x", p + "context_t"}, {"shape", "flat_shape"}}, {{p + "context_flat", "fp16", {1, frames, width}}});
        return residual(x, linear(p + "context_flat", p + "o_", width, width, {1, frames, width}), p, false);
    }

    std::string convolution(const std::string& x, const std::string& p) {
        const std::string n = layerNorm(x, p + "ln_");
        const std::string up = linear(n, p + "pw1_", width, 2 * width, {1, frames, 2 * width});
        b_.op("split", {{"x", up}, {"num_splits", b_.intScalar(2)}, {"axis", b_.intScalar(-1)}},
              {{p + "a", "fp16", {1, frames, width}}, {p + "g", "fp16", {1, frames, width}}});
        b_.op("sigmoid", {{"x", p + "g"}}, {{p + "gate", "fp16", {1, frames, width}}});
        b_.op("mul", {{"x", p + "a"}, {"y", p + "gate"}}, {{p + "glu", "fp16", {1, frames, width}}});
        b_.op("transpose", {{"x", p + "glu"}, {"perm", "to_channels"}}, {{p + "channels", "fp16", {1, width, frames}}});
        weight(p + "dw", {width, 1, kernelTaps}, 0.3f);
        b_.op("conv", {{"x", p + "channels"}, {"weight", p + "dw"}, {"strides", b_.ints({1})}, {"pad_type", b_.string("same")},
                       {"dilations", b_.ints({1})}, {"groups", b_.intScalar(static_cast<int32_t>(width))}},
              {{p + "dw_out", "fp16", {1, width, frames}}});
        weight(p + "bn_mean", {width}, 0.1f);
        b_.constFloats(p + "bn_var", "fp16", {width}, std::vector<float>(width, 1.0f));
        weight(p + "bn_gamma", {width}, 1.0f);
        weight(p + "bn_beta", {width}, 0.1f);
        b_.op("batch_norm", {{"x", p + "dw_out"}, {"mean", p + "bn_mean"}, {"variance", p + "bn_var"}, {"gamma", p + "bn_gamma"},
                             {"beta", p + "bn_beta"}, {"epsilon", b_.floatScalar(1e-5f, "fp16")}},
              {{p + "bn", "fp16", {1, width, frames}}});
        b_.op("silu", {{"x", p + "bn"}}, {{p + "act", "fp16", {1, width, frames}}});
        b_.op("transpose", {{"x", p + "act"}, {"perm", "to_channels"}}, {{p + "frames", "fp16", {1, frames, width}}});
        return residual(x, linear(p + "frames", p + "pw2_", width, width, {1, frames, width}), p, false);
    }

    std::string block(const std::string& x, const std::string& p) {
        std::string y = feedForward(x, p + "ff1_");
        y = attention(y, p + "att_");
        y = convolution(y, p + "conv_");
        y = feedForward(y, p + "ff2_");
        return layerNorm(y, p + "final_");
    }

    ModelBundleBuilder& b_;
    std::mt19937 random_{1234};
};

double sgemmGflops(int m, int n, int k) {
    std::mt19937 random(7);
    const auto a = randomValues(static_cast<size_t>(m) * k, 1.0f, random);
    const auto b = randomValues(static_cast<size_t>(k) * n, 1.0f, random);
    std::vector<float> c(static_cast<size_t>(m) * n);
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
    ModelBundleBuilder builder;
    ConformerWriter(builder).write();
    const auto model = Model::load(builder.write(directory.path() / "conformer.mlmodelc"));
    std::mt19937 random(3);
    MultiArray features({1, frames, width}, MultiArrayDataType::Float16);
    const auto values = randomValues(static_cast<size_t>(frames * width), 1.0f, random);
    for (int64_t i = 0; i < features.count(); ++i) features.setValue(i, values[static_cast<size_t>(i)]);
    const DictionaryFeatureProvider inputs({{"features", features}});
    for (auto _ : state) {
        benchmark::DoNotOptimize(model->prediction(inputs));
    }
    const double sgemm = sgemmGflops(static_cast<int>(frames), static_cast<int>(ffWidth), static_cast<int>(width));
    const double achieved = ConformerWriter::flops() * static_cast<double>(state.iterations()) / 1e9;
    state.counters["GFLOPs"] = benchmark::Counter(achieved, benchmark::Counter::kIsRate);
    state.counters["sgemm_GFLOPs"] = sgemm;
}
BENCHMARK(BM_ConformerEncoder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// OpenBLAS's thread count is process-wide: the benchmark sets it for its run (after a first
// prediction has applied the runtime's own policy) and restores the policy's count afterwards.
// blas_threads:0 is the count OpenBLAS starts with.
const int defaultBlasThreads = openblas_get_num_threads();

void BM_ConcurrentConformer(benchmark::State& state) {
    static TemporaryDirectory directory;
    static std::shared_ptr<Model> model;
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        ModelBundleBuilder builder;
        ConformerWriter(builder).write();
        model = Model::load(builder.write(directory.path() / "conformer.mlmodelc"));
    });
    std::mt19937 random(3 + static_cast<unsigned>(state.thread_index()));
    MultiArray features({1, frames, width}, MultiArrayDataType::Float16);
    const auto values = randomValues(static_cast<size_t>(frames * width), 1.0f, random);
    for (int64_t i = 0; i < features.count(); ++i) features.setValue(i, values[static_cast<size_t>(i)]);
    const DictionaryFeatureProvider inputs({{"features", features}});
    int policyThreads = 0;
    if (state.thread_index() == 0) {
        benchmark::DoNotOptimize(model->prediction(inputs));
        policyThreads = openblas_get_num_threads();
        openblas_set_num_threads(state.range(0) == 0 ? defaultBlasThreads : static_cast<int>(state.range(0)));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(model->prediction(inputs));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) openblas_set_num_threads(policyThreads);
}
BENCHMARK(BM_ConcurrentConformer)->ArgName("blas_threads")->Arg(0)->Arg(1)->Arg(2)->Threads(1)->Threads(4)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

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

}  // namespace

BENCHMARK_MAIN();
