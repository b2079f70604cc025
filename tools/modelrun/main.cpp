// Runs one prediction of a compiled model bundle on inputs from .npy files and prints each
// output's name, element type and shape, or with --describe prints what the bundle takes and
// returns without running it. `modelrun --help` lists the options.
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/Shared/StringUtils.hpp"
#include "common/CommandLine.hpp"
#include "common/ModelFolders.hpp"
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

// The parsed command line. `inputs` is keyed by input name, so a NAME given twice with --input
// keeps the file from its last occurrence. The help text takes the default of `repeat` from
// `Options{}.repeat`, so changing it here also changes what --help prints.
struct Options {
    fs::path bundle;
    std::optional<std::string> functionName;
    std::map<std::string, fs::path> inputs;
    std::optional<fs::path> outputDirectory;
    int repeat = 1;
    bool isDescribe = false;
};

// These options only matter when a prediction runs, so optionsOf refuses each of them next to
// --describe.
const std::vector<std::string> kRunOptions{"--input", "--output-dir", "--repeat"};

// The spec is built once, on the first call, and kept for the process. --repeat is limited to 1
// through 1000000, a range that also keeps the later cast to int exact.
const ToolSpec& spec() {
    static const ToolSpec tool{
        .name = "modelrun",
        .usages = {"[--function NAME] [--input NAME=FILE.npy]... [--output-dir DIR] [--repeat N] <bundle>",
                   "--describe [--function NAME] <bundle>"},
        .description =
            "Loads a compiled model bundle (a *.mlmodelc folder), feeds each named input from a .npy file,\n"
            "runs one prediction and prints one line per output: name, element type, shape. The .npy files\n"
            "hold float32, float16, float64 or int32 elements in C order, little-endian.\n"
            "--describe prints what the bundle takes and returns instead, without running it: one line per\n"
            "input, state and output, \"input|state|output <name> <element type> <shape>\", a shape with -1\n"
            "where the program leaves a dimension open, followed by the other shapes a flexible input\n"
            "accepts; a bundle of several functions is described function by function, each after a line\n"
            "\"function <name>\" (\"(default)\" marks the one that runs without --function).\n"
            "Any tool's --write-set DIR writes bundles to try it on.",
        .options = {withDefault(textOption("--function", "NAME", "the bundle function to run or describe"),
                                "the bundle's default function: the one its metadata.json names, else its only "
                                "one, else main; --describe: every function"),
                    withDefault(repeatable(textOption("--input", "NAME=FILE.npy",
                                                      "feed input NAME from FILE.npy; give it once per input")),
                                "zeros of the input's described shape, an open dimension taken as 1"),
                    withDefault(pathOption("--output-dir", "DIR", "write each output as DIR/<name>.npy in its own element type"),
                                "outputs are only printed"),
                    withDefault(countOption("--repeat", "N",
                                            "run the prediction N times and print the median time on standard error",
                                            1, 1000000),
                                std::to_string(Options{}.repeat)),
                    flagOption("--describe", "print the bundle's inputs, states and outputs without running a prediction")},
        .takesFileNames = true};
    return tool;
}

// expectPositional comes first because it checks for exactly one positional, and only then can
// positional()[0] be read. The text is split at its first '=', so "x=y=z.npy" feeds input "x" from
// "y=z.npy".
Options optionsOf(const CommandLine& line) {
    line.expectPositional({"<bundle>"});
    Options options;
    options.bundle = line.positional()[0];
    options.isDescribe = line.has("--describe");
    if (options.isDescribe) line.refuseAll(kRunOptions, "--describe");
    options.functionName = line.text("--function");
    for (const std::string& pair : line.texts("--input")) {
        const size_t equals = pair.find('=');
        // This rejects a pair with no '=', an empty name ("=a.npy") or an empty file ("x="). For
        // example, "mel=a.npy" has equals at 3, which is neither 0 nor size - 1, so it is
        // accepted.
        if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) {
            throw UsageError("--input must be NAME=FILE.npy (got " + pair + ")");
        }
        options.inputs[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    if (const auto directory = line.text("--output-dir")) options.outputDirectory = *directory;
    // Without --repeat the prediction runs once.
    options.repeat = static_cast<int>(line.count("--repeat").value_or(1));
    return options;
}

// The given files are read first, and each name must be one of the model's described inputs. Every
// described input that was not given then gets an array built from its described type and shape.
// The element values of that array are whatever ml::MultiArray's constructor sets; the help text
// calls them zeros.
ml::DictionaryFeatureProvider buildInputs(const ml::Model& model, const Options& options) {
    ml::DictionaryFeatureProvider inputs;
    for (const auto& [name, file] : options.inputs) {
        if (!model.modelDescription().input(name)) throw std::runtime_error("the model has no input named \"" + name + "\"");
        inputs.set(name, tools::readNpy(file));
    }
    for (const ml::FeatureDescription& input : model.modelDescription().inputs) {
        if (options.inputs.contains(input.name)) continue;
        std::vector<int64_t> shape = input.shape;
        // An open dimension (-1) and a zero both become 1. For example, [1, -1, 80] becomes [1, 1,
        // 80].
        for (int64_t& dimension : shape) dimension = std::max<int64_t>(dimension, 1);
        inputs.set(input.name, ml::MultiArray(shape, input.dataType));
    }
    return inputs;
}

// A set's folder given where one of its bundles is meant: name the bundles it holds, rather than
// the runtime's "model.mil is missing", which reads as a damaged bundle.
void refuseFolderOfBundles(const fs::path& path) {
    // The error_code overloads keep a missing or unreadable path from throwing here, so
    // Model::load reports it instead. A folder with its own model.mil is taken to be a bundle.
    std::error_code error;
    if (!fs::is_directory(path, error) || fs::exists(path / "model.mil", error)) return;
    std::vector<std::string> bundles = bundlesIn(path);
    // A folder that holds no bundles is left for the runtime to report.
    if (bundles.empty()) return;
    // Each bundle is prefixed with the given folder, so every name printed can be passed back as
    // <bundle> as it stands.
    for (std::string& bundle : bundles) bundle = (path / bundle).string();
    throw std::runtime_error(path.string() + " is a folder of bundles, not a bundle: give one of " +
                             StringUtils::joined(bundles, ", "));
}

// Multi-arrays and states print their element type; any other feature prints its feature type.
std::string elementText(const ml::FeatureDescription& feature) {
    const bool isArray = feature.type == ml::FeatureType::multiArray || feature.type == ml::FeatureType::state;
    return isArray ? ml::toString(feature.dataType) : ml::toString(feature.type);
}

// " accepts [1, >=16, 16000-480000]", " accepts [1, 100], [1, 200]", or nothing for a fixed shape.
std::string acceptedShapesText(const ml::ShapeConstraint& constraint) {
    using Kind = ml::ShapeConstraint::Kind;
    // Enumerated shapes are listed one after another, with " accepts " only before the first.
    if (constraint.kind == Kind::enumerated) {
        std::string text;
        for (const auto& shape : constraint.enumeratedShapes) text += (text.empty() ? " accepts " : ", ") + ml::shapeText(shape);
        return text;
    }
    if (constraint.kind == Kind::range) {
        std::string text;
        for (const auto& [lower, upper] : constraint.sizeRanges) {
            // Each dimension's range is printed in one of three forms. Equal bounds give the
            // single size, a negative upper bound means no upper limit and gives ">=lower", and
            // anything else gives "lower-upper". For example, (16000, 480000) prints
            // "16000-480000".
            const std::string size = lower == upper ? std::to_string(lower)
                                     : upper < 0    ? ">=" + std::to_string(lower)
                                                    : std::to_string(lower) + "-" + std::to_string(upper);
            text += (text.empty() ? "" : ", ") + size;
        }
        return " accepts [" + text + "]";
    }
    return "";
}

// Each feature prints one line: role, name, element type and shape, followed by the accepted
// shapes, which are empty for a fixed shape.
void printFeatures(const char* role, const std::vector<ml::FeatureDescription>& features) {
    for (const ml::FeatureDescription& feature : features) {
        std::printf("%s %s %s %s%s\n", role, feature.name.c_str(), elementText(feature).c_str(), ml::shapeText(feature.shape).c_str(),
                    acceptedShapesText(feature.shapeConstraint).c_str());
    }
}

void printSignature(const ml::ModelDescription& description) {
    printFeatures("input", description.inputs);
    printFeatures("state", description.states);
    printFeatures("output", description.outputs);
}

// Each function is loaded on its own: the runtime describes a function only once it has read
// the weights it uses, so a described signature is one that really loads. Every function is
// loaded before anything is printed, so a bundle that fails halfway prints no partial list.
int describe(const Options& options) {
    ml::ModelConfiguration configuration;
    configuration.functionName = options.functionName;
    // The first load uses the requested function, or the bundle's default when none was given. Its
    // description supplies both the list of functions and which one is the default.
    const ml::ModelDescription described = ml::Model::load(options.bundle, configuration)->modelDescription();
    // With --function, or with a single function, the signature is printed with no "function"
    // header lines.
    if (options.functionName || described.functionNames.size() < 2) {
        printSignature(described);
        return 0;
    }
    std::vector<ml::ModelDescription> functions;
    for (const std::string& name : described.functionNames) {
        configuration.functionName = name;
        // The default function's description was already loaded above, so it is reused rather than
        // loaded a second time.
        functions.push_back(name == described.functionName
                                ? described
                                : ml::Model::load(options.bundle, configuration)->modelDescription());
    }
    for (const ml::ModelDescription& function : functions) {
        // The default is recognised by its name matching the function the first load chose.
        const bool isDefault = function.functionName == described.functionName;
        std::printf("function %s%s\n", function.functionName.c_str(), isDefault ? " (default)" : "");
        printSignature(function);
    }
    return 0;
}

int run(const Options& options) {
    // The folder check runs before the --describe branch, so both modes give the same advice for a
    // folder of bundles.
    refuseFolderOfBundles(options.bundle);
    if (options.isDescribe) return describe(options);
    ml::ModelConfiguration configuration;
    configuration.functionName = options.functionName;
    const auto model = ml::Model::load(options.bundle, configuration);
    // The inputs are built once and reused by every repeat, so the time measured covers the
    // prediction call alone.
    const ml::DictionaryFeatureProvider inputs = buildInputs(*model, options);
    std::vector<double> milliseconds;
    ml::DictionaryFeatureProvider outputs;
    for (int i = 0; i < options.repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // Each run replaces `outputs`, so only the last run's outputs are printed and written.
        outputs = model->prediction(inputs);
        milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // The directory is created only when --output-dir is given, and it is created before any
    // output is written.
    if (options.outputDirectory) fs::create_directories(*options.outputDirectory);
    for (const ml::FeatureDescription& description : model->modelDescription().outputs) {
        const ml::MultiArray* array = outputs.multiArray(description.name);
        // An output the provider does not hold as a multi-array is skipped: it is neither printed
        // nor written.
        if (!array) continue;
        std::printf("%s %s %s\n", description.name.c_str(), ml::toString(array->dataType()), ml::shapeText(array->shape()).c_str());
        if (options.outputDirectory) {
            // Output names are program identifiers, but a file name is made from them: refuse anything else.
            if (description.name.find_first_of("/\\") != std::string::npos || description.name.front() == '.') {
                throw std::runtime_error("output name \"" + description.name + "\" cannot be a file name");
            }
            // Each output is written in its own element type, through writeNpy's temporary file
            // and rename.
            tools::writeNpy(*options.outputDirectory / (description.name + ".npy"), *array);
        }
    }
    if (options.repeat > 1) {
        // After sorting, the element at size / 2 is the median, and for an even count it is the
        // upper middle one. For example, runs of 3, 1, 4 and 2 ms sort to [1, 2, 3, 4], and index
        // 2 gives 3 ms. A single run prints no timing.
        std::sort(milliseconds.begin(), milliseconds.end());
        // A timing is a diagnostic, not a result: it goes where the summaries of every tool go.
        std::fprintf(stderr, "median prediction time: %.3f ms over %d runs\n", milliseconds[milliseconds.size() / 2],
                     options.repeat);
    }
    return 0;
}

}  // namespace

// runTool parses argv against the spec before the lambda builds the Options and runs them.
int main(int argc, char** argv) { return runTool(spec(), argc, argv, [](const CommandLine& line) { return run(optionsOf(line)); }); }
