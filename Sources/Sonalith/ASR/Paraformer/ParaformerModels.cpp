/*
 * Turns a precision into a model-set description and passes that description to OfflineModelSet
 * for download, loading and existence checks. ParaformerPrecision stores an enum case, and that
 * case's integer value indexes its raw-value table. fromRawValue uses caseWithRawValue to match a
 * raw value back to a case. load relies on the description listing four models in a fixed order:
 * preprocessor, encoder, CIF alphas, decoder.
 */
#include "Sonalith/ASR/Paraformer/ParaformerModels.hpp"

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/RawValueCases.hpp"

namespace sonalith {

std::optional<ParaformerPrecision> ParaformerPrecision::fromRawValue(std::string_view rawValue) {
    return caseWithRawValue<ParaformerPrecision>(rawValue);
}

const std::array<ParaformerPrecision, 2>& ParaformerPrecision::allCases() {
    // The order must match the enum, because rawValue indexes its table by the case's integer
    // value (fp16 = 0, int8 = 1).
    static const std::array<ParaformerPrecision, 2> cases{fp16, int8};
    return cases;
}

const std::string& ParaformerPrecision::rawValue() const {
    static const std::array<std::string, 2> values{"fp16", "int8"};
    // Indexes by the enum value, so fp16 gives "fp16" and int8 gives "int8".
    return values[static_cast<size_t>(value_)];
}

OfflineModelSetDescription ParaformerModels::description(ParaformerPrecision precision) {
    namespace names = ModelNames::ParaformerZh;
    // Only the encoder and decoder change file with precision; the preprocessor and CIF alphas are
    // the same for both.
    const bool isInt8 = precision == ParaformerPrecision::int8;
    const auto neural = ml::ComputeUnits::cpuAndNeuralEngine;
    return {Repo::paraformerLargeZh,
            "Paraformer",
            "ParaformerModels",
            std::nullopt,
            {std::string(names::preprocessor), std::string(isInt8 ? names::encoderInt8 : names::encoder),
             std::string(names::cifAlphas), std::string(isInt8 ? names::decoderInt8 : names::decoder)},
            {ml::ComputeUnits::cpuOnly, neural, neural, neural}};
}

std::filesystem::path ParaformerModels::download(ParaformerPrecision precision, bool force, ProgressHandler progressHandler) {
    return OfflineModelSet::download(description(precision), force, std::move(progressHandler));
}

ParaformerModels ParaformerModels::load(const std::filesystem::path& folder, ParaformerPrecision precision) {
    auto models = OfflineModelSet::loadModels(folder, description(precision));
    // Roles come from positions in the description's list, so reordering that list would silently
    // swap the models assigned here.
    ParaformerModels set{models[0], models[1], models[2], models[3], OfflineModelSet::loadVocabulary(folder)};
    AppLogger("ParaformerModels")
        .info("Loaded Paraformer (encoder/decoder: " + precision.rawValue() + ", vocab: " + std::to_string(set.vocabulary.size()) + ")");
    return set;
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision, ProgressHandler progressHandler) {
    // Downloads with force set to false, then loads from whatever folder the download returns.
    return load(download(precision, false, std::move(progressHandler)), precision);
}

bool ParaformerModels::modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision) {
    return OfflineModelSet::modelsExist(folder, description(precision));
}

}  // namespace sonalith
