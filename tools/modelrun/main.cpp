// modelrun BUNDLE [--function NAME] [--input NAME=FILE.npy]... [--output-dir DIR] [--repeat N]
//
// Loads a compiled model bundle, feeds each named input from a .npy file (inputs not given
// are zeros of their described shape), runs one prediction and prints one line per output:
// name, element type, shape. With --output-dir each output is written as DIR/<name>.npy in its
// own element type; with --repeat N the prediction runs N times and the median time is printed.
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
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
namespace fs = std::filesystem;

namespace {

struct Options {
    fs::path bundle;
    std::optional<std::string> functionName;
    std::map<std::string, fs::path> inputs;
    std::optional<fs::path> outputDirectory;
    int repeat = 1;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Options parseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(argument + " needs a value");
            return argv[++i];
        };
        if (argument == "--function") {
            options.functionName = value();
        } else if (argument == "--input") {
            const std::string pair = value();
            const size_t equals = pair.find('=');
            if (equals == std::string::npos || equals == 0) throw UsageError("--input takes NAME=FILE.npy, got \"" + pair + "\"");
            options.inputs[pair.substr(0, equals)] = pair.substr(equals + 1);
        } else if (argument == "--output-dir") {
            options.outputDirectory = value();
        } else if (argument == "--repeat") {
            const std::string text = value();
            try {
                options.repeat = std::stoi(text);
            } catch (const std::logic_error&) {
                options.repeat = 0;
            }
            if (options.repeat < 1) throw UsageError("--repeat needs a positive count, got \"" + text + "\"");
        } else if (!argument.empty() && argument[0] == '-') {
            throw UsageError("unknown option " + argument);
        } else if (options.bundle.empty()) {
            options.bundle = argument;
        } else {
            throw UsageError("more than one bundle given");
        }
    }
    if (options.bundle.empty()) throw UsageError("no bundle given");
    return options;
}

ml::DictionaryFeatureProvider buildInputs(const ml::Model& model, const Options& options) {
    ml::DictionaryFeatureProvider inputs;
    for (const auto& [name, file] : options.inputs) {
        if (!model.modelDescription().input(name)) throw UsageError("the model has no input named \"" + name + "\"");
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
                throw UsageError("output name \"" + description.name + "\" cannot be a file name");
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

int main(int argc, char** argv) {
    try {
        return run(parseArguments(argc, argv));
    } catch (const UsageError& error) {
        std::cerr << "modelrun: " << error.what() << "\n"
                  << "usage: modelrun BUNDLE [--function NAME] [--input NAME=FILE.npy]... [--output-dir DIR] [--repeat N]\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "modelrun: " << error.what() << "\n";
        return 1;
    }
}
