// Runs one prediction of a compiled model bundle on inputs from .npy files and prints each
// output's name, element type and shape. `modelrun --help` lists the options.
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "common/CommandLine.hpp"
#include "modelrun/NpyFile.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace sonalith;
using namespace sonalith::tools;
namespace fs = std::filesystem;

namespace {

struct Options {
    fs::path bundle;
    std::optional<std::string> functionName;
    std::map<std::string, fs::path> inputs;
    std::optional<fs::path> outputDirectory;
    int repeat = 1;
};

const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "modelrun",
        .usages = {"[options] <bundle>"},
        .description =
            "Loads a compiled model bundle, feeds each named input from a .npy file (inputs not given are\n"
            "zeros of their described shape), runs one prediction and prints one line per output: name,\n"
            "element type, shape. Any tool's --write-models or --write-set gives bundles to try it on.",
        .options = {textOption("--function", "NAME", "the bundle function to run"),
                    repeatable(textOption("--input", "NAME=FILE.npy", "feed input NAME from FILE.npy (may be repeated)")),
                    pathOption("--output-dir", "DIR", "write each output as DIR/<name>.npy in its own element type"),
                    countOption("--repeat", "N", "run the prediction N times and print the median time", 1, 1000000)}};
    return tool;
}

Options optionsOf(const CommandLine& line) {
    line.expectPositional({"<bundle>"});
    Options options;
    options.bundle = line.positional()[0];
    options.functionName = line.text("--function");
    for (const std::string& pair : line.texts("--input")) {
        const size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) {
            throw UsageError("--input must be NAME=FILE.npy (got " + pair + ")");
        }
        options.inputs[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    if (const auto directory = line.text("--output-dir")) options.outputDirectory = *directory;
    options.repeat = static_cast<int>(line.count("--repeat").value_or(1));
    return options;
}

ml::DictionaryFeatureProvider buildInputs(const ml::Model& model, const Options& options) {
    ml::DictionaryFeatureProvider inputs;
    for (const auto& [name, file] : options.inputs) {
        if (!model.modelDescription().input(name)) throw std::runtime_error("the model has no input named \"" + name + "\"");
        inputs.set(name, tools::readNpy(file));
    }
    for (const ml::FeatureDescription& input : model.modelDescription().inputs) {
        if (options.inputs.contains(input.name)) continue;
        std::vector<int64_t> shape = input.shape;
        for (int64_t& dimension : shape) dimension = std::max<int64_t>(dimension, 1);
        inputs.set(input.name, ml::MultiArray(shape, input.dataType));
    }
    return inputs;
}

int run(const Options& options) {
    ml::ModelConfiguration configuration;
    configuration.functionName = options.functionName;
    const auto model = ml::Model::load(options.bundle, configuration);
    const ml::DictionaryFeatureProvider inputs = buildInputs(*model, options);
    std::vector<double> milliseconds;
    ml::DictionaryFeatureProvider outputs;
    for (int i = 0; i < options.repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        outputs = model->prediction(inputs);
        milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    if (options.outputDirectory) fs::create_directories(*options.outputDirectory);
    for (const ml::FeatureDescription& description : model->modelDescription().outputs) {
        const ml::MultiArray* array = outputs.multiArray(description.name);
        if (!array) continue;
        std::printf("%s %s %s\n", description.name.c_str(), ml::toString(array->dataType()), ml::shapeText(array->shape()).c_str());
        if (options.outputDirectory) {
            // Output names are program identifiers, but a file name is made from them: refuse anything else.
            if (description.name.find_first_of("/\\") != std::string::npos || description.name.front() == '.') {
                throw std::runtime_error("output name \"" + description.name + "\" cannot be a file name");
            }
            tools::writeNpy(*options.outputDirectory / (description.name + ".npy"), *array);
        }
    }
    if (options.repeat > 1) {
        std::sort(milliseconds.begin(), milliseconds.end());
        std::printf("median prediction time: %.3f ms over %d runs\n", milliseconds[milliseconds.size() / 2], options.repeat);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runTool(spec(), argc, argv, [](const CommandLine& line) { return run(optionsOf(line)); }); }
