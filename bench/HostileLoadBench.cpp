// Ceilings of hostile inputs: for each crafted model bundle or request line, the time until it
// is loaded or refused (wall and cpu) and the peak memory it costs, as a multiple of its own
// size. Each case runs in a child process of its own, so its peak resident memory is measured
// alone.
//
//   hostile_load_bench            all cases
//   hostile_load_bench <name>     the cases whose name contains <name>
#include "KestSpeech/RequestReader.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ModelPackageWriter.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using sonalith::testsupport::ModelBundleBuilder;
using sonalith::testsupport::Proto;
using sonalith::testsupport::TemporaryDirectory;

namespace {

struct Case {
    const char* name;
    // Prepares the input (outside the measurement) and returns its size in bytes and the action.
    std::function<std::pair<size_t, std::function<std::string()>>(const fs::path& scratch)> prepare;
};

long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// User and system time of this process: on a shared machine the wall time says more about the
// neighbours than about the case.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A one-op bundle whose files the case then replaces.
fs::path baseBundle(const fs::path& scratch) {
    ModelBundleBuilder builder;
    builder.input("x", "fp32", {1, 4}).op("add", {{"x", "x"}, {"y", "x"}}, {{"y", "fp32", {1, 4}}}).output("y");
    return builder.write(scratch / "m.mlmodelc");
}

std::string refusal(const sonalith::ml::ModelError& error) {
    const std::string text = error.what();
    const size_t quoteEnd = text.find("\": ");
    return "refused: " + text.substr(quoteEnd == std::string::npos ? 0 : quoteEnd + 3, 90);
}

std::string loadOutcome(const fs::path& bundle) {
    try {
        sonalith::ml::Model::load(bundle);
        return "loaded";
    } catch (const sonalith::ml::ModelError& error) {
        return refusal(error);
    }
}

// Loads the bundle and runs it once on zeros (its one input is x [1]).
std::string predictionOutcome(const fs::path& bundle) {
    using namespace sonalith::ml;
    try {
        const auto model = Model::load(bundle);
        const DictionaryFeatureProvider inputs({{"x", FeatureValue(MultiArray({1}, MultiArrayDataType::Float32))}});
        model->prediction(inputs);
        return "predicted";
    } catch (const ModelError& error) {
        return refusal(error);
    }
}

// A package whose one constant is an immediate of `elements` packed uint4 values: before the
// cap, each became a decimal number of program text.
std::pair<size_t, std::function<std::string()>> packageCase(const fs::path& scratch, uint64_t elements) {
    using sonalith::testsupport::tensorType;
    const std::string packed(elements / 2, '\x21');
    const Proto constant =
        Proto().message(2, tensorType(35, {elements})).message(3, Proto().message(1, Proto().message(7, Proto().bytes(1, packed))));
    const std::string spec = sonalith::testsupport::scaleModelSpec(constant);
    const fs::path package = sonalith::testsupport::writePackage(scratch, spec);
    return {spec.size(), [package, out = scratch / "compiled"] {
                try {
                    sonalith::ml::compileModel(package, out);
                    return std::string("compiled");
                } catch (const sonalith::ml::ModelError& error) {
                    return refusal(error);
                }
            }};
}

std::pair<size_t, std::function<std::string()>> bundleCase(const fs::path& bundle, size_t bytes) {
    return {bytes, [bundle] { return loadOutcome(bundle); }};
}

// A bundle whose program holds `statements` and returns `results`; its input is x [1, 4].
std::pair<size_t, std::function<std::string()>> programCase(const fs::path& scratch, const std::string& statements,
                                                            const std::string& results) {
    const fs::path bundle = baseBundle(scratch);
    const std::string text =
        "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1, 4]> x) {\n" + statements + "  } -> (" + results + ");\n}\n";
    writeText(bundle / "model.mil", text);
    writeText(bundle / "metadata.json", "[{}]");
    return bundleCase(bundle, text.size());
}

std::vector<Case> cases() {
    return {
        {"metadataNesting200KB",
         [](const fs::path& scratch) {
             const fs::path bundle = baseBundle(scratch);
             const std::string text = "[{\"userDefinedMetadata\":{\"deep\":" + std::string(100'000, '[') +
                                      std::string(100'000, ']') + "}}]";
             writeText(bundle / "metadata.json", text);
             return bundleCase(bundle, text.size());
         }},
        {"program20MBofStatements",
         [](const fs::path& scratch) {
             std::string statements;
             int count = 0;
             while (statements.size() < (20u << 20)) {
                 const std::string name = "v" + std::to_string(count++);
                 statements += "    tensor<fp32, [1, 4]> " + name + " = add(x = x, y = x)[name = string(\"" + name + "\")];\n";
             }
             return programCase(scratch, statements, "x");
         }},
        {"inlineLiteralAtTheCap",
         [](const fs::path& scratch) {
             std::string values = "0x1p+0";
             for (int i = 1; i < (1 << 20); ++i) values += ", 0x1p+0";
             return programCase(scratch, "    tensor<fp32, [1024, 1024]> c = const()[name = string(\"c\"), val = "
                                         "tensor<fp32, [1024, 1024]>([" + values + "])];\n", "x");
         }},
        {"inlineLiteralPastTheCap",
         [](const fs::path& scratch) {
             std::string values = "1";
             for (int i = 1; i < (4 << 20); ++i) values += ", 1";
             return programCase(scratch, "    tensor<int32, [4]> c = const()[name = string(\"c\"), val = "
                                         "tensor<int32, [4]>([" + values + "])];\n", "x");
         }},
        {"hundredThousandResults",
         [](const fs::path& scratch) {
             std::string statements, results;
             for (int i = 0; i < 100'000; ++i) {
                 const std::string name = "r" + std::to_string(i);
                 statements += "    tensor<fp32, [1, 4]> " + name + " = add(x = x, y = x)[name = string(\"" + name + "\")];\n";
                 results += (i ? ", " : "") + name;
             }
             return programCase(scratch, statements, results);
         }},
        {"predictionAsking4GiB",
         [](const fs::path& scratch) -> std::pair<size_t, std::function<std::string()>> {
             // A budget of 1 GiB stands for a machine smaller than the value asked for.
             sonalith::ml::setMemoryBudgetBytes(int64_t{1} << 30);
             ModelBundleBuilder builder;
             builder.input("x", "fp32", {1})
                 .op("fill", {{"shape", builder.ints({32768, 32768})}, {"value", builder.floatScalar(1)}},
                     {{"big", "fp32", {32768, 32768}}})
                 .op("reduce_sum", {{"x", "big"}}, {{"total", "fp32", {}}})
                 .op("add", {{"x", "x"}, {"y", "total"}}, {{"y", "fp32", {1}}})
                 .output("y");
             const fs::path bundle = builder.write(scratch / "fill.mlmodelc");
             return {fs::file_size(bundle / "model.mil"), [bundle] { return predictionOutcome(bundle); }};
         }},
        {"metadataStateTo4GiB",
         [](const fs::path& scratch) {
             ModelBundleBuilder builder;
             builder.input("x", "fp16", {1, 7})
                 .state("acc", "fp16", {1, 7})
                 .op("read_state", {{"input", "acc"}}, {{"old", "fp16", {1, 7}}})
                 .op("add", {{"x", "old"}, {"y", "x"}}, {{"sum", "fp16", {1, 7}}})
                 .output("sum");
             const fs::path bundle = builder.write(scratch / "state.mlmodelc");
             std::string text = builder.metadataText();
             // Only the state's record: the program fixes its [1, 7] as well.
             text.replace(text.find("\"[1, 7]\"", text.find("stateSchema")), 8, "\"[65536, 32768]\"");
             writeText(bundle / "metadata.json", text);
             return bundleCase(bundle, text.size());
         }},
        {"packageImmediateAtTheCap", [](const fs::path& scratch) { return packageCase(scratch, uint64_t{1} << 20); }},
        {"packageImmediatePastTheCap", [](const fs::path& scratch) { return packageCase(scratch, uint64_t{4} << 20); }},
        {"requestLineOfNesting5MB",
         [](const fs::path&) -> std::pair<size_t, std::function<std::string()>> {
             const size_t levels = (kest::maxRequestLineBytes - 64) / 2;
             auto line = std::make_shared<std::string>("{\"id\":1,\"method\":\"status\",\"x\":" + std::string(levels, '[') +
                                                       std::string(levels, ']') + "}");
             return {line->size(), [line] { return kest::decodeRequestLine(*line) ? "decoded" : "refused"; }};
         }},
    };
}

// Runs the action and writes its line to `out`. Called in a process forked after the
// preparation, whose peak resident memory starts at what is resident now, so the preparation's
// own peak (building a 20 MB text) does not hide the action's.
void measure(const Case& item, size_t bytes, const std::function<std::string()>& action, int out) {
    const long before = peakKilobytes();
    const double cpuBefore = cpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    const std::string outcome = action();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = cpuSeconds() - cpuBefore;
    const long grown = std::max(peakKilobytes() - before, 0L);
    char line[512];
    std::snprintf(line, sizeof line, "%-26s %9.2f MB %8.3f s %8.3f s %9.1f MB %8.2fx  %s\n", item.name,
                  static_cast<double>(bytes) / 1e6, seconds, cpu, static_cast<double>(grown) / 1024.0,
                  static_cast<double>(grown) * 1024.0 / static_cast<double>(bytes), outcome.c_str());
    [[maybe_unused]] const ssize_t written = ::write(out, line, std::strlen(line));
}

// Prepares the case and measures it in a process forked for it; the scratch folder is removed
// once the measurement has ended.
void prepareAndMeasure(const Case& item, int out) {
    TemporaryDirectory scratch;
    auto [bytes, action] = item.prepare(scratch.path());
    const pid_t measured = ::fork();
    if (measured == 0) {
        measure(item, bytes, action, out);
        ::_exit(0);
    }
    int status = 0;
    if (measured > 0) ::waitpid(measured, &status, 0);
}

void runCase(const Case& item) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        prepareAndMeasure(item, pipeFds[1]);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    char buffer[512] = {0};
    const ssize_t count = ::read(pipeFds[0], buffer, sizeof buffer - 1);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (count > 0) {
        std::fputs(buffer, stdout);
    } else {
        std::printf("%-26s crashed (status %d)\n", item.name, status);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("%-26s %12s %10s %10s %12s %9s  %s\n", "case", "input", "wall", "cpu", "peak growth", "multiple", "outcome");
    for (const Case& item : cases()) {
        if (argc > 1 && std::string(item.name).find(argv[1]) == std::string::npos) continue;
        std::fflush(stdout);
        runCase(item);
    }
    return 0;
}
