#pragma once

#include "Sonalith/ASR/Shared/OfflineModelSet.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// Which file variant of the SenseVoice encoder a set uses; raw values "fp16", "int8", "fp32".
class SenseVoiceEncoderPrecision {
public:
    enum Case : int { fp16, int8, fp32 };
    constexpr SenseVoiceEncoderPrecision(Case value) : value_(value) {}  // NOLINT: a case is a precision

    // The case whose raw value equals `rawValue` exactly (case-sensitive); none otherwise.
    static std::optional<SenseVoiceEncoderPrecision> fromRawValue(std::string_view rawValue);
    static const std::array<SenseVoiceEncoderPrecision, 3>& allCases();
    const std::string& rawValue() const;
    constexpr Case value() const { return value_; }
    friend constexpr bool operator==(SenseVoiceEncoderPrecision a, SenseVoiceEncoderPrecision b) { return a.value_ == b.value_; }

private:
    Case value_;
};

// The loaded SenseVoice set: preprocessor, encoder and vocabulary. The models are shared
// references, so copies share them and several managers may use one set.
//
// The set lives in the repository "sensevoice-small-coreml", folder "sensevoice-small" of the
// models directory: "SenseVoicePreprocessor.mlmodelc", the precision's encoder
// ("SenseVoiceSmall", "SenseVoiceSmall_int8" or "SenseVoiceSmall_fp32" + ".mlmodelc") and
// "vocab.json". Logs under "SenseVoiceModels".
struct SenseVoiceModels {
    std::shared_ptr<const ml::Model> preprocessor;
    std::shared_ptr<const ml::Model> encoder;
    TokenVocabulary vocabulary;

    // Fetches the precision's set (see OfflineModelSet::download) and returns its folder.
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force = false,
                                          ProgressHandler progressHandler = {});
    static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision, ProgressHandler progressHandler = {});
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);

    static OfflineModelSetDescription description(SenseVoiceEncoderPrecision precision);
};

}  // namespace sonalith
