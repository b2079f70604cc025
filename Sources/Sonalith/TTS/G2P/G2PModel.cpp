/*
 * Loads the vocabulary and the encoder and decoder models lazily under a mutex and keeps them for
 * later calls. Each call gets a snapshot of the shared pointers, so predictions run outside the
 * lock. `phonemize` turns a word into grapheme ids framed by the start and end ids and runs the
 * encoder once. It then decodes greedily: each step feeds the whole sequence so far, with its
 * position ids and causal mask, and appends the best-scoring id, until the end id appears or 64
 * steps pass. The ids are mapped to phoneme strings with special ids skipped.
 */
#include "Sonalith/TTS/G2P/G2PModel.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/StringUtils.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/G2P/G2PDecoding.hpp"

#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace sonalith {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The vocabulary file, read: graphemes by canonical key, phonemes by id, the special ids.
struct G2PVocabulary {
    std::unordered_map<std::string, int32_t> graphemeToId;  // canonical keys
    std::map<int32_t, std::string> idToPhoneme;
    // Defaults kept when the file gives no integer value for a special id.
    int32_t bosTokenId = 1;
    int32_t eosTokenId = 2;
    int32_t unkTokenId = 3;
};

// A copy of the three shared pointers taken under the lock, so a call keeps its models alive and
// uses them without holding the lock.
struct G2PModel::Loaded {
    std::shared_ptr<const G2PVocabulary> vocabulary;
    std::shared_ptr<const ml::Model> encoder;
    std::shared_ptr<const ml::Model> decoder;
};

namespace {

// Upper bound on decoding steps; a decoder that never emits the end id stops here.
constexpr int kMaxDecodeSteps = 64;

// Accepts only JSON integers that fit in 32 bits, checking unsigned and signed values separately.
// Example: 3000000000 and -3000000000 both give none, and 7 gives 7.
std::optional<int32_t> int32Of(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
        return static_cast<int32_t>(v);
    }
    const auto v = value.get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(v);
}

// True when `value` is an object whose every member passes `test`; an empty object passes.
bool isObjectOf(const Json& value, bool (Json::*test)() const noexcept) {
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items()) {
        if (!(member.*test)()) return false;
    }
    return true;
}

// Ids beyond 32 bits cannot reach the models: such a vocabulary is refused rather than cut.
int32_t requireId(const Json& value) {
    const std::optional<int32_t> id = int32Of(value);
    if (!id) throw G2PModel::G2PModelError::vocabLoadFailed("token id out of 32-bit range: " + value.dump());
    return *id;
}

// Starts from `vocabulary` (the cached one on a reload) but clears both maps, so only the special
// ids can carry over, and only when the file omits them.
G2PVocabulary readVocabulary(const fs::path& file, G2PVocabulary vocabulary) {
    const Json document = readJsonFile(file);
    if (!document.is_object() || !document.contains("grapheme_to_id") || !document.contains("id_to_phoneme") ||
        !isObjectOf(document["grapheme_to_id"], &Json::is_number_integer) ||
        !isObjectOf(document["id_to_phoneme"], &Json::is_string)) {
        throw G2PModel::G2PModelError::vocabLoadFailed("invalid JSON structure");
    }
    vocabulary.graphemeToId.clear();
    vocabulary.idToPhoneme.clear();
    for (const auto& [key, value] : document["grapheme_to_id"].items()) {
        // Keys that are not exactly one grapheme cluster are skipped. When two keys share a
        // canonical key, the one later in the object's iteration order wins.
        if (graphemeClusterCount(key) == 1) vocabulary.graphemeToId[canonicalKey(key)] = requireId(value);
    }
    for (const auto& [key, value] : document["id_to_phoneme"].items()) {
        // Keys that do not parse as integers are skipped, while an id outside 32 bits throws.
        const std::optional<int64_t> id = StringUtils::parseInt64(key);
        if (id) vocabulary.idToPhoneme[requireId(Json(*id))] = value.get<std::string>();
    }
    const auto special = [&](const char* name, int32_t& field) {
        // A special id that is absent or not an integer leaves the field as it was; one beyond 32
        // bits throws.
        if (document.contains(name) && document[name].is_number_integer()) field = requireId(document[name]);
    };
    special("bos_token_id", vocabulary.bosTokenId);
    special("eos_token_id", vocabulary.eosTokenId);
    special("unk_token_id", vocabulary.unkTokenId);
    return vocabulary;
}

// Builds a mask of shape [1, n, n] with -10000 above the diagonal, so row r is penalised for every
// column after r. Example n = 3: cells (0,1), (0,2) and (1,2) are set.
ml::MultiArray causalMask(int64_t length) {
    ml::MultiArray mask({1, length, length}, ml::MultiArrayDataType::Float32);
    float* values = mask.data<float>();
    for (int64_t row = 0; row < length; ++row) {
        for (int64_t column = row + 1; column < length; ++column) values[row * length + column] = -10000.0f;
    }
    return mask;
}

}  // namespace

G2PModel::G2PModelError::G2PModelError(Kind kind, const std::string& message) : SonalithError(message), kind(kind) {}

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(const std::string& detail) {
    return G2PModelError(Kind::vocabLoadFailed, "Failed to load G2P g2p_vocab.json: " + detail);
}
G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(const std::string& detail) {
    return G2PModelError(Kind::modelLoadFailed, "Failed to load G2P CoreML model: " + detail);
}
G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed() {
    return G2PModelError(Kind::encoderPredictionFailed, "G2P encoder prediction failed.");
}
G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed() {
    return G2PModelError(Kind::decoderPredictionFailed, "G2P decoder prediction failed.");
}

G2PModel& G2PModel::shared() {
    // A function-local static, so the shared instance is built once on first use, even with
    // concurrent callers.
    static G2PModel instance;
    return instance;
}

G2PModel::G2PModel() = default;
G2PModel::G2PModel(fs::path folder) : folder_(std::move(folder)) {}
G2PModel::~G2PModel() = default;

G2PModel::Loaded G2PModel::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    // The cache is used only when all three are present. Otherwise everything reloads, so a call
    // after a failed model load reads the vocabulary again.
    if (vocabulary_ && encoder_ && decoder_) return {vocabulary_, encoder_, decoder_};
    const fs::path folder = folder_ ? *folder_ : G2PDecoding::modelsFolder();
    const fs::path vocabFile = folder / "g2p_vocab.json";
    // A filesystem error from `exists` counts as a missing file.
    std::error_code ignored;
    if (!fs::exists(vocabFile, ignored)) throw G2PModelError::vocabLoadFailed("g2p_vocab.json not found at " + vocabFile.string());
    auto vocabulary = std::make_shared<const G2PVocabulary>(readVocabulary(vocabFile, vocabulary_ ? *vocabulary_ : G2PVocabulary{}));
    vocabulary_ = vocabulary;
    logger_.info("Loaded G2P vocab (" + std::to_string(vocabulary->graphemeToId.size()) + " graphemes, " +
                 std::to_string(vocabulary->idToPhoneme.size()) + " phonemes)");
    // Both bundles are checked before either one is loaded.
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"}) {
        if (!fs::exists(folder / name, ignored)) {
            throw G2PModelError::modelLoadFailed(std::string(name) + " not found at " + (folder / name).string());
        }
    }
    encoder_ = G2PDecoding::loadCpuModel(folder / "G2PEncoder.mlmodelc");
    decoder_ = G2PDecoding::loadCpuModel(folder / "G2PDecoder.mlmodelc");
    logger_.info("Loaded G2P CoreML models");
    return {vocabulary_, encoder_, decoder_};
}

void G2PModel::ensureModelsAvailable() { loadIfNeeded(); }

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
    Loaded loaded;
    // A load failure is rethrown unless the CI variable is set, in which case the word gets no
    // phonemes.
    try {
        loaded = loadIfNeeded();
    } catch (const std::exception&) {
        if (std::getenv("CI") == nullptr) throw;
        logger_.warning("G2P unavailable in CI, returning nil for word: " + word);
        return std::nullopt;
    }
    const G2PVocabulary& vocab = *loaded.vocabulary;
    // Example: "cat" becomes [bos, c, a, t, eos], each letter replaced by its id, or by the
    // unknown id when the vocabulary lacks it.
    std::vector<int32_t> input{vocab.bosTokenId};
    for (const auto& character : graphemeClusters(word)) {
        const auto found = vocab.graphemeToId.find(canonicalKey(character));
        input.push_back(found == vocab.graphemeToId.end() ? vocab.unkTokenId : found->second);
    }
    input.push_back(vocab.eosTokenId);

    const ml::MultiArray inputIds = G2PDecoding::int32Row(input);
    ml::MultiArray hidden;
    // Any exception from the prediction or from the output check becomes
    // `encoderPredictionFailed`, so callers see one kind of error per stage.
    try {
        const auto outputs = loaded.encoder->prediction(ml::DictionaryFeatureProvider({{"input_ids", inputIds}}));
        hidden = checkedOutput(outputs, "encoder_hidden_states", outputTypes::floats, 1,
                               [](const ModelOutputFault&) { return G2PModelError::encoderPredictionFailed(); });
    } catch (const std::exception&) {
        throw G2PModelError::encoderPredictionFailed();
    }

    std::vector<int32_t> sequence{vocab.bosTokenId};
    for (int step = 0; step < kMaxDecodeSteps; ++step) {
        const auto length = static_cast<int64_t>(sequence.size());
        std::vector<int32_t> positions(sequence.size());
        // Positions start at 2: a sequence of three ids gets [2, 3, 4].
        for (size_t k = 0; k < positions.size(); ++k) positions[k] = static_cast<int32_t>(k + 2);
        const ml::DictionaryFeatureProvider features({
            {"decoder_input_ids", G2PDecoding::int32Row(sequence)},
            {"encoder_hidden_states", hidden},
            {"position_ids", G2PDecoding::int32Row(positions)},
            {"causal_mask", causalMask(length)},
        });
        int64_t next = -1;
        try {
            const auto outputs = loaded.decoder->prediction(features);
            next = G2PDecoding::argmaxOfLastPosition(
                checkedOutput(outputs, "logits", outputTypes::floats, 1,
                              [](const ModelOutputFault&) { return G2PModelError::decoderPredictionFailed(); }));
        } catch (const std::exception&) {
            throw G2PModelError::decoderPredictionFailed();
        }
        // A -1 from an unusable logits array, or an id beyond 32 bits, is a decoder failure rather
        // than a token.
        if (next < 0 || next > std::numeric_limits<int32_t>::max()) throw G2PModelError::decoderPredictionFailed();
        // The end id stops decoding and is never appended.
        if (next == vocab.eosTokenId) break;
        sequence.push_back(static_cast<int32_t>(next));
    }

    std::vector<std::string> tokens;
    for (int32_t id : sequence) {
        // Padding and special ids are dropped, and so is any id with no phoneme in the vocabulary.
        if (id == 0 || id == vocab.bosTokenId || id == vocab.eosTokenId || id == vocab.unkTokenId) continue;
        const auto found = vocab.idToPhoneme.find(id);
        if (found != vocab.idToPhoneme.end()) tokens.push_back(found->second);
    }
    // A word that decodes to no known phoneme gives none rather than an empty list.
    if (tokens.empty()) return std::nullopt;
    return tokens;
}

}  // namespace sonalith
