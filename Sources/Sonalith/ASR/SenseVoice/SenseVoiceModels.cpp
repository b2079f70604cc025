/*
 * Describes, downloads and loads the two-model SenseVoice set for a chosen encoder precision.
 * description is where a precision is mapped to its encoder name and compute units. download,
 * load, downloadAndLoad and modelsExist all pass that description to OfflineModelSet. load depends
 * on its name order, preprocessor first and encoder second, when it reads models[0] and models[1].
 */
#include "Sonalith/ASR/SenseVoice/SenseVoiceModels.hpp"

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/RawValueCases.hpp"

namespace sonalith {

std::optional<SenseVoiceEncoderPrecision> SenseVoiceEncoderPrecision::fromRawValue(std::string_view rawValue) {
    return caseWithRawValue<SenseVoiceEncoderPrecision>(rawValue);
}

const std::array<SenseVoiceEncoderPrecision, 3>& SenseVoiceEncoderPrecision::allCases() {
    static const std::array<SenseVoiceEncoderPrecision, 3> cases{fp16, int8, fp32};
    return cases;
}

// The table is indexed by value_, so its order has to follow the enum's values.
const std::string& SenseVoiceEncoderPrecision::rawValue() const {
    static const std::array<std::string, 3> values{"fp16", "int8", "fp32"};
    return values[static_cast<size_t>(value_)];
}

OfflineModelSetDescription SenseVoiceModels::description(SenseVoiceEncoderPrecision precision) {
    namespace names = ModelNames::SenseVoice;
    // int8 and fp32 have their own encoder names, and any other precision uses the default
    // encoder.
    const std::string_view encoder = precision == SenseVoiceEncoderPrecision::int8   ? names::encoderInt8
                                     : precision == SenseVoiceEncoderPrecision::fp32 ? names::encoderFp32
                                                                                     : names::encoder;
    // Only fp32 may use every compute unit. The other encoders run on CPU and Neural Engine, and
    // the preprocessor always runs on CPU only.
    const ml::ComputeUnits encoderUnits = precision == SenseVoiceEncoderPrecision::fp32 ? ml::ComputeUnits::all
                                                                                        : ml::ComputeUnits::cpuAndNeuralEngine;
    return {Repo::senseVoiceSmall,
            "SenseVoice",
            "SenseVoiceModels",
            precision.rawValue(),
            {std::string(names::preprocessor), std::string(encoder)},
            {ml::ComputeUnits::cpuOnly, encoderUnits}};
}

std::filesystem::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                                 ProgressHandler progressHandler) {
    return OfflineModelSet::download(description(precision), force, std::move(progressHandler));
}

SenseVoiceModels SenseVoiceModels::load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision) {
    auto models = OfflineModelSet::loadModels(folder, description(precision));
    // The indices follow the name order set in description.
    SenseVoiceModels set{models[0], models[1], OfflineModelSet::loadVocabulary(folder)};
    AppLogger("SenseVoiceModels")
        .info("Loaded SenseVoice (encoder: " + precision.rawValue() + ", vocab: " + std::to_string(set.vocabulary.size()) + ")");
    return set;
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision, ProgressHandler progressHandler) {
    return load(download(precision, false, std::move(progressHandler)), precision);
}

// Checks only the files of this precision's set.
bool SenseVoiceModels::modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision) {
    return OfflineModelSet::modelsExist(folder, description(precision));
}

}  // namespace sonalith
