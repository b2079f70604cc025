/*
 * Builds tiny grapheme-to-phoneme model bundles with ModelBundleBuilder: each writer declares
 * inputs, chains ops whose named outputs feed later ops, marks the outputs and writes one bundle
 * folder. Each encoder turns the input ids into float "states", appending `count` copies of a
 * trailing id. Each decoder computes, for every output position, an index into those states, picks
 * that state and turns it into a one-hot logits row, so the best token at each position is the id
 * stored there. The English set also gets a JSON vocabulary that names ids 4 to 29 after the
 * letters.
 */
#include "Support/G2PModelSet.hpp"

#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <nlohmann/json.hpp>
#include <vector>

namespace sonalith::testsupport {

namespace fs = std::filesystem;

namespace {

// Shape entry for a dimension whose length is left open.
constexpr int64_t kOpen = -1;
// The one-hot width must cover every id the English states can hold: 0 to 3 for pad, bos, eos and
// unk, plus 'a' to 'z' at 4 + 0 to 4 + 25 = 29, which gives 30 ids.
constexpr int32_t kEnglishVocabulary = 30;
constexpr int32_t kMultilingualVocabulary = 262;

// Encoder states: the ids as floats (without the last one when `dropLast`), then `count` copies
// of `trailingId`.
void writeEchoEncoder(const fs::path& bundle, bool withMask, bool dropLast, const char* output, int32_t trailingId,
                      int count) {
    ModelBundleBuilder b;
    b.input("input_ids", "int32", {1, kOpen});
    if (withMask) b.input("attention_mask", "int32", {1, kOpen});
    // The trailing block is a constant [1, count] row, every value `trailingId` as a float. The
    // ids are cast to fp32 so they can be concatenated with it.
    b.constFloats("trailing", "fp32", {1, count}, std::vector<float>(static_cast<size_t>(count), static_cast<float>(trailingId)))
        .op("cast", {{"x", "input_ids"}, {"dtype", b.string("fp32")}}, {{"ids_f", "fp32", {1, kOpen}}});
    std::string ids = "ids_f";
    // Multiplying by the mask turns each position whose mask is 0 into state 0, so padding never
    // echoes a real id.
    if (withMask) {
        b.op("cast", {{"x", "attention_mask"}, {"dtype", b.string("fp32")}}, {{"mask_f", "fp32", {1, kOpen}}})
            .op("mul", {{"x", "ids_f"}, {"y", "mask_f"}}, {{"masked", "fp32", {1, kOpen}}});
        ids = "masked";
    }
    // Slicing with end -1 keeps every column but the last: ids [1, 11, 12, 2] become [1, 11, 12].
    if (dropLast) {
        b.op("slice_by_index", {{"x", ids}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, -1})}},
             {{"kept", "fp32", {1, kOpen}}});
        ids = "kept";
    }
    // The output is the kept ids followed by the trailing block. With dropLast, ids [1, 11, 12, 2]
    // and 65 trailing 2s, this gives [1, 11, 12, 2, 2, …], 68 states long.
    b.op("concat", {{"values", "(" + ids + ", trailing)"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}},
         {{output, "fp32", {1, kOpen}}})
        .output(output);
    b.write(bundle);
}

// logits[0, j, :] = one_hot(states[index_j]) where `indexName` holds the indices [1, m].
void addEchoLogits(ModelBundleBuilder& b, const std::string& states, const std::string& indexName, int32_t vocabulary) {
    // The states and indices are flattened to one axis, the states at the indices are gathered and
    // cast back to int32, one_hot widens each into a row of `vocabulary` values, and expand_dims
    // adds the batch axis to give [1, m, vocabulary].
    b.op("reshape", {{"x", states}, {"shape", b.ints({-1})}}, {{"states_flat", "fp32", {kOpen}}})
        .op("reshape", {{"x", indexName}, {"shape", b.ints({-1})}}, {{"index_flat", "int32", {kOpen}}})
        .op("gather", {{"x", "states_flat"}, {"indices", "index_flat"}, {"axis", b.intScalar(0)}},
            {{"picked", "fp32", {kOpen}}})
        .op("cast", {{"x", "picked"}, {"dtype", b.string("int32")}}, {{"picked_ids", "int32", {kOpen}}})
        .op("one_hot", {{"indices", "picked_ids"}, {"one_hot_vector_size", b.intScalar(vocabulary)},
                        {"axis", b.intScalar(-1)}, {"on_value", b.floatScalar(1.0f)}, {"off_value", b.floatScalar(0.0f)}},
            {{"hot", "fp32", {kOpen, vocabulary}}})
        .op("expand_dims", {{"x", "hot"}, {"axes", b.ints({0})}}, {{"logits", "fp32", {1, kOpen, vocabulary}}})
        .output("logits");
}

void writeEnglishDecoder(const fs::path& bundle) {
    ModelBundleBuilder b;
    b.input("decoder_input_ids", "int32", {1, kOpen})
        .input("encoder_hidden_states", "fp32", {1, kOpen})
        .input("position_ids", "int32", {1, kOpen})
        .input("causal_mask", "fp32", {1, kOpen, kOpen});
    // The state index is the position id minus 1. With states [1, 11, 12, 2, …], the position
    // whose id is 2 reads state 1, which is 11 ('h'), so it predicts 'h'.
    b.op("sub", {{"x", "position_ids"}, {"y", b.intScalar(1)}}, {{"state_index", "int32", {1, kOpen}}});
    addEchoLogits(b, "encoder_hidden_states", "state_index", kEnglishVocabulary);
    b.write(bundle);
}

// The decoder's j-th position reads the state just after the prefix's space (byte 32 + 3).
void writeMultilingualDecoder(const fs::path& bundle) {
    ModelBundleBuilder b;
    b.input("decoder_input_ids", "int32", {1, kOpen})
        .input("encoder_hidden_states", "fp32", {1, kOpen})
        .input("encoder_attention_mask", "int32", {1, kOpen});
    // Comparing every state with 35 gives a 0/1 row, and argmax over it yields the index of the
    // space, held as a scalar.
    b.op("reshape", {{"x", "encoder_hidden_states"}, {"shape", b.ints({-1})}}, {{"states_row", "fp32", {kOpen}}})
        .op("equal", {{"x", "states_row"}, {"y", b.floatScalar(35.0f)}}, {{"is_space", "bool", {kOpen}}})
        .op("cast", {{"x", "is_space"}, {"dtype", b.string("fp32")}}, {{"space_f", "fp32", {kOpen}}})
        .op("reduce_argmax", {{"x", "space_f"}, {"axis", b.intScalar(0)}, {"keep_dims", b.boolScalar(false)}},
            {{"space_at", "int32", {}}})
        .op("mul", {{"x", "decoder_input_ids"}, {"y", b.intScalar(0)}}, {{"zeros", "int32", {1, kOpen}}})
        .op("add", {{"x", "zeros"}, {"y", b.intScalar(1)}}, {{"ones", "int32", {1, kOpen}}})
        .op("cumsum", {{"x", "ones"}, {"axis", b.intScalar(1)}}, {{"steps", "int32", {1, kOpen}}})
        .op("add", {{"x", "steps"}, {"y", "space_at"}}, {{"state_index", "int32", {1, kOpen}}});
    addEchoLogits(b, "encoder_hidden_states", "state_index", kMultilingualVocabulary);
    b.write(bundle);
}

// Phoneme keys are the decimal id strings, so "4" maps to "a". Only 'c' and 'y' map to a different
// symbol.
std::string englishVocabularyJson() {
    nlohmann::json graphemes = nlohmann::json::object();
    nlohmann::json phonemes = nlohmann::json::object();
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        const int id = 4 + (letter - 'a');
        graphemes[std::string(1, letter)] = id;
        phonemes[std::to_string(id)] = letter == 'c' ? "k" : letter == 'y' ? "j" : std::string(1, letter);
    }
    graphemes["ab"] = 40;  // longer keys are not graphemes
    graphemes["_"] = 0;    // a grapheme fed as the pad id
    phonemes["x1"] = "?";  // keys that are not numbers are skipped
    phonemes["0"] = "0";   // id 0 never reaches the output
    // These special ids match the 0 to 3 range kept below the letters in kEnglishVocabulary.
    return nlohmann::json{{"grapheme_to_id", graphemes}, {"id_to_phoneme", phonemes},
                          {"bos_token_id", 1}, {"eos_token_id", 2}, {"unk_token_id", 3}}.dump();
}

}  // namespace

// The English encoder has no mask, drops the last input id and names its output as the decoder's
// input expects. It is followed by 65 trailing ids.
void writeEnglishG2PSet(const fs::path& folder, const G2PSetOptions& options) {
    fs::create_directories(folder);
    writeEchoEncoder(folder / "G2PEncoder.mlmodelc", false, true, "encoder_hidden_states", options.trailingId, 65);
    writeEnglishDecoder(folder / "G2PDecoder.mlmodelc");
    writeFile(folder / "g2p_vocab.json", englishVocabularyJson());
}

void writeMultilingualG2PSet(const fs::path& folder, int32_t trailingId) {
    fs::create_directories(folder);
    // The multilingual encoder keeps every id, masks padded positions to 0 and appends 130
    // trailing ids. No vocabulary file is written for this pair.
    writeEchoEncoder(folder / "MultilingualG2PEncoder.mlmodelc", true, false, "last_hidden_state", trailingId, 130);
    writeMultilingualDecoder(folder / "MultilingualG2PDecoder.mlmodelc");
}

}  // namespace sonalith::testsupport
