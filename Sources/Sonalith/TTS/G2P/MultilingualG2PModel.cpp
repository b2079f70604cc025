/*
 * Maps each supported language to its code and its female and male voice prefixes through one
 * table. The multilingual encoder and decoder load lazily under a mutex and are cached for later
 * calls. `phonemize` writes "<code>: " before the word and feeds its bytes, shifted by three, to
 * the encoder with an all-ones mask. It then decodes greedily from the pad id, feeding every
 * generated id back, until the end id appears or 128 tokens are generated. The ids are turned back
 * into bytes and, when those form valid UTF-8, split into non-blank grapheme clusters.
 */
#include "Sonalith/TTS/G2P/MultilingualG2PModel.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/G2P/G2PDecoding.hpp"

#include <cstdlib>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// One row per language, indexed by the language's `value()`, so the row order must follow the
// enumeration.
struct LanguageRow {
    const char* code;
    const char* femalePrefix;
    const char* malePrefix;
};

constexpr std::array<LanguageRow, MultilingualG2PLanguage::caseCount> kLanguages{{
    {"eng-us", "af", "am"}, {"eng-uk", "bf", "bm"}, {"spa", "ef", "em"}, {"fra", "ff", "fm"}, {"hin", "hf", "hm"},
    {"ita", "if", "im"},    {"jpn", "jf", "jm"},    {"por-bz", "pf", "pm"}, {"cmn", "zf", "zm"},
}};

constexpr int32_t kPadTokenId = 0;
constexpr int32_t kEosTokenId = 1;
// Ids 0 to 2 come before the bytes (0 is padding, 1 the end), so byte b is id b + 3: byte 0 is 3
// and byte 255 is 258.
constexpr int32_t kByteOffset = 3;
constexpr int kMaxDecodeSteps = 128;

// Keeps only clusters that are not just spaces or tabs, so those characters in the decoded text
// drop out.
std::vector<std::string> phonemeCharacters(const std::string& text) {
    std::vector<std::string> characters;
    for (auto& cluster : graphemeClusters(text)) {
        if (!TextRules::trimmedSpacesAndTabs(cluster).empty()) characters.push_back(std::move(cluster));
    }
    return characters;
}

}  // namespace

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromRawValue(std::string_view rawValue) {
    // A linear search over all cases; a code that matches none gives none.
    for (const auto language : allCases()) {
        if (language.rawValue() == rawValue) return language;
    }
    return std::nullopt;
}

const std::array<MultilingualG2PLanguage, MultilingualG2PLanguage::caseCount>& MultilingualG2PLanguage::allCases() {
    static const std::array<MultilingualG2PLanguage, caseCount> cases{
        americanEnglish, britishEnglish, spanish, french, hindi, italian, japanese, brazilianPortuguese, mandarinChinese};
    return cases;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromKokoroVoice(std::string_view voice) {
    // Only the first two characters decide. Example: "af_heart" gives American English and "zm_x"
    // gives Mandarin Chinese, while a one-character voice gives none.
    if (voice.size() < 2) return std::nullopt;
    const std::string_view prefix = voice.substr(0, 2);
    for (const auto language : allCases()) {
        const LanguageRow& row = kLanguages[static_cast<size_t>(language.value())];
        if (prefix == row.femalePrefix || prefix == row.malePrefix) return language;
    }
    return std::nullopt;
}

std::string_view MultilingualG2PLanguage::rawValue() const { return kLanguages[static_cast<size_t>(value_)].code; }

// Example: Spanish gives "<spa>: ".
std::string MultilingualG2PLanguage::prefix() const { return "<" + std::string(rawValue()) + ">: "; }

MultilingualG2PError::MultilingualG2PError(Kind kind, const std::string& message) : SonalithError(message), kind(kind) {}

MultilingualG2PError MultilingualG2PError::modelLoadFailed(const std::string& detail) {
    return MultilingualG2PError(Kind::modelLoadFailed, "Failed to load multilingual G2P CoreML model: " + detail);
}
MultilingualG2PError MultilingualG2PError::encoderPredictionFailed() {
    return MultilingualG2PError(Kind::encoderPredictionFailed, "Multilingual G2P encoder prediction failed.");
}
MultilingualG2PError MultilingualG2PError::decoderPredictionFailed() {
    return MultilingualG2PError(Kind::decoderPredictionFailed, "Multilingual G2P decoder prediction failed.");
}

MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

MultilingualG2PModel::MultilingualG2PModel() = default;
MultilingualG2PModel::~MultilingualG2PModel() = default;

std::pair<std::shared_ptr<const ml::Model>, std::shared_ptr<const ml::Model>> MultilingualG2PModel::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    if (encoder_ && decoder_) return {encoder_, decoder_};
    // Always the synthesis cache folder, because this model takes no folder of its own.
    const fs::path folder = G2PDecoding::modelsFolder();
    std::error_code ignored;
    for (const char* name : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}) {
        if (!fs::exists(folder / name, ignored)) {
            throw MultilingualG2PError::modelLoadFailed(std::string(name) + " not found at " + (folder / name).string());
        }
    }
    encoder_ = G2PDecoding::loadCpuModel(folder / "MultilingualG2PEncoder.mlmodelc");
    decoder_ = G2PDecoding::loadCpuModel(folder / "MultilingualG2PDecoder.mlmodelc");
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
    return {encoder_, decoder_};
}

void MultilingualG2PModel::ensureModelsAvailable() { loadIfNeeded(); }

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word,
                                                                       MultilingualG2PLanguage language) {
    std::pair<std::shared_ptr<const ml::Model>, std::shared_ptr<const ml::Model>> models;
    try {
        models = loadIfNeeded();
    } catch (const std::exception&) {
        // A load failure is rethrown unless the CI variable is set, in which case the word gets no
        // phonemes.
        if (std::getenv("CI") == nullptr) throw;
        logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + word);
        return std::nullopt;
    }
    std::vector<int32_t> input;
    // Works on each byte of prefix and word, not each character. Example: "<spa>: " is seven
    // bytes, so "sí" (three bytes) gives ten ids, the first being '<' (60) + 3 = 63.
    for (unsigned char byte : language.prefix() + word) input.push_back(static_cast<int32_t>(byte) + kByteOffset);
    const ml::MultiArray inputIds = G2PDecoding::int32Row(input);
    // Every position is real input, so the mask is all ones; the decoder receives the same mask.
    const ml::MultiArray mask = G2PDecoding::int32Row(std::vector<int32_t>(input.size(), 1));
    ml::MultiArray hidden;
    try {
        const auto outputs = models.first->prediction(
            ml::DictionaryFeatureProvider({{"input_ids", inputIds}, {"attention_mask", mask}}));
        hidden = checkedOutput(outputs, "last_hidden_state", outputTypes::floats, 1,
                               [](const ModelOutputFault&) { return MultilingualG2PError::encoderPredictionFailed(); });
    } catch (const std::exception&) {
        throw MultilingualG2PError::encoderPredictionFailed();
    }

    std::vector<int32_t> generated;
    // Decoding starts from the pad id, which never enters `generated`.
    std::vector<int32_t> decoderInput{kPadTokenId};
    // Caps the output at 128 generated tokens when the end id never comes.
    while (generated.size() < kMaxDecodeSteps) {
        int64_t next = -1;
        try {
            const auto outputs = models.second->prediction(ml::DictionaryFeatureProvider({
                {"decoder_input_ids", G2PDecoding::int32Row(decoderInput)},
                {"encoder_hidden_states", hidden},
                {"encoder_attention_mask", mask},
            }));
            next = G2PDecoding::argmaxOfLastPosition(
                checkedOutput(outputs, "logits", outputTypes::floats, 1,
                              [](const ModelOutputFault&) { return MultilingualG2PError::decoderPredictionFailed(); }));
        } catch (const std::exception&) {
            throw MultilingualG2PError::decoderPredictionFailed();
        }
        // A -1 from an unusable logits array is a decoder failure.
        if (next < 0) throw MultilingualG2PError::decoderPredictionFailed();
        if (next == kEosTokenId) break;
        generated.push_back(static_cast<int32_t>(next));
        decoderInput.push_back(static_cast<int32_t>(next));
    }

    std::string text;
    for (int32_t id : generated) {
        // Only ids 3 to 258 map back to bytes; any other id is dropped.
        if (id >= kByteOffset && id <= 255 + kByteOffset) text.push_back(static_cast<char>(id - kByteOffset));
    }
    // Empty output, or bytes that are not valid UTF-8, give none.
    if (text.empty() || !TextRules::isValidUtf8(text)) return std::nullopt;
    return phonemeCharacters(text);
}

}  // namespace sonalith
