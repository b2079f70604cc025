#pragma once

#include "Platform/Base/SonalithError.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
class MultiArray;
}  // namespace ml

// Picks the reading of polyphonic characters in context with a g2pW-style neural model
// ("g2pw.mlmodelc"): the sentence is encoded once, the model runs once per character with
// that character's token position as "target_position", and the best-scoring label among
// those the catalogue allows for the character wins (ties keep the catalogue's order).
//
// Model interface: i32 "input_ids", "attention_mask", "token_type_ids" [1, maxLength] and i32
// "target_position" [1] in; "logits" out, of any numeric type and layout, read in logical
// order as one score per catalogue label.
//
// Holds no mutable state: any number of threads may call `disambiguate` at once; within a call
// the predictions run one after another, with no lock held.
class MandarinG2pwModel {
public:
    class InferenceError : public SonalithError {
    public:
        enum class Kind { missingOutput, shapeMismatch };
        // "g2pW model output '<name>' is missing"
        static InferenceError missingOutput(std::string name);
        // "g2pW shape mismatch: <detail>"
        static InferenceError shapeMismatch(std::string detail);
        Kind kind;
        std::string detail;

    private:
        InferenceError(Kind kind, std::string detail, const std::string& message);
    };

    MandarinG2pwModel(std::shared_ptr<const ml::Model> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog, int maxLength);
    ~MandarinG2pwModel();

    // Character index -> chosen label (exactly as in the catalogue) for every target that can
    // be decided; targets out of range, cut off by `maxLength`, or not in the catalogue are
    // left out. Any prediction failure fails the whole call (InferenceError or ModelError).
    std::map<int, std::string> disambiguate(const std::vector<std::string>& chars, const std::vector<int>& targets) const;

    // A dense i32 array of `shape` holding `values`; shapeMismatch when the counts differ.
    static ml::MultiArray makeInt32Array(const std::vector<int32_t>& values, const std::vector<int64_t>& shape);
    // Every element of `array` in logical (row-major) order, strides honoured, as float.
    static std::vector<float> flatten(const ml::MultiArray& array);

    const MandarinBertTokenizer& tokenizer() const { return tokenizer_; }
    const MandarinPolyphoneCatalog& catalog() const { return catalog_; }
    int maxLength() const { return maxLength_; }
    const ml::Model& model() const { return *model_; }

private:
    std::vector<float> runOne(const MandarinBertTokenizer::Encoded& encoded, int32_t targetPosition) const;

    std::shared_ptr<const ml::Model> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    int maxLength_;
};

}  // namespace sonalith
