/*
 * Declares the catalogue of model file names and the functions that build the required-file sets
 * from them. Each model family has a namespace of string_view constants, usually a base name
 * paired with a "File" form ending in ".mlmodelc", and functions defined in ModelNames.cpp that
 * gather those constants into NameSets. Sortformer and LS-EEND instead enumerate their variants,
 * precisions and step sizes, and compose bundle paths from them. getRequiredModelNames ties a Repo
 * and optional variant text to the matching family's set.
 */
#pragma once

#include "Sonalith/Repo.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsTypes.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// Only declared here, since defaultConfiguration returns a reference and isCompatible takes one.
struct SortformerConfig;

// Encoder precision of the offline Parakeet model sets.
enum class ParakeetEncoderPrecision { int8, int4 };
std::string_view rawValue(ParakeetEncoderPrecision precision);  // "int8", "int4"
// Exact, case-sensitive match of "int8" or "int4"; anything else gives nullopt.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view text);
// Returns ASR::encoderFile for int8 and ASR::encoderInt4File for int4.
std::string_view encoderFileName(ParakeetEncoderPrecision precision);

// The catalogue of model file names: compiled bundles ("X.mlmodelc" folders), companion files
// and the sets of files each repository requires. Names are relative to a repository's local
// folder; a slash points into a sub-folder. Sets are ordered, and compared by membership.
namespace ModelNames {

using NameSet = std::set<std::string>;

namespace Diarizer {
// A base name without suffix; the File forms are what requiredModels holds.
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
// Each Path constant holds the same text as its File counterpart.
inline constexpr std::string_view segmentationPath = "Segmentation.mlmodelc";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = "FBank.mlmodelc";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = "PldaRho.mlmodelc";
// A JSON file rather than a bundle, yet it is part of the required set.
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
// Chosen by encoderFileName for int4; only requiredModelsV3 can include it.
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
// Used by requiredModelsV3 in place of jointFile.
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
// Returned by vocabulary() for every repository, and not part of requiredModels.
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
const NameSet& requiredModels();
const NameSet& requiredModelsFused();
// Ignores repo and returns vocabularyFile as an owned string.
std::string vocabulary(Repo repo);
// Built on each call, and pairs encoderFileName(precision) with the V3 joint.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
}  // namespace ASR

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
// Both CTC entries are named Path yet hold bundle names, and these two make up
// CTC::requiredModels.
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
// Not included in CTC::requiredModels.
inline constexpr std::string_view vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoder = "SenseVoiceSmall";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
// Selected by requiredModels(precision) when precision is exactly "int8"; the fp32 file is
// selected the same way for "fp32".
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
// Without a precision, or with any other text, the set holds the plain encoder file.
NameSet requiredModels(const std::optional<std::string>& precision);
}  // namespace SenseVoice

namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoder = "ParaformerEncoder";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
// ParaformerZh::requiredModels lists these int8 bundles along with the plain ones.
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace ParaformerZh

namespace TDTJa {
// Uses the same preprocessor and encoder names as ASR, but the decoder and joint carry v2 names.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace TDTJa

namespace VAD {
// The bundle name is this text plus ".mlmodelc", and the VAD set holds only that one bundle.
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
// Part of requiredModels alongside the three bundles.
inline constexpr std::string_view vocab = "vocab.json";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// Lives in an "encoder/" sub-folder, and requiredModels uses it rather than encoderFile.
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// Listed in requiredModels together with the separate decoder and joint bundles.
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
const NameSet& requiredModels();
}  // namespace NemotronStreaming

namespace ParakeetUnified {
// Equals streamingEncoderFile(int8, "70_13_13"); the fp16 name equals the same call with fp16.
inline constexpr std::string_view streamingEncoderInt8File = "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
// offlineEncoderFile picks one of these two, and requiredModels adds it only for variants starting
// with "offline".
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
// Composes "parakeet_unified_encoder_streaming_" + contextSuffix, then appends "_int8.mlmodelc"
// for int8 or ".mlmodelc" otherwise.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
// Always includes the decoder, joint decision, vocab and metadata files; the offline encoder
// depends on the variant text.
NameSet requiredModels(const std::optional<std::string>& variant);
}  // namespace ParakeetUnified

namespace NemotronMultilingualStreaming {
// getRequiredModelNames lists the File names of this namespace as literals and adds three more
// bundles. The Package names appear in none of the sets.
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
}  // namespace NemotronMultilingualStreaming

namespace Sortformer {
// Holds the same text as subdirectory(ModelPrecision::fp16).
inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
// Equals fileName(defaultVariant) and bundle(defaultVariant).
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
// Used by offlineBundle, which places it under the precision's sub-folder.
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";

// rawValue and modelPrecisionFromRawValue convert to and from "fp16" and "palettized".
enum class ModelPrecision { fp16, palettized };
inline constexpr std::array<ModelPrecision, 2> allPrecisions = {ModelPrecision::fp16, ModelPrecision::palettized};
std::string_view rawValue(ModelPrecision precision);  // "fp16", "palettized"
std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view text);
std::string_view subdirectory(ModelPrecision precision);  // "v3/fp16", "v3/palettized"

// Each enumerator maps to one bundle name in name() and one preset in defaultConfiguration().
enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
// This order is the iteration order in requiredModels, though the set itself sorts the names.
inline constexpr std::array<Variant, 7> allVariants = {Variant::fastV2,        Variant::fastV2_1,
                                                       Variant::balancedV2,    Variant::balancedV2_1,
                                                       Variant::highContextV2, Variant::highContextV2_1,
                                                       Variant::efficientV2_1};
// fastV2_1 is also the fallback of name() and defaultConfiguration() for out-of-range values.
inline constexpr Variant defaultVariant = Variant::fastV2_1;
// The bundle base name, without sub-folder or suffix.
std::string_view name(Variant variant);
std::string fileName(Variant variant);  // the fp16 bundle
std::string fileName(Variant variant, ModelPrecision precision);
const SortformerConfig& defaultConfiguration(Variant variant);
// Same mel chunk length ((chunkLen + left + right context) x subsampling), FIFO and cache length.
bool isCompatible(Variant variant, const SortformerConfig& configuration);

// Gives nullopt when configuration.modelVariant is empty; otherwise the bundle uses
// configuration.precision.
std::optional<std::string> bundle(const SortformerConfig& configuration);
// The fp16 bundle, the same as fileName(variant).
std::string bundle(Variant variant);
std::string bundle(Variant variant, ModelPrecision precision);
// The precision's sub-folder plus offlineModelName, e.g.
// "v3/palettized/SortformerOffline_v2.1.mlmodelc".
std::string offlineBundle(ModelPrecision precision);
// The fp16 bundles of all seven variants; getRequiredModelNames uses it when no variant text is
// given.
NameSet requiredModels();
}  // namespace Sortformer

namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
inline constexpr std::array<Variant, 4> allVariants = {Variant::ami, Variant::callhome, Variant::dihard2,
                                                       Variant::dihard3};
std::string_view description(Variant variant);  // "ls_eend_ami", "ls_eend_ch", "ls_eend_dih2", "ls_eend_dih3"
std::string_view name(Variant variant);         // the same text
// One repository per variant, with dihard3 as the fallback.
Repo repo(Variant variant);

// Raw value n is described as n × 100 ms, so 3 is "300ms".
enum class StepSize : int { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
inline constexpr std::array<StepSize, 5> allStepSizes = {StepSize::step100ms, StepSize::step200ms,
                                                         StepSize::step300ms, StepSize::step400ms,
                                                         StepSize::step500ms};
// Values outside 1 to 5 give nullopt.
std::optional<StepSize> stepSizeFromRawValue(int rawValue);
std::string_view description(StepSize step);  // "100ms" ... "500ms"

// Together with defaultStep this makes defaultBundle() return
// {"100ms/ls_eend_dih3_100ms.mlmodelc"}.
inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;

std::string name(Variant variant, StepSize step);      // "ls_eend_ami_100ms"
std::string fileName(Variant variant, StepSize step);  // "100ms/ls_eend_ami_100ms.mlmodelc"
// A one-element vector holding fileName(variant, step).
std::vector<std::string> bundle(Variant variant, StepSize step);
std::vector<std::string> defaultBundle();
// All 20 combinations of variant and step size.
NameSet requiredModels();
}  // namespace LSEEND

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view condPrefillAne = "cond_prefill_ane";
inline constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
inline constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view pocketState = "pocket_state";
inline constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
// Has no ".mlmodelc" suffix, and every placement's set includes it.
inline constexpr std::string_view constantsBinDir = "constants_bin";
namespace StateFunction {
inline constexpr std::string_view writeState = "write_state";
inline constexpr std::string_view prefill = "prefill";
inline constexpr std::string_view generate = "generate";
}  // namespace StateFunction
// The fp16 GPU set, built once.
const NameSet& requiredModels();
// "flowlm_step.mlmodelc" for fp16, "flowlm_stepv2.mlmodelc" for int8.
std::string_view flowlmStepFile(PocketTtsPrecision precision = PocketTtsPrecision::fp16);
// Uses the gpu placement.
NameSet requiredModels(PocketTtsPrecision precision);
// ane lists the ANE prefill and step bundles with the fused flow decoder, mimi decoder and
// constants. aneState lists only the state bundle, mimi decoder and constants. gpu lists the
// prefill, the precision's step file, the fused flow decoder, mimi decoder and constants.
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
}  // namespace PocketTTS

namespace StyleTTS2 {
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
// requiredModels lists eight bundles beginning with this one.
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
// The T64, T128 and T256 bert and sampler files form bucketModels(t), and allModels adds all six.
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
const NameSet& requiredModels();
const NameSet& allModels();
// t must be 64, 128 or 256; other values give an empty set.
NameSet bucketModels(int t);
}  // namespace StyleTTS2

namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
// Has no File constant; the bundle name is built by vectorEstimatorFile or written as a literal.
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
// The sub-folder that holds every VectorEstimator file other than the plain one.
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
// An "ane-" variant requires one estimator file per bucket.
inline constexpr std::array<int, 3> aneBuckets = {128, 256, 512};
// Text encoder, duration predictor, plain vector estimator and vocoder.
const NameSet& requiredModels();
// requiredModels plus the two companion JSON files.
const NameSet& requiredFiles();
// The three models that every result of requiredFiles(veVariant) includes.
const NameSet& sharedModelFiles();
const NameSet& companionFiles();
// Builds VectorEstimator, then "_L" + bucket, then "_" + suffix; for example, bucket 512 with
// suffix "fp16" gives "VectorEstimator_L512_fp16".
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket);
// "VectorEstimator.mlmodelc" with neither; else "VectorEstimatorVariants/" + the name + ".mlmodelc".
std::string vectorEstimatorFile(const std::optional<std::string>& precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);
// "dyn-X" adds VectorEstimatorVariants/VectorEstimator_X.mlmodelc, "ane-X" adds one bucketed file
// per aneBuckets entry, and anything else adds the plain estimator.
NameSet requiredFiles(const std::optional<std::string>& veVariant);
}  // namespace Supertonic3

namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
// Encoder and decoder bundles only.
const NameSet& requiredModels();
}  // namespace MultilingualG2P

namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const NameSet& requiredModels();
// Same as requiredModels but with the older cache-external decoder; getRequiredModelNames never
// returns it.
const NameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
// getRequiredModelNames returns this set for the kokoro repository.
const NameSet& requiredModels();
}  // namespace G2P

namespace KokoroAne {
// Unlike most namespaces here, these constants already end in ".mlmodelc".
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
// Voice files are plain files; the Chinese and Japanese ones sit in a voices/ sub-folder.
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
// Only requiredModelsZh lists it.
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
// The seven bundles shared by all three language sets.
const NameSet& requiredCoreMLModels();
const NameSet& requiredModels();
const NameSet& requiredModelsZh();
const NameSet& requiredModelsJa();
}  // namespace KokoroAne

// The files a repository's local folder must hold. `variant` picks among alternatives where
// a repository has them and is ignored elsewhere; comparisons are exact.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

}  // namespace ModelNames
}  // namespace sonalith
