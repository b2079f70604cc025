// Loading one variant folder into one recogniser.
#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataFit.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualImpl.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"

#include <cstdlib>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ml::MultiArray;
using ml::MultiArrayDataType;

// A bundle compiled into a temporary folder (its copy could not be kept beside the package) is
// read whole by the load, so the folder goes right after it.
ModelPtr loadBundle(const fs::path& path, const ml::ModelConfiguration& configuration) {
    // The bundle is loaded before anything is removed. Its parent folder is then removed only when
    // it sits directly in the system temp directory and its name starts with kCompileFolderPrefix.
    // For example, <temp>/sonalith-compile-…/encoder.mlmodelc loses its folder, while
    // <variant>/encoder.mlmodelc leaves the variant folder untouched. Removal errors are ignored,
    // so a leftover folder never fails the load.
    ModelPtr model = ml::Model::load(path, configuration);
    const fs::path parent = path.parent_path();
    if (parent.parent_path() == fs::temp_directory_path() && parent.filename().string().starts_with(kCompileFolderPrefix)) {
        std::error_code ignored;
        fs::remove_all(parent, ignored);
    }
    return model;
}

// One optional model: present when its bundle or its package is in the folder.
struct OptionalModel {
    // The file name without extension; the loader tries both stem + ".mlmodelc" and stem +
    // ".mlpackage".
    const char* stem;
    const char* variable;  // compute-unit variable, or nullptr for the base configuration
};

}  // namespace

// Each id is checked because loadModels later narrows blank_idx and default_prompt_id to int32_t.
// Prompt codes pass through printableText, so the error names the key in readable form.
void requireMetadataFits32Bits(const NemotronMultilingualStreamingConfig& config) {
    requireMetadataIdFits32Bits("blank_idx", config.blankIdx);
    requireMetadataIdFits32Bits("default_prompt_id", config.defaultPromptId);
    for (const auto& [code, id] : config.promptDictionary) requireMetadataIdFits32Bits("prompt_dictionary[\"" + printableText(code) + "\"]", id);
}

// The variable is read again on every call, with no caching. An unset variable, or any other value
// such as "1" or an empty string, counts as not disabled.
bool smartSpeculativeExplicitlyDisabled() {
    const char* value = std::getenv("SONALITH_ENABLE_SMART_SPECULATIVE");
    if (value == nullptr) return false;
    const std::string lower = lowercased(value);
    return lower == "0" || lower == "false" || lower == "no";
}

// Returns nothing when the input is missing, is not a multi-array, has fewer than two dimensions,
// or has a width below 1. For example, a shape of [1, 16, 640] gives 16, which loadModels stores
// in jointNoEncProjBatchedK in place of the default 8.
std::optional<int64_t> declaredWindowWidth(const ml::Model& jointBatched) {
    const ml::FeatureDescription* input = jointBatched.modelDescription().input("encoder_proj");
    if (input == nullptr || input->type != ml::FeatureType::multiArray || input->shape.size() < 2 || input->shape[1] < 1) {
        return std::nullopt;
    }
    return input->shape[1];
}

// modelsReady is cleared first, so any later throw leaves the recogniser unusable rather than
// mixed. Config, the caches, hState/cState and the accumulated tokens are not cleared here.
void StreamingNemotronMultilingualAsrManager::Impl::dropLoadedModels() {
    modelsReady = false;
    melExtractor.reset();
    prefetchMelExtractor.reset();
    for (ModelPtr* model : {&encoder, &decoder, &joint, &decoderJoint, &decoderJointArgmax, &decoderJointNoEncProj, &jointNoEncProjBatched}) {
        model->reset();
    }
    // The width goes back to 8, so a variant whose batched joint declares no width does not
    // inherit the previous variant's K.
    jointNoEncProjBatchedK = 8;
    tokenizer.reset();
    encoderState.reset();
    for (OptionalOptions* options : {&encoderPredictionOptions, &decoderPredictionOptions, &jointPredictionOptions,
                                     &decoderJointPredictionOptions, &decoderJointArgmaxPredictionOptions,
                                     &decoderJointNoEncProjPredictionOptions, &jointNoEncProjBatchedPredictionOptions}) {
        options->reset();
    }
    for (OptionalArray* array : {&encoderStepBuf, &encoderProjStepBuf, &encProjBatchReusable, &tokenInputBuf, &tokenLenBuf,
                                 &prefetchedEncoded, &prefetchedEncoderProj, &melCache}) {
        array->reset();
    }
}

// A missing metadata.json throws before dropLoadedModels runs. In that case the previously loaded
// models stay in place and ready.
void StreamingNemotronMultilingualAsrManager::Impl::loadModels(const fs::path& dir) {
    logger.info("Loading Nemotron multilingual CoreML models from " + dir.string() + "...");
    const fs::path metadataPath = dir / "metadata.json";
    if (!fs::exists(metadataPath)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadataPath.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    }
    // Nothing of an earlier folder may decode for this one, and a failure below must leave the
    // recogniser not ready rather than half of one variant and half of another.
    dropLoadedModels();
    // The metadata is parsed into a local first. config is replaced only after both checks pass,
    // so a rejected file leaves the earlier config in place, though the models are already
    // dropped.
    NemotronMultilingualStreamingConfig loaded = NemotronMultilingualStreamingConfig::fromFile(metadataPath);
    requireMetadataFits32Bits(loaded);
    requireMetadataSettingsInRange(loaded);
    config = std::move(loaded);
    // The casts rely on requireMetadataFits32Bits having accepted both ids. The stream starts with
    // blank as its previous token and uses the default prompt.
    lastToken = static_cast<int32_t>(config.blankIdx);
    currentPromptId = static_cast<int32_t>(config.defaultPromptId);
    logger.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) + " prompts, default=" +
                std::to_string(config.defaultPromptId));
    // The encoder is mandatory: locateModelBundle throws when neither bundle nor package exists,
    // and may compile the package first.
    const fs::path encoderPath = locateModelBundle(dir, "encoder.mlmodelc", "encoder.mlpackage");
    encoder = loadBundle(encoderPath, computeUnitOverride("SONALITH_ENCODER_CU", mlConfiguration, logger));
    // An encoder that declares states gets one MLState. The metadata check below is told which
    // kind of encoder it is checking.
    const bool stateful = !encoder->modelDescription().states.empty();
    if (stateful) {
        encoderState = encoder->makeState();
        logger.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
    }
    requireMetadataFitsEncoder(NemotronMetadataSizes::of(config), *encoder, stateful);
    // Separate extractors keep the prefetched next chunk's mel work apart from the chunk being
    // decoded.
    melExtractor.emplace(config.melFeatures, 160);
    prefetchMelExtractor.emplace(config.melFeatures, 160);

    // Returns false quietly when neither file exists. A model without a compute-unit variable uses
    // mlConfiguration unchanged.
    auto loadOptional = [&](const OptionalModel& model, ModelPtr& field) {
        const std::string compiled = std::string(model.stem) + ".mlmodelc";
        const std::string package = std::string(model.stem) + ".mlpackage";
        if (!fs::exists(dir / compiled) && !fs::exists(dir / package)) return false;
        const fs::path path = locateModelBundle(dir, compiled, package);
        field = loadBundle(path, model.variable ? computeUnitOverride(model.variable, mlConfiguration, logger) : mlConfiguration);
        return true;
    };
    loadOptional({"decoder", "SONALITH_DECODER_CU"}, decoder);
    loadOptional({"joint", "SONALITH_JOINT_CU"}, joint);
    // At most one fused decode model is loaded, in priority order: argmax first, then noencproj,
    // then decoder_joint. The bare decoder and joint above load independently of these.
    if (loadOptional({"decoder_joint_argmax", "SONALITH_DECODERJOINT_CU"}, decoderJointArgmax)) {
        logger.info("Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
    }
    if (!decoderJointArgmax && loadOptional({"decoder_joint_noencproj", nullptr}, decoderJointNoEncProj)) {
        logger.info("Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
    }
    if (!decoderJointArgmax && !decoderJointNoEncProj && loadOptional({"decoder_joint", nullptr}, decoderJoint)) {
        logger.info("Loaded decoder_joint \u2014 using merged inner-loop path");
    }
    if (loadOptional({"joint_noencproj_batched", "SONALITH_JOINT_BATCHED_CU"}, jointNoEncProjBatched)) {
        logger.info("Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
    }
    if (jointNoEncProjBatched) {
        if (const auto width = declaredWindowWidth(*jointNoEncProjBatched)) {
            jointNoEncProjBatchedK = *width;
            logger.info("Smart-spec K = " + std::to_string(*width) + " (from joint_noencproj_batched encoder_proj input shape)");
        }
    }
    // smartSpec is non-null whenever the disable branch runs, so it can be appended. With assets
    // missing, the message is a warning only when the variable was set to something else, and info
    // when it is unset.
    const char* smartSpec = std::getenv("SONALITH_ENABLE_SMART_SPECULATIVE");
    if (smartSpeculativeExplicitlyDisabled()) {
        logger.info(std::string("Smart-spec: explicitly disabled via SONALITH_ENABLE_SMART_SPECULATIVE=") + smartSpec);
    } else if (!jointNoEncProjBatched) {
        const std::string line = "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
        smartSpec ? logger.warning(line) : logger.info(line);
    } else {
        logger.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(jointNoEncProjBatchedK) + ")");
    }

    // Every decode slot is passed, including empty ones, so one call checks whichever models this
    // variant supplied.
    requireMetadataFitsDecodeModels(NemotronMetadataSizes::of(config),
                                    {{"decoder", decoder.get()},
                                     {"joint", joint.get()},
                                     {"decoder_joint", decoderJoint.get()},
                                     {"decoder_joint_argmax", decoderJointArgmax.get()},
                                     {"decoder_joint_noencproj", decoderJointNoEncProj.get()},
                                     {"joint_noencproj_batched", jointNoEncProjBatched.get()}});
    // The tokenizer is built only after every model check has passed, using the metadata's
    // language tag ids.
    tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(dir / "tokenizer.json", config.langTagTokenIds);
    // warmupModels does nothing while the caches, hState or cState are empty, so it must run after
    // resetStates and after the options exist.
    resetStates();
    makeOptionsAndStepBuffers();
    warmupModels();
    // This is reached only when every step above succeeded; any throw leaves the flag false.
    modelsReady = true;
    logger.info("Nemotron multilingual models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

// Absent models get no options. The token length buffer is fixed at 1, and the projected step is
// 640 wide, matching the width the warm-up gives the decoder input.
void StreamingNemotronMultilingualAsrManager::Impl::makeOptionsAndStepBuffers() {
    encoderPredictionOptions = makePredictionOptions(encoder.get());
    decoderPredictionOptions = makePredictionOptions(decoder.get());
    jointPredictionOptions = makePredictionOptions(joint.get());
    decoderJointPredictionOptions = makePredictionOptions(decoderJoint.get());
    decoderJointArgmaxPredictionOptions = makePredictionOptions(decoderJointArgmax.get());
    decoderJointNoEncProjPredictionOptions = makePredictionOptions(decoderJointNoEncProj.get());
    jointNoEncProjBatchedPredictionOptions = makePredictionOptions(jointNoEncProjBatched.get());
    encoderStepBuf = MultiArray({1, config.encoderDim, 1}, MultiArrayDataType::Float32);
    encoderProjStepBuf = MultiArray({1, 1, 640}, MultiArrayDataType::Float32);
    tokenInputBuf = MultiArray({1, 1}, MultiArrayDataType::Int32);
    MultiArray length({1}, MultiArrayDataType::Int32);
    length.data<int32_t>()[0] = 1;
    tokenLenBuf = std::move(length);
}

}  // namespace sonalith
