/*
 * Decides polyphone readings with the neural model. `disambiguate` encodes the characters once,
 * then calls `runOne` for each target that is in range and has catalogue candidates. `runOne`
 * packs the encoded ids, mask, type ids and the target's token position into int32 arrays through
 * `makeInt32Array`, runs the model and flattens its logits. `winner` picks the best allowed class,
 * and the catalogue turns that class into its label. Faults while building inputs or reading the
 * logits surface as InferenceError.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/MultiArrayExtensions.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace sonalith {

namespace {

// The allowed class with the highest score; the first allowed one when none lies inside the
// scores. NaN never wins, equal scores keep the earlier class.
int winner(const std::vector<int>& allowed, const std::vector<float>& scores) {
    // `allowed` must not be empty, because front() on an empty vector is undefined; `disambiguate`
    // skips empty candidate lists before calling.
    int best = allowed.front();
    // Starting at minus infinity lets any finite score win, and a NaN compares false, so it never
    // replaces the best; with allowed {7, 3} and five scores, 7 is skipped and 3 wins.
    float bestScore = -std::numeric_limits<float>::infinity();
    for (const int index : allowed) {
        if (index < 0 || static_cast<size_t>(index) >= scores.size()) continue;
        // Strict > keeps the earlier class on ties: allowed {2, 5} with equal scores returns 2.
        if (scores[static_cast<size_t>(index)] > bestScore) {
            bestScore = scores[static_cast<size_t>(index)];
            best = index;
        }
    }
    return best;
}

}  // namespace

MandarinG2pwModel::InferenceError::InferenceError(Kind kind, std::string detail, const std::string& message)
    : SonalithError(message), kind(kind), detail(std::move(detail)) {}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(std::string name) {
    const std::string message = "g2pW model output '" + name + "' is missing";
    return InferenceError(Kind::missingOutput, std::move(name), message);
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(std::string detail) {
    const std::string message = "g2pW shape mismatch: " + detail;
    return InferenceError(Kind::shapeMismatch, std::move(detail), message);
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<const ml::Model> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

MandarinG2pwModel::~MandarinG2pwModel() = default;

std::map<int, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                           const std::vector<int>& targets) const {
    std::map<int, std::string> chosen;
    // Returning early means the tokenizer never runs when nothing needs deciding.
    if (targets.empty()) return chosen;
    // The encoding is built once and reused for every target; a target past the end of
    // tokenPositionForChar is skipped below, which is how characters cut off by maxLength drop
    // out.
    const MandarinBertTokenizer::Encoded encoded = tokenizer_.encode(chars, maxLength_);
    for (const int target : targets) {
        if (target < 0 || static_cast<size_t>(target) >= chars.size() ||
            static_cast<size_t>(target) >= encoded.tokenPositionForChar.size()) {
            continue;
        }
        // A character with no catalogue candidates gets no entry, and checking first saves a
        // prediction.
        const std::vector<int>* allowed = catalog_.candidates(chars[static_cast<size_t>(target)]);
        if (allowed == nullptr || allowed->empty()) continue;
        const std::vector<float> scores =
            runOne(encoded, static_cast<int32_t>(encoded.tokenPositionForChar[static_cast<size_t>(target)]));
        // A class without a bopomofo label leaves the target out instead of failing; a repeated
        // target index is overwritten by its later result.
        if (std::optional<std::string> label = catalog_.bopomofo(winner(*allowed, scores))) {
            chosen.insert_or_assign(target, std::move(*label));
        }
    }
    return chosen;
}

std::vector<float> MandarinG2pwModel::runOne(const MandarinBertTokenizer::Encoded& encoded, int32_t targetPosition) const {
    // Every input is shaped [1, token count], a batch of one, so the shape follows the encoded
    // length.
    const std::vector<int64_t> sequence{1, static_cast<int64_t>(encoded.inputIds.size())};
    const ml::DictionaryFeatureProvider inputs({
        {"input_ids", makeInt32Array(encoded.inputIds, sequence)},
        {"attention_mask", makeInt32Array(encoded.attentionMask, sequence)},
        {"token_type_ids", makeInt32Array(encoded.tokenTypeIds, sequence)},
        {"target_position", makeInt32Array({targetPosition}, {1})},
    });
    const ml::DictionaryFeatureProvider outputs = model_->prediction(inputs);
    // Scores shorter than the catalogue's labels leave the later labels unscored (`winner` skips them).
    return flatten(checkedOutput(outputs, "logits", outputTypes::floats, 0, [](const ModelOutputFault& fault) {
        // Maps a missing output to missingOutput and every other fault to shapeMismatch, carrying
        // the fault's description.
        return fault.isMissing() ? InferenceError::missingOutput("logits")
                                 : InferenceError::shapeMismatch(fault.description());
    }));
}

ml::MultiArray MandarinG2pwModel::makeInt32Array(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
    ml::MultiArray array(shape, ml::MultiArrayDataType::Int32);
    // A count mismatch throws before any copy, so memcpy never reads past `values`; for example,
    // shape {1, 5} with 4 values fails.
    if (array.count() != static_cast<int64_t>(values.size())) {
        throw InferenceError::shapeMismatch("expected " + std::to_string(array.count()) + " elements for shape " +
                                            ml::shapeText(shape) + ", got " + std::to_string(values.size()));
    }
    // The raw copy relies on the new array being dense and row-major; skipping it for empty input
    // avoids handing memcpy an empty vector's data pointer.
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(int32_t));
    return array;
}

std::vector<float> MandarinG2pwModel::flatten(const ml::MultiArray& array) { return floatValues(array); }

}  // namespace sonalith
