/*
 * Loads a compiled ML Program bundle into a Model. It checks the folder and model.mil, reads the
 * optional metadata.json, parses the program, picks one function and builds a LoadedProgram from
 * it and the bundle's weights. It then merges the program's signature with the metadata into a
 * ModelDescription and rejects any disagreement between the two. Predictions hand inputs and that
 * description to the LoadedProgram. Stateful ones first require a State made for the same
 * canonical bundle path, then lock it and check its buffers against the declared states.
 * `filesReadByLoad` scans the tokens of model.mil to list the files a load would read.
 */
#include "Platform/ModelRuntime/Model.hpp"

#include "Platform/ModelRuntime/ArrayConversion.hpp"
#include "Platform/ModelRuntime/Formats/BundleFile.hpp"
#include "Platform/ModelRuntime/Formats/BundleMetadata.hpp"
#include "Platform/ModelRuntime/Formats/MilLexer.hpp"
#include "Platform/ModelRuntime/Formats/MilParser.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"
#include "Platform/ModelRuntime/LoadedProgram.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Platform/ModelRuntime/WeightCache.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace sonalith::ml {

namespace fs = std::filesystem;

namespace {

// 1 << 30 bytes (1 GiB) is the size limit passed when reading metadata.json and model.mil.
constexpr std::uintmax_t maxTextFileBytes = std::uintmax_t{1} << 30;
// The only model type name metadata.json may give, besides leaving it empty.
constexpr const char* programTypeName = "MLModelType_mlProgram";

// Precedence is the configuration, then the metadata's default, then a sole function, then "main".
// For example, functions "prefill" and "generate" with neither name set give "main", and `load`
// then fails while listing both.
std::string chooseFunction(const MilProgram& program, const BundleMetadata& metadata, const ModelConfiguration& configuration) {
    if (configuration.functionName) return *configuration.functionName;
    if (!metadata.defaultFunctionName.empty()) return metadata.defaultFunctionName;
    if (program.functions.size() == 1) return program.functions[0].name;
    return "main";
}

// Produces text such as `"prefill", "generate"` for the error message, or "none" when the program
// has no functions.
std::string functionList(const MilProgram& program) {
    std::string text;
    for (size_t i = 0; i < program.functions.size(); ++i) text += (i ? ", \"" : "\"") + program.functions[i].name + "\"";
    return text.empty() ? "none" : text;
}

// An exact name match wins. Otherwise the unnamed entry is used only when no entry carries a name
// or this is the default function. So with entries "" and "prefill", a non-default "generate" gets
// nullptr, meaning no documentation and no name check.
const BundleMetadata::Function* schemaFor(const BundleMetadata& metadata, const std::string& name, bool isDefault) {
    bool hasNamedEntries = false;
    for (const auto& entry : metadata.functions) {
        if (entry.name == name) return &entry;
        hasNamedEntries = hasNamedEntries || !entry.name.empty();
    }
    return !hasNamedEntries || isDefault ? metadata.function("") : nullptr;
}

// Features by name, so that a program with many results is described in linear time.
class FeatureIndex {
public:
    // try_emplace keeps the first of duplicate names. The stored pointers point into `list`, so
    // the index must not outlive it, which holds because callers keep both in one scope.
    explicit FeatureIndex(const std::vector<FeatureDescription>& list) {
        for (const auto& feature : list) byName_.try_emplace(feature.name, &feature);
    }
    const FeatureDescription* find(const std::string& name) const {
        const auto found = byName_.find(name);
        return found == byName_.end() ? nullptr : found->second;
    }

private:
    std::unordered_map<std::string, const FeatureDescription*> byName_;
};

// metadata.json may fill in a dimension the program leaves open, never change one it fixes:
// a state declared [1] must not become gigabytes because a description says so.
void checkFixedDimensions(const std::string& name, const Shape& declared, const Shape& documented,
                          const std::string& errorPrefix) {
    // Reads `documented` at every declared index, so the caller passes only equal ranks. Declared
    // [1, -1] accepts documented [1, 128], while documented [4, 128] throws.
    for (size_t i = 0; i < declared.size(); ++i) {
        if (declared[i] >= 0 && documented[i] != declared[i]) {
            throw ModelError(ModelError::Kind::malformed, errorPrefix + ": metadata.json gives \"" + name + "\" the shape " +
                                                              shapeText(documented) + ", but the program fixes it as " +
                                                              shapeText(declared));
        }
    }
}

// Starts from the program's tensor type and lets the documentation override the element type,
// text, optionality and shape constraint. A documented shape replaces the program's only when the
// ranks match and every fixed dimension agrees; a shape of another rank is ignored.
FeatureDescription describe(const std::string& name, const TensorType& type, FeatureType featureType,
                            const FeatureDescription* documented, const std::string& errorPrefix) {
    FeatureDescription description;
    description.name = name;
    description.type = featureType;
    description.dataType = multiArrayTypeOf(type.dtype);
    description.shape = type.shape;
    if (documented) {
        description.dataType = documented->dataType;
        description.shortDescription = documented->shortDescription;
        description.isOptional = documented->isOptional;
        description.shapeConstraint = documented->shapeConstraint;
        if (documented->shape.size() == type.shape.size()) {
            checkFixedDimensions(name, type.shape, documented->shape, errorPrefix);
            description.shape = documented->shape;
        }
    }
    return description;
}

// metadata.json and the program must agree on the feature names; the program wins on types.
void checkListed(const std::vector<FeatureDescription>& documented, const std::vector<FeatureDescription>& actual,
                 const std::string& errorPrefix, const std::string& what, const std::string& function) {
    // Every documented name must exist in the program. The reverse check, that every program
    // feature is documented, runs only when the metadata documents at least one feature of this
    // kind, so a metadata file without that list is accepted.
    const FeatureIndex actualIndex(actual);
    const FeatureIndex documentedIndex(documented);
    for (const auto& feature : documented) {
        if (!actualIndex.find(feature.name)) {
            throw ModelError(ModelError::Kind::malformed, errorPrefix + ": metadata.json lists " + what + " \"" + feature.name +
                                                              "\", which function \"" + function + "\" does not have");
        }
    }
    if (documented.empty()) return;
    for (const auto& feature : actual) {
        if (!documentedIndex.find(feature.name)) {
            throw ModelError(ModelError::Kind::malformed, errorPrefix + ": function \"" + function + "\" has " + what + " \"" +
                                                              feature.name + "\", which metadata.json does not list");
        }
    }
}

// Features are listed in the program's order with metadata merged in. Without a schema, the empty
// lists leave the program's types alone and make every `checkListed` pass. The name checks run
// after all features are described, so a fixed-dimension conflict is reported first.
ModelDescription buildDescription(const LoadedProgram& loaded, const MilProgram& program, const BundleMetadata& metadata,
                                  const std::string& errorPrefix, bool isDefault) {
    ModelDescription description;
    description.functionName = loaded.functionName();
    for (const MilFunction& function : program.functions) description.functionNames.push_back(function.name);
    description.userMetadata = metadata.userDefined;
    const BundleMetadata::Function* schema = schemaFor(metadata, loaded.functionName(), isDefault);
    // A static empty list gives the references below something that outlives this call when there
    // is no schema.
    static const std::vector<FeatureDescription> none;
    const auto& inputs = schema ? schema->inputs : none;
    const auto& outputs = schema ? schema->outputs : none;
    const auto& states = schema ? schema->states : none;
    const FeatureIndex inputIndex(inputs);
    const FeatureIndex outputIndex(outputs);
    const FeatureIndex stateIndex(states);
    for (const auto& input : loaded.inputs()) {
        description.inputs.push_back(describe(input.name, input.type, input.isString ? FeatureType::string : FeatureType::multiArray,
                                              inputIndex.find(input.name), errorPrefix));
    }
    for (size_t i = 0; i < loaded.outputNames().size(); ++i) {
        const std::string& name = loaded.outputNames()[i];
        const bool isString = loaded.outputTypes()[i].dtype == DType::String;
        description.outputs.push_back(describe(name, loaded.outputTypes()[i], isString ? FeatureType::string : FeatureType::multiArray,
                                               outputIndex.find(name), errorPrefix));
    }
    for (const auto& state : loaded.states()) {
        description.states.push_back(
            describe(state.name, state.type, FeatureType::state, stateIndex.find(state.name), errorPrefix));
    }
    checkListed(inputs, description.inputs, errorPrefix, "input", loaded.functionName());
    checkListed(outputs, description.outputs, errorPrefix, "output", loaded.functionName());
    checkListed(states, description.states, errorPrefix, "state", loaded.functionName());
    return description;
}

}  // namespace

// The identity is the weakly canonical path, so different spellings of one bundle path compare
// equal. If canonicalizing fails, the path as given is used.
Model::Model(fs::path bundlePath, ModelConfiguration configuration, std::shared_ptr<const LoadedProgram> program,
             ModelDescription description)
    : bundlePath_(std::move(bundlePath)),
      configuration_(std::move(configuration)),
      program_(std::move(program)),
      description_(std::move(description)) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(bundlePath_, error);
    bundleIdentity_ = (error ? bundlePath_ : canonical).string();
}

Model::~Model() = default;

std::shared_ptr<Model> Model::load(const fs::path& bundlePath, const ModelConfiguration& configuration) {
    // Validates first, so an empty function name fails before the filesystem is touched.
    configuration.validate();
    const std::string errorPrefix = "cannot load model \"" + bundlePath.string() + "\"";
    std::error_code error;
    // The error_code overload makes a folder that cannot be queried report as missing instead of
    // throwing filesystem_error.
    if (!fs::is_directory(bundlePath, error)) {
        throw ModelError(ModelError::Kind::missingFile, errorPrefix + ": bundle folder is missing");
    }
    const fs::path programPath = bundlePath / "model.mil";
    if (!fs::exists(programPath, error)) {
        // A link loop or a folder that cannot be searched is not a missing file.
        if (error) throw ModelError(ModelError::Kind::malformed, errorPrefix + ": model.mil cannot be read: " + error.message());
        // The sibling files are probed only to word the failure: a package manifest means the
        // bundle needs compiling, and an espresso network means a bundle of another kind.
        if (fs::exists(bundlePath / "Manifest.json", error)) {
            throw ModelError(ModelError::Kind::unsupported, errorPrefix + ": a model package must be compiled first (compileModel)");
        }
        if (fs::exists(bundlePath / "model.espresso.net", error)) {
            throw ModelError(ModelError::Kind::unsupported, errorPrefix + ": not an ML Program bundle");
        }
        throw ModelError(ModelError::Kind::missingFile, errorPrefix + ": model.mil is missing");
    }
    BundleMetadata metadata;
    // metadata.json is optional. When it is absent, `metadata` keeps its defaults, with no default
    // function name and no function entries.
    if (const fs::path metadataPath = bundlePath / "metadata.json"; fs::exists(metadataPath, error)) {
        metadata = parseBundleMetadata(readBundleTextFile(bundlePath, "metadata.json", errorPrefix, maxTextFileBytes), errorPrefix + ": metadata.json");
        if (!metadata.modelTypeName.empty() && metadata.modelTypeName != programTypeName) {
            throw ModelError(ModelError::Kind::unsupported,
                             errorPrefix + ": model type \"" + metadata.modelTypeName + "\" is not an ML Program");
        }
    }
    const std::string programText = readBundleTextFile(bundlePath, "model.mil", errorPrefix, maxTextFileBytes);
    MilProgram program;
    try {
        program = parseMilProgram(programText, "model.mil");
    } catch (const ModelError& parseError) {
        throw ModelError(parseError.kind, errorPrefix + ": " + parseError.what());
    }
    const std::string functionName = chooseFunction(program, metadata, configuration);
    const MilFunction* function = program.function(functionName);
    if (!function) {
        throw ModelError(ModelError::Kind::invalidInput, errorPrefix + ": function \"" + functionName +
                                                             "\" is not in the program (functions: " + functionList(program) + ")");
    }
    WeightCache weights(bundlePath, errorPrefix);
    auto loaded = std::make_shared<const LoadedProgram>(*function, weights, errorPrefix, "model.mil");
    kernels::prepareProducts();
    // When metadata names no default, "main" counts as the default. With a default of "generate",
    // loading "prefill" gives false, which matters in `schemaFor`.
    const bool isDefault = metadata.defaultFunctionName.empty() ? functionName == "main" : functionName == metadata.defaultFunctionName;
    ModelDescription description = buildDescription(*loaded, program, metadata, errorPrefix, isDefault);
    // Uses plain new because the constructor is private and make_shared could not reach it.
    return std::shared_ptr<Model>(new Model(bundlePath, configuration, std::move(loaded), std::move(description)));
}

// Every string of the program that names a weight file counts, wherever it stands: naming one
// too many costs a look at a file, missing one would hide a change of what the load read.
std::vector<fs::path> Model::filesReadByLoad(const fs::path& bundlePath) {
    // Both files are always named, even when metadata.json is absent. Further names are added once
    // each by a linear search.
    std::vector<fs::path> files{"model.mil", "metadata.json"};
    try {
        const std::string programText = readBundleTextFile(bundlePath, "model.mil", bundlePath.string(), maxTextFileBytes);
        MilTokenStream tokens(programText, "model.mil");
        // Every string token is tested, not only weight arguments, so no reference can be missed
        // wherever it appears.
        for (MilToken token = tokens.next(); token.kind != MilToken::Kind::end; token = tokens.next()) {
            if (token.kind != MilToken::Kind::string) continue;
            const std::optional<fs::path> file = WeightCache::fileNamedBy(token.text);
            if (file && std::find(files.begin(), files.end(), *file) == files.end()) files.push_back(*file);
        }
    } catch (const ModelError&) {
        // Its load fails on the same fault, before it reads any weight file.
    }
    return files;
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& inputs, const PredictionOptions& options) const {
    // A stateless run passes a null State.
    return program_->run(inputs, nullptr, options, description_);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& inputs, State& state, const PredictionOptions& options) const {
    // Compared by bundle identity, not by Model, so a State from one function's Model serves
    // another function of the same bundle.
    if (state.bundle() != bundleIdentity_) {
        throw ModelError(ModelError::Kind::invalidInput, "the State was made by another model");
    }
    // The guard holds the lock through both the layout check and the run, so no other prediction
    // changes the buffers in between.
    const auto guard = state.lock();
    checkStateLayout(state);
    return program_->run(inputs, &state, options, description_);
}

std::shared_ptr<State> Model::makeState() const {
    std::map<std::string, MultiArray> buffers;
    for (const FeatureDescription& state : description_.states) {
        std::vector<int64_t> shape = state.shape;
        for (int64_t& dimension : shape) {
            // A negative dimension has no size to allocate, so such a state cannot be created.
            if (dimension < 0) {
                throw ModelError(ModelError::Kind::unsupported, "state \"" + state.name + "\" has an open dimension");
            }
        }
        buffers.emplace(state.name, MultiArray(shape, state.dataType));
    }
    return std::make_shared<State>(bundleIdentity_, std::move(buffers));
}

// Each declared state needs a buffer of the same name, element type and exact shape. Extra buffers
// in the State are tolerated. Each mismatch is reported with the declared type and shape.
void Model::checkStateLayout(State& state) const {
    for (const FeatureDescription& declared : description_.states) {
        const std::vector<std::string> names = state.names();
        const bool held = std::find(names.begin(), names.end(), declared.name) != names.end();
        if (held) {
            const MultiArray& buffer = state.buffer(declared.name);
            if (buffer.dataType() == declared.dataType && buffer.shape() == declared.shape) continue;
        }
        throw ModelError(ModelError::Kind::invalidInput, "the State has no buffer \"" + declared.name + "\" of type " +
                                                             toString(declared.dataType) + " " + shapeText(declared.shape) +
                                                             " as function \"" + description_.functionName + "\" declares");
    }
}

}  // namespace sonalith::ml
