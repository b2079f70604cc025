#pragma once

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/State.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace sonalith::ml {

class LoadedProgram;

// A compiled model bundle (`X.mlmodelc`, ML Program kind) loaded for the CPU.
//
// `load` reads everything the model needs (program, weights, description) at once, so the
// bundle folder may change or disappear afterwards. A loaded Model is immutable: any number of
// threads may run predictions on one Model at the same time, each with its own inputs (a
// stateful prediction additionally locks its State).
//
// Large products are split across one pool of threads shared by every prediction (one per
// CPU, or SONALITH_MODEL_THREADS): a prediction alone uses every core, and concurrent ones
// share the pool instead of oversubscribing the machine (see Kernels/IntraOpPool.hpp).
// SONALITH_BLAS_THREADS sets OpenBLAS's threads for its matrix-vector calls (default 1).
//
// Errors are ModelError: missingFile / malformed / unsupported when loading (the message names
// the bundle, the file and, for program text, the line), invalidInput for a missing or
// misshapen input feature, executionFailed when an op rejects its operands.
class Model {
public:
    static std::shared_ptr<Model> load(const std::filesystem::path& bundlePath,
                                       const ModelConfiguration& configuration = {});

    // The files of the bundle that `load` reads, relative to it, as the bundle stands now:
    // model.mil, metadata.json (read when it is there, so named when it is not) and every weight
    // file model.mil names. Nothing else in the folder is read, whatever it holds; a load only
    // looks further when model.mil is missing, to word its failure. A program that cannot be
    // read or split into tokens fails its load before any weight file is read.
    static std::vector<std::filesystem::path> filesReadByLoad(const std::filesystem::path& bundlePath);

    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Runs the configured function. Inputs are read from `inputs` by their described names
    // (extra features are ignored); multi-arrays of any element type and strides are
    // accepted and converted to the declared type. Outputs come back by name in their
    // declared element type, or in the caller's arrays named in `options.outputBackings`.
    DictionaryFeatureProvider prediction(const FeatureProvider& inputs,
                                         const PredictionOptions& options = {}) const;

    // The same for a stateful function: reads and updates `state`, which must come from
    // `makeState()` of a function of the same bundle that declares the same states (a "prefill"
    // and a "generate" function share one State). Throws ModelError(invalidInput) otherwise.
    DictionaryFeatureProvider prediction(const FeatureProvider& inputs, State& state,
                                         const PredictionOptions& options = {}) const;

    // Fresh zero-filled buffers for every declared state (none for a stateless function).
    std::shared_ptr<State> makeState() const;

    const ModelDescription& modelDescription() const { return description_; }
    const ModelConfiguration& configuration() const { return configuration_; }
    const std::filesystem::path& bundlePath() const { return bundlePath_; }

private:
    Model(std::filesystem::path bundlePath, ModelConfiguration configuration,
          std::shared_ptr<const LoadedProgram> program, ModelDescription description);

    void checkStateLayout(State& state) const;

    std::filesystem::path bundlePath_;
    std::string bundleIdentity_;  // the canonical bundle path: States travel between its functions
    ModelConfiguration configuration_;
    std::shared_ptr<const LoadedProgram> program_;
    ModelDescription description_;
};

// Compiles a model package (`X.mlpackage`) into a compiled bundle `outputDirectory/X.mlmodelc`
// and returns that path. The bundle is written into a temporary folder beside it and swapped in
// whole (`replaceFolder`), so a failed compile leaves nothing behind and an older bundle there as
// it was. Throws ModelError; a bundle that cannot be written is Kind::writeFailed.
std::filesystem::path compileModel(const std::filesystem::path& packagePath,
                                   const std::filesystem::path& outputDirectory);

}  // namespace sonalith::ml
