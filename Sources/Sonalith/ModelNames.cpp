/*
 * Builds the file-name sets declared in ModelNames.hpp and the helpers that compose bundle paths.
 * Fixed sets are function-local statics built on first call from the header's string_view
 * constants through setOf and unionOf, and are returned by reference for the rest of the program.
 * Sets that depend on a precision, placement or variant are built on each call and returned by
 * value. Sortformer and LS-EEND bundle names are composed as sub-folder + "/" + name +
 * ".mlmodelc". getRequiredModelNames is the dispatcher that maps a Repo and an optional variant
 * text to one of these sets, copying the static ones into its result.
 */
#include "Sonalith/ModelNames.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerConfig.hpp"

namespace sonalith {

namespace {

// Copies each view into an owned std::string. The set drops duplicates and sorts the names, so the
// order of the list has no effect on the result.
ModelNames::NameSet setOf(std::initializer_list<std::string_view> names) {
    ModelNames::NameSet set;
    for (auto name : names) set.emplace(name);
    return set;
}

// base arrives by value, so the caller's set is left unchanged and the merged copy is returned. A
// name present in both sets appears once.
ModelNames::NameSet unionOf(ModelNames::NameSet base, const ModelNames::NameSet& more) {
    base.insert(more.begin(), more.end());
    return base;
}

}  // namespace

// Any value other than int4 yields "int8", including an out-of-range enumerator.
std::string_view rawValue(ParakeetEncoderPrecision precision) {
    return precision == ParakeetEncoderPrecision::int4 ? "int4" : "int8";
}

// Matching is exact and case-sensitive, so "INT8" or " int8" give nullopt.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view text) {
    if (text == "int8") return ParakeetEncoderPrecision::int8;
    if (text == "int4") return ParakeetEncoderPrecision::int4;
    return std::nullopt;
}

// Selects between the ASR names: int4 gives "EncoderInt4.mlmodelc" and every other value gives
// "Encoder.mlmodelc".
std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
    return precision == ParakeetEncoderPrecision::int4 ? ModelNames::ASR::encoderInt4File
                                                       : ModelNames::ASR::encoderFile;
}

namespace ModelNames {

// Built once on first call, which the language makes thread-safe. The set lives until exit, so
// callers may keep the returned reference.
const NameSet& Diarizer::requiredModels() {
    static const NameSet set = setOf({segmentationFile, embeddingFile});
    return set;
}

// Holds plda-parameters.json, a plain JSON file, beside the four compiled bundles.
const NameSet& OfflineDiarizer::requiredModels() {
    static const NameSet set = setOf({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return set;
}

// The four-bundle set with the plain JointDecision bundle. The vocabulary file is not part of it.
const NameSet& ASR::requiredModels() {
    static const NameSet set = setOf({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

// The same as requiredModels without the encoder bundle, giving three entries.
const NameSet& ASR::requiredModelsFused() {
    static const NameSet set = setOf({preprocessorFile, decoderFile, jointFile});
    return set;
}

// The Repo argument is ignored, so every repository gets "parakeet_vocab.json".
std::string ASR::vocabulary(Repo) { return std::string(vocabularyFile); }

// Built on each call because the encoder depends on precision. For example, int4 gives the
// Preprocessor, EncoderInt4, Decoder and JointDecisionv3 bundles.
NameSet ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
    return setOf({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}

const NameSet& CTC::requiredModels() {
    static const NameSet set = setOf({melSpectrogramPath, audioEncoderPath});
    return set;
}

const NameSet& SenseVoice::requiredModels() {
    static const NameSet set = setOf({preprocessorFile, encoderFile});
    return set;
}

// Comparing an optional with a string literal is false for nullopt. So no precision, or any other
// text, keeps "SenseVoiceSmall.mlmodelc"; only an exact "int8" or "fp32" swaps in the other
// encoder.
NameSet SenseVoice::requiredModels(const std::optional<std::string>& precision) {
    std::string_view encoderName = encoderFile;
    if (precision == "int8") encoderName = encoderInt8File;
    if (precision == "fp32") encoderName = encoderFp32File;
    return setOf({preprocessorFile, encoderName});
}

// Both the plain and the _int8 encoder and decoder bundles are required, six entries in all.
const NameSet& ParaformerZh::requiredModels() {
    static const NameSet set =
        setOf({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return set;
}

const NameSet& TDTJa::requiredModels() {
    static const NameSet set = setOf({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

const NameSet& VAD::requiredModels() {
    static const NameSet set = setOf({sileroVadFile});
    return set;
}

// Has no preprocessor; vocab.json sits alongside the three bundles.
const NameSet& ParakeetEOU::requiredModels() {
    static const NameSet set = setOf({encoderFile, decoderFile, jointFile, vocab});
    return set;
}

// Takes the int8 encoder from the "encoder/" sub-folder. It lists the separate decoder and joint
// bundles as well as the fused decoder_joint bundle, plus two JSON files.
const NameSet& NemotronStreaming::requiredModels() {
    static const NameSet set =
        setOf({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return set;
}

// Example: int8 with "70_13_13" gives "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc",
// and fp16 gives the same name without "_int8".
std::string ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    const std::string base = "parakeet_unified_encoder_streaming_" + std::string(contextSuffix);
    return precision == UnifiedEncoderPrecision::int8 ? base + "_int8.mlmodelc" : base + ".mlmodelc";
}

std::string ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return std::string(precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File);
}

// The four shared entries are always present, and an encoder is added only when the variant starts
// with "offline". "offline-fp16" adds "parakeet_unified_encoder.mlmodelc", while "offline" or any
// other ending adds the int8 bundle. No variant, or one such as "streaming", yields just the four
// entries.
NameSet ParakeetUnified::requiredModels(const std::optional<std::string>& variant) {
    NameSet set = setOf({decoderFile, jointDecisionFile, vocab, metadata});
    if (variant && variant->starts_with("offline")) {
        set.insert(offlineEncoderFile(variant->ends_with("fp16") ? UnifiedEncoderPrecision::fp16
                                                                 : UnifiedEncoderPrecision::int8));
    }
    return set;
}

// Any value other than palettized yields "fp16".
std::string_view Sortformer::rawValue(ModelPrecision precision) {
    return precision == ModelPrecision::palettized ? "palettized" : "fp16";
}

std::optional<Sortformer::ModelPrecision> Sortformer::modelPrecisionFromRawValue(std::string_view text) {
    if (text == "fp16") return ModelPrecision::fp16;
    if (text == "palettized") return ModelPrecision::palettized;
    return std::nullopt;
}

std::string_view Sortformer::subdirectory(ModelPrecision precision) {
    return precision == ModelPrecision::palettized ? "v3/palettized" : "v3/fp16";
}

// The return after the switch runs only for a value outside the seven enumerators, and falls back
// to the fastV2_1 name.
std::string_view Sortformer::name(Variant variant) {
    switch (variant) {
    case Variant::fastV2: return "Sortformer_v2";
    case Variant::fastV2_1: return "Sortformer_v2.1";
    case Variant::balancedV2: return "SortformerNvidiaLow_v2";
    case Variant::balancedV2_1: return "SortformerNvidiaLow_v2.1";
    case Variant::highContextV2: return "SortformerNvidiaHigh_v2";
    case Variant::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
    case Variant::efficientV2_1: return "SortformerEfficient_v2.1";
    }
    return "Sortformer_v2.1";
}

// Always uses the fp16 sub-folder.
std::string Sortformer::fileName(Variant variant) { return fileName(variant, ModelPrecision::fp16); }

// Example: fastV2 with palettized gives "v3/palettized/Sortformer_v2.mlmodelc".
std::string Sortformer::fileName(Variant variant, ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(name(variant)) + ".mlmodelc";
}

// Returns references to SortformerConfig presets; an out-of-range value returns the fastV2_1
// preset.
const SortformerConfig& Sortformer::defaultConfiguration(Variant variant) {
    switch (variant) {
    case Variant::fastV2: return SortformerConfig::fastV2();
    case Variant::fastV2_1: return SortformerConfig::fastV2_1();
    case Variant::balancedV2: return SortformerConfig::balancedV2();
    case Variant::balancedV2_1: return SortformerConfig::balancedV2_1();
    case Variant::highContextV2: return SortformerConfig::highContextV2();
    case Variant::highContextV2_1: return SortformerConfig::highContextV2_1();
    case Variant::efficientV2_1: return SortformerConfig::efficientV2_1();
    }
    return SortformerConfig::fastV2_1();
}

// Only the product of the summed chunk lengths and the subsampling factor is compared, so
// different splits can match. chunkLen 6, left 1, right 7 with factor 8 gives 112, and so does
// chunkLen 10, left 2, right 2 with factor 8. fifoLen and spkcacheLen must be equal, and no other
// field is checked.
bool Sortformer::isCompatible(Variant variant, const SortformerConfig& configuration) {
    const SortformerConfig& preset = defaultConfiguration(variant);
    auto melChunk = [](const SortformerConfig& c) {
        return (c.chunkLen + c.chunkLeftContext + c.chunkRightContext) * c.subsamplingFactor;
    };
    return melChunk(preset) == melChunk(configuration) && preset.fifoLen == configuration.fifoLen &&
           preset.spkcacheLen == configuration.spkcacheLen;
}

// Gives nullopt when the configuration names no variant. Otherwise it returns the bundle under the
// configuration's own precision sub-folder.
std::optional<std::string> Sortformer::bundle(const SortformerConfig& configuration) {
    if (!configuration.modelVariant) return std::nullopt;
    return fileName(*configuration.modelVariant, configuration.precision);
}

std::string Sortformer::bundle(Variant variant) { return fileName(variant); }

std::string Sortformer::bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }

// Uses the same layout as fileName with the fixed offline name; for example, fp16 gives
// "v3/fp16/SortformerOffline_v2.1.mlmodelc".
std::string Sortformer::offlineBundle(ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(offlineModelName) + ".mlmodelc";
}

// Holds seven fp16 bundles, one per entry of allVariants. Palettized bundles are not in this set.
NameSet Sortformer::requiredModels() {
    NameSet set;
    for (Variant variant : allVariants) set.insert(fileName(variant));
    return set;
}

// Unknown values fall back to the dihard3 name, the same variant as defaultVariant.
std::string_view LSEEND::description(Variant variant) {
    switch (variant) {
    case Variant::ami: return "ls_eend_ami";
    case Variant::callhome: return "ls_eend_ch";
    case Variant::dihard2: return "ls_eend_dih2";
    case Variant::dihard3: return "ls_eend_dih3";
    }
    return "ls_eend_dih3";
}

std::string_view LSEEND::name(Variant variant) { return description(variant); }

// Maps each variant to its own Repo, with the dihard3 repository as the fallback.
Repo LSEEND::repo(Variant variant) {
    switch (variant) {
    case Variant::ami: return Repo::lseendAmi;
    case Variant::callhome: return Repo::lseendCallHome;
    case Variant::dihard2: return Repo::lseendDihard2;
    case Variant::dihard3: return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}

// Accepts only 1 through 5, which are exactly the enumerator values, so the cast always lands on a
// named StepSize.
std::optional<LSEEND::StepSize> LSEEND::stepSizeFromRawValue(int rawValue) {
    if (rawValue < 1 || rawValue > 5) return std::nullopt;
    return static_cast<StepSize>(rawValue);
}

std::string_view LSEEND::description(StepSize step) {
    switch (step) {
    case StepSize::step100ms: return "100ms";
    case StepSize::step200ms: return "200ms";
    case StepSize::step300ms: return "300ms";
    case StepSize::step400ms: return "400ms";
    case StepSize::step500ms: return "500ms";
    }
    return "100ms";
}

// Example: ami with step200ms gives "ls_eend_ami_200ms".
std::string LSEEND::name(Variant variant, StepSize step) {
    return std::string(description(variant)) + "_" + std::string(description(step));
}

// The step's description doubles as the sub-folder, e.g. "200ms/ls_eend_ami_200ms.mlmodelc".
std::string LSEEND::fileName(Variant variant, StepSize step) {
    return std::string(description(step)) + "/" + name(variant, step) + ".mlmodelc";
}

std::vector<std::string> LSEEND::bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }

std::vector<std::string> LSEEND::defaultBundle() { return bundle(defaultVariant, defaultStep); }

// Crosses every variant with every step size, giving 4 × 5 = 20 paths.
NameSet LSEEND::requiredModels() {
    NameSet set;
    for (Variant variant : allVariants) {
        for (StepSize step : allStepSizes) set.insert(fileName(variant, step));
    }
    return set;
}

// fp16 returns a literal "flowlm_step.mlmodelc" that has no constant in the header; int8 returns
// the v2 file.
std::string_view PocketTTS::flowlmStepFile(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : std::string_view("flowlm_step.mlmodelc");
}

// The fp16 GPU set, computed once.
const NameSet& PocketTTS::requiredModels() {
    static const NameSet set = requiredModels(PocketTtsPrecision::fp16);
    return set;
}

NameSet PocketTTS::requiredModels(PocketTtsPrecision precision) {
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}

// The ane and aneState cases ignore precision. gpu, and any value past the switch, builds the set
// with the precision-dependent step file. constantsBinDir has no extension but is listed like the
// bundles.
NameSet PocketTTS::requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
    case PocketTtsModelPlacement::ane:
        return setOf({condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
    case PocketTtsModelPlacement::aneState:
        return setOf({pocketStateFile, mimiDecoderFile, constantsBinDir});
    case PocketTtsModelPlacement::gpu:
        break;
    }
    return setOf({condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
}

const NameSet& StyleTTS2::requiredModels() {
    static const NameSet set =
        setOf({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
               fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
    return set;
}

// The base set plus the three T-bucket variants of both the bert and fused diffusion sampler
// bundles: 8 + 6 = 14 names.
const NameSet& StyleTTS2::allModels() {
    static const NameSet set =
        unionOf(requiredModels(), setOf({bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                         fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File}));
    return set;
}

// Only 64, 128 and 256 are recognised; any other t gives an empty set.
NameSet StyleTTS2::bucketModels(int t) {
    switch (t) {
    case 64: return setOf({bertT64File, fusedDiffusionSamplerT64File});
    case 128: return setOf({bertT128File, fusedDiffusionSamplerT128File});
    case 256: return setOf({bertT256File, fusedDiffusionSamplerT256File});
    default: return {};
    }
}

const NameSet& Supertonic3::requiredModels() {
    // The vector estimator appears as a literal, the same text vectorEstimatorFile() returns with
    // no arguments.
    static const NameSet set = setOf({textEncoderFile, durationPredictorFile, "VectorEstimator.mlmodelc", vocoderFile});
    return set;
}

const NameSet& Supertonic3::requiredFiles() {
    // The four models plus tts.json and unicode_indexer.json.
    static const NameSet set = unionOf(requiredModels(), companionFiles());
    return set;
}

const NameSet& Supertonic3::sharedModelFiles() {
    static const NameSet set = setOf({textEncoderFile, durationPredictorFile, vocoderFile});
    return set;
}

const NameSet& Supertonic3::companionFiles() {
    static const NameSet set = setOf({configFile, unicodeIndexerFile});
    return set;
}

// The bucket goes before the precision: suffix "int8" with bucket 256 gives
// "VectorEstimator_L256_int8".
std::string Supertonic3::vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                             std::optional<int> bucket) {
    std::string name(vectorEstimator);
    if (bucket) name += "_L" + std::to_string(*bucket);
    if (precisionSuffix) name += "_" + *precisionSuffix;
    return name;
}

std::string Supertonic3::vectorEstimatorFile(const std::optional<std::string>& precisionSuffix,
                                             std::optional<int> bucket) {
    // Either argument alone moves the file into the variants sub-folder; for example, bucket 128
    // alone gives "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc".
    if (!precisionSuffix && !bucket) return "VectorEstimator.mlmodelc";
    return std::string(variantsSubdir) + "/" + vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
}

// Shared models and companion files are always present, and the variant decides the estimator.
// "dyn-int8" adds "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc", and "ane-int8" adds one
// bucketed file per aneBuckets entry such as
// "VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc". No variant, or another prefix,
// adds "VectorEstimator.mlmodelc", which makes the set equal to requiredFiles().
NameSet Supertonic3::requiredFiles(const std::optional<std::string>& veVariant) {
    NameSet set = unionOf(sharedModelFiles(), companionFiles());
    if (veVariant && veVariant->starts_with("dyn-")) {
        set.insert(std::string(variantsSubdir) + "/VectorEstimator_" + veVariant->substr(4) + ".mlmodelc");
    } else if (veVariant && veVariant->starts_with("ane-")) {
        for (int bucket : aneBuckets) set.insert(vectorEstimatorFile(veVariant->substr(4), bucket));
    } else {
        set.insert(vectorEstimatorFile());
    }
    return set;
}

const NameSet& MultilingualG2P::requiredModels() {
    static const NameSet set = setOf({encoderFile, decoderFile});
    return set;
}

// Uses the v2 cache-external decoder. requiredModelsLegacy differs only in naming the older
// decoder bundle.
const NameSet& CohereTranscribe::requiredModels() {
    static const NameSet set = setOf({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return set;
}

const NameSet& CohereTranscribe::requiredModelsLegacy() {
    static const NameSet set = setOf({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return set;
}

const NameSet& G2P::requiredModels() {
    static const NameSet set = setOf({encoderFile, decoderFile, vocabularyFile});
    return set;
}

// Seven bundles whose constants already include the ".mlmodelc" suffix.
const NameSet& KokoroAne::requiredCoreMLModels() {
    static const NameSet set = setOf({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return set;
}

const NameSet& KokoroAne::requiredModels() {
    static const NameSet set = unionOf(requiredCoreMLModels(), setOf({vocab, defaultVoiceFile}));
    return set;
}

const NameSet& KokoroAne::requiredModelsZh() {
    // The Chinese set adds a voice file and a G2P model, both in sub-folders, to the shared
    // bundles and vocab.
    static const NameSet set = unionOf(requiredCoreMLModels(), setOf({vocab, defaultVoiceFileZh, g2pwModelZh}));
    return set;
}

const NameSet& KokoroAne::requiredModelsJa() {
    static const NameSet set = unionOf(requiredCoreMLModels(), setOf({vocab, defaultVoiceFileJa}));
    return set;
}

// Static sets are copied into the returned value. Variant comparisons are exact: only "int4"
// selects the int4 V3 encoder, only "offline" selects the offline diarizer, and StyleTTS2 accepts
// only "all", "t64", "t128" and "t256", with any other text falling to the default set. Sortformer
// takes the variant verbatim as a one-name set, while the LS-EEND repositories append ".mlmodelc",
// so "100ms/ls_eend_ami_100ms" becomes "100ms/ls_eend_ami_100ms.mlmodelc".
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    switch (repo.value()) {
    case Repo::vad: return VAD::requiredModels();
    case Repo::parakeetV3:
        return ASR::requiredModelsV3(variant == "int4" ? ParakeetEncoderPrecision::int4
                                                       : ParakeetEncoderPrecision::int8);
    case Repo::parakeetV2: return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b: return CTC::requiredModels();
    case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
    case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
    case Repo::parakeetJa: return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming2240:
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
    case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
    case Repo::nemotronMultilingual:
        // Listed inline. The NemotronMultilingualStreaming constants cover four of these names and
        // define no set of their own.
        return setOf({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                      "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"});
    case Repo::diarizer:
        return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro: return G2P::requiredModels();
    case Repo::kokoroAne: return KokoroAne::requiredModels();
    case Repo::kokoroAneZh: return KokoroAne::requiredModelsZh();
    case Repo::kokoroAneJa: return KokoroAne::requiredModelsJa();
    // A variant here must already be a full relative bundle path, such as one returned by
    // Sortformer::fileName.
    case Repo::sortformer: return variant ? NameSet{*variant} : Sortformer::requiredModels();
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3: return variant ? NameSet{*variant + ".mlmodelc"} : LSEEND::requiredModels();
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
    case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
    case Repo::styletts2:
        if (variant == "all") return StyleTTS2::allModels();
        if (variant == "t64") return StyleTTS2::bucketModels(64);
        if (variant == "t128") return StyleTTS2::bucketModels(128);
        if (variant == "t256") return StyleTTS2::bucketModels(256);
        return StyleTTS2::requiredModels();
    case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
    }
    // Reached only for a Repo value that no case names, and the result is then empty.
    return {};
}

}  // namespace ModelNames
}  // namespace sonalith
