// One loaded variant shared by several recognisers: the preload and each recogniser's adoption.
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataFit.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualImpl.hpp"

#include <random>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ml::MultiArray;

// A package compiled for one preload lives in a temporary folder that is gone once the model is
// loaded (the runtime reads the whole bundle at load), so nothing is written into the variant.
ModelPtr compileAndLoad(const fs::path& package, const ml::ModelConfiguration& configuration) {
    // Builds the folder name from two random_device draws, which makes clashes between concurrent
    // preloads unlikely.
    std::random_device random;
    const fs::path scratch = fs::temp_directory_path() / ("sonalith-preload-" + std::to_string(random()) + std::to_string(random()));
    // The destructor removes the scratch folder on every exit, including when compiling or loading
    // throws. Removal errors are swallowed through the error_code.
    struct Scratch {
        fs::path path;
        ~Scratch() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } guard{scratch};
    // The guard is destroyed only after Model::load has returned.
    return ml::Model::load(ml::compileModel(package, scratch), configuration);
}

ModelPtr loadShared(const fs::path& directory, const std::string& compiledName, const std::string& packageName,
                    const ml::ModelConfiguration& configuration) {
    // Prefers a compiled bundle, falls back to compiling the package, and throws if neither
    // exists.
    if (fs::exists(directory / compiledName)) return ml::Model::load(directory / compiledName, configuration);
    if (fs::exists(directory / packageName)) return compileAndLoad(directory / packageName, configuration);
    throw ASRError::processingFailed("Neither " + compiledName + " nor " + packageName + " found in " + directory.string());
}

// Uses the same lookup, with the .mlmodelc and .mlpackage suffixes added to `name`, but returns
// nullptr when neither exists.
ModelPtr loadOptionalShared(const fs::path& directory, const std::string& name, const ml::ModelConfiguration& configuration,
                            const AppLogger& logger) {
    const std::string compiled = name + ".mlmodelc";
    const std::string package = name + ".mlpackage";
    if (fs::exists(directory / compiled)) {
        ModelPtr model = ml::Model::load(directory / compiled, configuration);
        logger.info("Loaded shared " + compiled);
        return model;
    }
    if (fs::exists(directory / package)) {
        ModelPtr model = compileAndLoad(directory / package, configuration);
        logger.info("Compiled + loaded shared " + package);
        return model;
    }
    return nullptr;
}

// Tries the fused models in order of preference. decoder_joint_noencproj is loaded only without
// argmax, and plain decoder_joint only without both, so at most one fused model is loaded. The
// bare decoder and joint are always tried.
void loadDecodeModels(SharedNemotronMultilingualModels& set, const fs::path& folder, const AppLogger& logger) {
    const ml::ModelConfiguration& configuration = set.mlConfiguration;
    set.decoder = loadOptionalShared(folder, "decoder", configuration, logger);
    set.joint = loadOptionalShared(folder, "joint", configuration, logger);
    set.decoderJointArgmax = loadOptionalShared(folder, "decoder_joint_argmax", configuration, logger);
    if (!set.decoderJointArgmax) set.decoderJointNoEncProj = loadOptionalShared(folder, "decoder_joint_noencproj", configuration, logger);
    if (!set.decoderJointArgmax && !set.decoderJointNoEncProj) {
        set.decoderJoint = loadOptionalShared(folder, "decoder_joint", configuration, logger);
    }
    // The batched joint may run on different compute units, as chosen through
    // SONALITH_JOINT_BATCHED_CU.
    const ml::ModelConfiguration batched =
        StreamingNemotronMultilingualAsrManager::computeUnitOverride("SONALITH_JOINT_BATCHED_CU", configuration, logger);
    set.jointNoEncProjBatched = loadOptionalShared(folder, "joint_noencproj_batched", batched, logger);
}

// Requires either a fused model or both bare models. The batched joint also needs both bare
// models, because speculative decoding steps the bare decoder. The info line is logged only when
// the batched joint and both bare models are all absent.
void requireDecodePaths(const SharedNemotronMultilingualModels& set, const fs::path& folder, const AppLogger& logger) {
    const bool fused = set.decoderJoint || set.decoderJointArgmax || set.decoderJointNoEncProj;
    if (!fused && !(set.decoder && set.joint)) {
        throw ASRError::processingFailed("No decode path in " + folder.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc.");
    }
    if (set.jointNoEncProjBatched && !(set.decoder && set.joint)) {
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. Either add them "
            "or remove the smart-spec asset.");
    }
    if (!set.jointNoEncProjBatched && !set.decoder && !set.joint) {
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
    }
}

}  // namespace

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& folder, const std::optional<ml::ModelConfiguration>& configuration) {
    const AppLogger logger("NemotronMultilingualStreaming");
    SharedNemotronMultilingualModels set;
    set.mlConfiguration = configuration.value_or(defaultMultilingualConfiguration());
    logger.info("Preloading shared Nemotron multilingual models from " + folder.string() + "...");
    const fs::path metadataPath = folder / "metadata.json";
    // Reads and checks metadata before any model is loaded, so bad metadata fails early.
    if (!fs::exists(metadataPath)) throw ASRError::processingFailed("metadata.json not found at " + metadataPath.string() + ".");
    set.config = NemotronMultilingualStreamingConfig::fromFile(metadataPath);
    requireMetadataFits32Bits(set.config);
    requireMetadataSettingsInRange(set.config);
    logger.info("Loaded multilingual config: " + std::to_string(set.config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(set.config.vocabSize) + ", " + std::to_string(set.config.numPrompts) + " prompts");
    set.encoder = loadShared(folder, "encoder.mlmodelc", "encoder.mlpackage", set.mlConfiguration);
    // Counts the encoder as stateful when its description declares any state. Each recogniser
    // makes its own State in loadFromShared.
    set.encoderIsStateful = !set.encoder->modelDescription().states.empty();
    if (set.encoderIsStateful) logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
    // Checks the metadata sizes against the loaded encoder, and the decode models are checked only
    // after the decode-path checks pass.
    requireMetadataFitsEncoder(NemotronMetadataSizes::of(set.config), *set.encoder, set.encoderIsStateful);
    loadDecodeModels(set, folder, logger);
    requireDecodePaths(set, folder, logger);
    requireMetadataFitsDecodeModels(NemotronMetadataSizes::of(set.config),
                                    {{"decoder", set.decoder.get()},
                                     {"joint", set.joint.get()},
                                     {"decoder_joint", set.decoderJoint.get()},
                                     {"decoder_joint_argmax", set.decoderJointArgmax.get()},
                                     {"decoder_joint_noencproj", set.decoderJointNoEncProj.get()},
                                     {"joint_noencproj_batched", set.jointNoEncProjBatched.get()}});
    set.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", set.config.langTagTokenIds);
    logger.info("Shared models preload complete \u2014 ready for N consumers");
    return set;
}

void StreamingNemotronMultilingualAsrManager::Impl::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    // modelsReady stays false if any step below throws.
    modelsReady = false;
    mlConfiguration = shared.mlConfiguration;
    config = shared.config;
    // A stream starts from the blank token and the default prompt.
    lastToken = static_cast<int32_t>(config.blankIdx);
    currentPromptId = static_cast<int32_t>(config.defaultPromptId);
    // Builds two extractors with the same settings, so the prefetch thread and the chunk's own
    // encoding never share one.
    melExtractor.emplace(config.melFeatures, 160);
    prefetchMelExtractor.emplace(config.melFeatures, 160);
    encoder = shared.encoder;
    decoder = shared.decoder;
    joint = shared.joint;
    decoderJoint = shared.decoderJoint;
    decoderJointArgmax = shared.decoderJointArgmax;
    decoderJointNoEncProj = shared.decoderJointNoEncProj;
    jointNoEncProjBatched = shared.jointNoEncProjBatched;
    tokenizer = shared.tokenizer;
    if (jointNoEncProjBatched) {
        // Takes K from the width the batched joint declares. When it declares none,
        // jointNoEncProjBatchedK keeps its previous value.
        if (const auto width = declaredWindowWidth(*jointNoEncProjBatched)) jointNoEncProjBatchedK = *width;
    }
    encoderState.reset();
    // The models are shared, but each recogniser gets its own State from the shared encoder.
    if (shared.encoderIsStateful && encoder) encoderState = encoder->makeState();
    resetStates();
    makeOptionsAndStepBuffers();
    modelsReady = true;
    logger.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config.chunkMs) + "ms chunks).");
}

}  // namespace sonalith
