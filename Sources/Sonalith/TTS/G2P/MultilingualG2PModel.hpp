#pragma once

#include "Platform/Base/SonalithError.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}

// The languages of the multilingual grapheme-to-phoneme model. The raw value is the model's
// language code ("eng-us", "spa" ...); each has two Kokoro voice-name prefixes ("af", "am").
class MultilingualG2PLanguage {
public:
    enum Case : int { americanEnglish, britishEnglish, spanish, french, hindi, italian, japanese, brazilianPortuguese,
                      mandarinChinese };
    static constexpr size_t caseCount = 9;

    constexpr MultilingualG2PLanguage(Case value) : value_(value) {}  // NOLINT: a case is a language

    // Exactly one of the nine codes; none otherwise.
    static std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view rawValue);
    static const std::array<MultilingualG2PLanguage, caseCount>& allCases();
    // The language whose voice prefix equals the name's first two characters (case-sensitive).
    static std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    std::string_view charsiuCode() const { return rawValue(); }
    std::string prefix() const;  // "<" + code + ">: "

    friend constexpr bool operator==(MultilingualG2PLanguage a, MultilingualG2PLanguage b) { return a.value_ == b.value_; }

private:
    Case value_;
};

class MultilingualG2PError : public SonalithError {
public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    static MultilingualG2PError modelLoadFailed(const std::string& detail);  // "Failed to load multilingual G2P CoreML model: " + detail
    static MultilingualG2PError encoderPredictionFailed();  // "Multilingual G2P encoder prediction failed."
    static MultilingualG2PError decoderPredictionFailed();  // "Multilingual G2P decoder prediction failed."

    Kind kind;

private:
    MultilingualG2PError(Kind kind, const std::string& message);
};

// A byte-level encoder-decoder that turns one word of any of nine languages into phoneme
// symbols: the word goes in as the UTF-8 bytes of the language prefix and the word (byte + 3),
// is decoded greedily (at most 128 ids, the whole prefix fed each step) and read back as UTF-8
// text whose characters are the phonemes.
//
// Reads "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc" from
// "Models/kokoro" under the synthesis cache root on first use (CPU only); nothing downloads
// them. The engine uses `shared()`. Thread-safe: loading runs under a lock, predictions outside.
class MultilingualG2PModel {
public:
    static MultilingualG2PModel& shared();
    MultilingualG2PModel();
    ~MultilingualG2PModel();

    // One string per phoneme character (spaces and tabs dropped); nothing when the output is
    // empty or not UTF-8. A load failure is thrown, except that with "CI" in the environment it
    // is logged as a warning and gives nothing.
    std::optional<std::vector<std::string>> phonemize(const std::string& word, MultilingualG2PLanguage language);

    void ensureModelsAvailable();

private:
    std::pair<std::shared_ptr<const ml::Model>, std::shared_ptr<const ml::Model>> loadIfNeeded();

    const AppLogger logger_{"com.sonalith.tts", "MultilingualG2PModel"};
    std::mutex mutex_;
    std::shared_ptr<const ml::Model> encoder_;
    std::shared_ptr<const ml::Model> decoder_;
};

}  // namespace sonalith
