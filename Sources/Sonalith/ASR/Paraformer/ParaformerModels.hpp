#pragma once

#include "Sonalith/ASR/Shared/OfflineModelSet.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// Which file variant of the Paraformer encoder and decoder a set uses; raw values "fp16", "int8".
class ParaformerPrecision {
public:
    enum Case : int { fp16, int8 };
    constexpr ParaformerPrecision(Case value) : value_(value) {}  // NOLINT: a case is a precision

    // The case whose raw value equals `rawValue` exactly (case-sensitive); none otherwise.
    static std::optional<ParaformerPrecision> fromRawValue(std::string_view rawValue);
    static const std::array<ParaformerPrecision, 2>& allCases();
    const std::string& rawValue() const;
    constexpr Case value() const { return value_; }
    friend constexpr bool operator==(ParaformerPrecision a, ParaformerPrecision b) { return a.value_ == b.value_; }

private:
    Case value_;
};

// The loaded Paraformer set: preprocessor, encoder, CIF alphas, decoder and vocabulary. The
// models are shared references, so copies share them.
//
// The set lives in the repository "paraformer-large-zh-coreml", folder "paraformer-large-zh" of
// the models directory: "ParaformerPreprocessor", "ParaformerEncoder[_int8]",
// "ParaformerCifAlphas", "ParaformerDecoder[_int8]" (".mlmodelc") and "vocab.json". The hub
// fetches both precisions. Logs under "ParaformerModels".
struct ParaformerModels {
    std::shared_ptr<const ml::Model> preprocessor;
    std::shared_ptr<const ml::Model> encoder;
    std::shared_ptr<const ml::Model> cifAlphas;
    std::shared_ptr<const ml::Model> decoder;
    TokenVocabulary vocabulary;

    // Fetches the set (see OfflineModelSet::download) and returns its folder.
    static std::filesystem::path download(ParaformerPrecision precision, bool force = false,
                                          ProgressHandler progressHandler = {});
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision);
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision, ProgressHandler progressHandler = {});
    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);

    static OfflineModelSetDescription description(ParaformerPrecision precision);
};

}  // namespace sonalith
