/*
 * Builds the tiny Cohere set with ModelBundleBuilder: an encoder that flags every encoder frame
 * whose mel features average above zero, and decoders whose logits put one large value on a single
 * token chosen by graph logic. The decoder graph is written in a fixed order: addCacheCounter,
 * then addConsistencyCheck, then addSlotToken. Each reads names the previous one defined
 * ("counter", then "position"), so that order and the earlier input declarations are required.
 * cohereClip and cohereTranscript turn the same list of codes into audio and its expected text.
 * writeCohereSet writes the models plus vocab.json into one folder.
 */
#include "Support/CohereModelSet.hpp"

#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace sonalith::testsupport {
namespace {

namespace fs = std::filesystem;
using B = ModelBundleBuilder;

constexpr int64_t kBands = 128;
constexpr int64_t kMelFrames = 3500;
constexpr int64_t kEncoderFrames = 438;
// 438 encoder frames of 8 mel frames cover 3504 mel frames, 4 more than the 3500 the encoder
// takes, so the encoder pads with zeros before grouping.
constexpr int64_t kMelPerEncoderFrame = 8;
constexpr int64_t kWidth = 4;
constexpr int64_t kSlotFrames = kCohereSlotSamples / kCohereSamplesPerCode;  // 5
constexpr int64_t kLayers = 8;
constexpr int64_t kHeads = 8;
// Cache rows and the static self-mask length; a v1 mask may be 1 to this many long.
constexpr int64_t kPositions = 108;
constexpr int64_t kHeadDim = 128;
constexpr int64_t kVocabSize = 16384;
// The slot read at position p is p - (kPromptLength - 1), so position 9 reads slot 0 and position
// 12 reads slot 3.
constexpr int kPromptLength = 10;
// Id of "<|endoftext|>" in the vocabulary below; the slot logic emits it for an unreadable slot
// unless the decoder is written never to end.
constexpr int kEndToken = 3;

const std::vector<int64_t> kCacheShape{1, kHeads, kPositions, kHeadDim};

// Sixteen names, k_cache_0..7 then v_cache_0..7; the decoder's inputs, its "_out" outputs and the
// counter's concat all follow this order.
std::vector<std::string> cacheNames() {
    std::vector<std::string> names;
    for (const char* kind : {"k", "v"}) {
        for (int i = 0; i < kLayers; ++i) names.push_back(std::string(kind) + "_cache_" + std::to_string(i));
    }
    return names;
}

// The step counter every cache carries in its first element: the smallest of the sixteen, so
// one cache that does not come back lowers it.
void addCacheCounter(B& b) {
    std::string values;
    for (const auto& name : cacheNames()) {
        b.op("slice_by_size", {{"x", name}, {"begin", b.ints({0, 0, 0, 0})}, {"size", b.ints({1, 1, 1, 1})}},
             {{name + "_first", "fp16", {1, 1, 1, 1}}});
        // Builds the tuple text "(k_cache_0_first, k_cache_1_first, ...)", with a separator only
        // before the second and later names.
        values += (values.empty() ? "" : ", ") + name + "_first";
    }
    // Every decoder step adds 1 to every cache element, so caches fed back each step all carry the
    // step count and the minimum equals it. If any one cache is passed in stale, the minimum drops
    // below the position and the consistency check fails. The result is cast and reshaped to fp32
    // [1, 1] so it compares with "position".
    b.op("concat", {{"values", "(" + values + ")"}, {"axis", b.intScalar(3)}, {"interleave", b.boolScalar(false)}},
         {{"counters", "fp16", {1, 1, 1, 16}}})
        .op("reduce_min", {{"x", "counters"}, {"axes", b.ints({3})}, {"keep_dims", b.boolScalar(false)}},
            {{"counter16", "fp16", {1, 1, 1}}})
        .op("cast", {{"x", "counter16"}, {"dtype", b.string("fp32")}}, {{"counter3", "fp32", {1, 1, 1}}})
        .op("reshape", {{"x", "counter3"}, {"shape", b.ints({1, 1})}}, {{"counter", "fp32", {1, 1}}});
}

// "is_consistent" [1, 1]: the counter, the position and the self mask's zeros minus one agree.
void addConsistencyCheck(B& b, int64_t maskLength) {
    // Counts the self-mask entries equal to 0 along the last axis; e.g. at position 12 a mask with
    // 13 zeros gives mask_position 12. The token passes only when counter, position_id and this
    // count all match.
    b.op("cast", {{"x", "position_id"}, {"dtype", b.string("fp32")}}, {{"position", "fp32", {1, 1}}})
        .op("equal", {{"x", "attention_mask"}, {"y", b.floatScalar(0.0f, "fp16")}}, {{"open", "bool", {1, 1, 1, maskLength}}})
        .op("cast", {{"x", "open"}, {"dtype", b.string("fp32")}}, {{"open_f", "fp32", {1, 1, 1, maskLength}}})
        .op("reduce_sum", {{"x", "open_f"}, {"axes", b.ints({3})}, {"keep_dims", b.boolScalar(false)}},
            {{"open_count3", "fp32", {1, 1, 1}}})
        .op("reshape", {{"x", "open_count3"}, {"shape", b.ints({1, 1})}}, {{"open_count", "fp32", {1, 1}}})
        .op("sub", {{"x", "open_count"}, {"y", b.floatScalar(1.0f)}}, {{"mask_position", "fp32", {1, 1}}})
        .op("equal", {{"x", "counter"}, {"y", "position"}}, {{"counter_ok", "bool", {1, 1}}})
        .op("equal", {{"x", "mask_position"}, {"y", "position"}}, {{"mask_ok", "bool", {1, 1}}})
        .op("logical_and", {{"x", "counter_ok"}, {"y", "mask_ok"}}, {{"is_consistent", "bool", {1, 1}}});
}

// "slot_token" [1, 1] int32: the word of the slot read at this position, or `unreadToken`.
void addSlotToken(B& b, int unreadToken) {
    // The five frame offsets 0 to 4 inside one slot.
    std::vector<float> offsets(static_cast<size_t>(kSlotFrames));
    for (int64_t i = 0; i < kSlotFrames; ++i) offsets[size_t(i)] = float(i);
    // Slot index to its encoder frames: position 12 gives slot 3, slot_start 15, frames 15 to 19.
    // The clip into 0..437 keeps the gather in range even for positions before the first slot or
    // past the window. Those cases are ruled unreadable further down.
    b.op("sub", {{"x", "position"}, {"y", b.floatScalar(float(kPromptLength - 1))}}, {{"slot", "fp32", {1, 1}}})
        .op("mul", {{"x", "slot"}, {"y", b.floatScalar(float(kSlotFrames))}}, {{"slot_start", "fp32", {1, 1}}})
        .constFloats("frame_offsets", "fp32", {1, kSlotFrames}, offsets)
        .op("add", {{"x", "slot_start"}, {"y", "frame_offsets"}}, {{"frames_f", "fp32", {1, kSlotFrames}}})
        .op("clip", {{"x", "frames_f"}, {"alpha", b.floatScalar(0.0f)}, {"beta", b.floatScalar(float(kEncoderFrames - 1))}},
            {{"frames_clipped", "fp32", {1, kSlotFrames}}})
        .op("cast", {{"x", "frames_clipped"}, {"dtype", b.string("int32")}}, {{"frames_i", "int32", {1, kSlotFrames}}})
        .op("reshape", {{"x", "frames_i"}, {"shape", b.ints({int32_t(kSlotFrames)})}}, {{"frames", "int32", {kSlotFrames}}})
        .op("slice_by_size", {{"x", "encoder_hidden_states"}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, int32_t(kEncoderFrames), 1})}},
            {{"level3", "fp32", {1, kEncoderFrames, 1}}})
        .op("reshape", {{"x", "level3"}, {"shape", b.ints({int32_t(kEncoderFrames)})}}, {{"levels", "fp32", {kEncoderFrames}}})
        .op("gather", {{"x", "levels"}, {"indices", "frames"}, {"axis", b.intScalar(0)}}, {{"slot_levels", "fp32", {kSlotFrames}}})
        .op("reduce_sum", {{"x", "slot_levels"}, {"axes", b.ints({0})}, {"keep_dims", b.boolScalar(true)}}, {{"count", "fp32", {1}}})
        .op("clip", {{"x", "count"}, {"alpha", b.floatScalar(0.0f)}, {"beta", b.floatScalar(5.0f)}}, {{"code_f", "fp32", {1}}})
        .op("round", {{"x", "code_f"}}, {{"code_r", "fp32", {1}}})
        .op("cast", {{"x", "code_r"}, {"dtype", b.string("int32")}}, {{"code", "int32", {1}}})
        .constInts("words", {6}, {unreadToken, 100, 101, 102, 103, 104})
        .op("gather", {{"x", "words"}, {"indices", "code"}, {"axis", b.intScalar(0)}}, {{"word1", "int32", {1}}})
        .op("reshape", {{"x", "word1"}, {"shape", b.ints({1, 1})}}, {{"word", "int32", {1, 1}}})
        // The slot is readable when it lies inside the window and the cross mask shows all of it.
        .op("reshape", {{"x", "cross_attention_mask"}, {"shape", b.ints({int32_t(kEncoderFrames)})}},
            {{"cross16", "fp16", {kEncoderFrames}}})
        .op("cast", {{"x", "cross16"}, {"dtype", b.string("fp32")}}, {{"cross", "fp32", {kEncoderFrames}}})
        .op("gather", {{"x", "cross"}, {"indices", "frames"}, {"axis", b.intScalar(0)}}, {{"slot_cross", "fp32", {kSlotFrames}}})
        .op("reduce_min", {{"x", "slot_cross"}, {"axes", b.ints({0})}, {"keep_dims", b.boolScalar(true)}}, {{"cross_min1", "fp32", {1}}})
        .op("reshape", {{"x", "cross_min1"}, {"shape", b.ints({1, 1})}}, {{"cross_min", "fp32", {1, 1}}})
        .op("greater", {{"x", "cross_min"}, {"y", b.floatScalar(-1.0f)}}, {{"is_shown", "bool", {1, 1}}})
        .op("add", {{"x", "slot_start"}, {"y", b.floatScalar(float(kSlotFrames - 1))}}, {{"slot_last", "fp32", {1, 1}}})
        .op("less_equal", {{"x", "slot_last"}, {"y", b.floatScalar(float(kEncoderFrames - 1))}}, {{"fits", "bool", {1, 1}}})
        .op("greater_equal", {{"x", "slot_start"}, {"y", b.floatScalar(0.0f)}}, {{"starts", "bool", {1, 1}}})
        .op("logical_and", {{"x", "fits"}, {"y", "starts"}}, {{"inside", "bool", {1, 1}}})
        .op("logical_and", {{"x", "inside"}, {"y", "is_shown"}}, {{"readable", "bool", {1, 1}}})
        .constInts("unread_token", {1, 1}, {unreadToken})
        .op("select", {{"cond", "readable"}, {"a", "word"}, {"b", "unread_token"}}, {{"slot_token", "int32", {1, 1}}});
}

}  // namespace

// An ordered map, so iteration and vocab.json go by ascending id; ids not listed have no piece.
const std::map<int, std::string>& cohereVocabulary() {
    static const std::map<int, std::string> vocabulary{
        {0, "<unk>"}, {1, "<|nospeech|>"}, {2, "<pad>"}, {3, "<|endoftext|>"}, {4, "<|startoftranscript|>"},
        {5, "<|pnc|>"}, {7, "<|startofcontext|>"}, {8, "\u2581MISMATCH"}, {9, "<|noitn|>"}, {11, "<|notimestamp|>"},
        {13, "<|nodiarize|>"}, {16, "<|emo:undefined|>"}, {28, "<|ar|>"}, {50, "<|zh|>"}, {60, "<|nl|>"},
        {62, "<|en|>"}, {69, "<|fr|>"}, {76, "<|de|>"}, {77, "<|el|>"}, {97, "<|it|>"}, {98, "<|ja|>"},
        {100, "\u2581one"}, {101, "\u2581two"}, {102, "\u2581three"}, {103, "\u2581four"}, {104, "\u2581five"},
        {105, "\u2581again"}, {110, "<|ko|>"}, {148, "<|pl|>"}, {149, "<|pt|>"}, {169, "<|es|>"}, {194, "<|vi|>"},
        {13764, "\u2581"},
    };
    return vocabulary;
}

// Codes outside 1 to 5 give an empty string.
std::string cohereWord(int code) {
    static const char* words[] = {"", "one", "two", "three", "four", "five"};
    return code >= 1 && code <= 5 ? words[code] : "";
}

// Averages the 128 bands per mel frame, pads 3500 frames to 3504 with zeros, and groups them into
// 438 encoder frames of 8. Each frame's mean above zero gives a 1. Multiplying by the channel
// vector [1, 0, 0, 0] puts that flag in channel 0 only.
fs::path writeCohereEncoder(const fs::path& folder) {
    B b;
    std::vector<float> channel(size_t(kWidth), 0.0f);
    channel[0] = 1.0f;
    const int32_t paddedFrames = int32_t(kEncoderFrames * kMelPerEncoderFrame);
    b.input("input_features", "fp32", {1, kBands, kMelFrames})
        .input("feature_length", "int32", {1})
        .op("reduce_mean", {{"x", "input_features"}, {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(false)}},
            {{"frame_level", "fp32", {1, kMelFrames}}})
        .op("pad", {{"x", "frame_level"}, {"pad", b.ints({0, 0, 0, paddedFrames - int32_t(kMelFrames)})},
                    {"mode", b.string("constant")}, {"constant_val", b.floatScalar(0.0f)}},
            {{"padded", "fp32", {1, paddedFrames}}})
        .op("reshape", {{"x", "padded"}, {"shape", b.ints({1, int32_t(kEncoderFrames), int32_t(kMelPerEncoderFrame)})}},
            {{"grouped", "fp32", {1, kEncoderFrames, kMelPerEncoderFrame}}})
        .op("reduce_mean", {{"x", "grouped"}, {"axes", b.ints({2})}, {"keep_dims", b.boolScalar(true)}},
            {{"frame_mean", "fp32", {1, kEncoderFrames, 1}}})
        .op("greater", {{"x", "frame_mean"}, {"y", b.floatScalar(0.0f)}}, {{"is_burst", "bool", {1, kEncoderFrames, 1}}})
        .op("cast", {{"x", "is_burst"}, {"dtype", b.string("fp32")}}, {{"burst", "fp32", {1, kEncoderFrames, 1}}})
        .constFloats("channel", "fp32", {1, 1, kWidth}, channel)
        .op("mul", {{"x", "burst"}, {"y", "channel"}}, {{"hidden_states", "fp32", {1, kEncoderFrames, kWidth}}})
        .output("hidden_states");
    return b.write(folder / "cohere_encoder.mlmodelc");
}

// v2 declares a fixed 108-long self mask and emits fp16 logits through a final cast. v1 declares
// length -1 with a range of 1 to 108 and emits the one_hot's fp32 logits directly.
fs::path writeCohereDecoder(const fs::path& folder, CohereDecoderKind kind, CohereDecoderEnding ending) {
    const bool isStatic = kind == CohereDecoderKind::v2;
    const int64_t maskLength = isStatic ? kPositions : -1;
    B b;
    b.input("input_id", "int32", {1, 1})
        .input("position_id", "int32", {1, 1})
        .input("encoder_hidden_states", "fp32", {1, kEncoderFrames, kWidth})
        .input("cross_attention_mask", "fp16", {1, 1, 1, kEncoderFrames})
        .input("attention_mask", "fp16", {1, 1, 1, maskLength});
    if (!isStatic) b.inputRange("attention_mask", {{1, 1}, {1, 1}, {1, 1}, {1, kPositions}});
    for (const auto& name : cacheNames()) b.input(name, "fp16", kCacheShape);
    addCacheCounter(b);
    addConsistencyCheck(b, maskLength);
    // With CohereDecoderEnding::never, unreadable slots yield "▁again" (105) instead of the end
    // token, so decoding runs until the position limit.
    addSlotToken(b, ending == CohereDecoderEnding::never ? kCohereAgainToken : kEndToken);
    // An inconsistent step overrides whatever slot_token says with the mismatch id 8.
    b.constInts("mismatch_token", {1, 1}, {kCohereMismatchToken})
        .op("select", {{"cond", "is_consistent"}, {"a", "slot_token"}, {"b", "mismatch_token"}}, {{"token", "int32", {1, 1}}})
        .op("one_hot", {{"indices", "token"}, {"one_hot_vector_size", b.intScalar(int32_t(kVocabSize))}, {"axis", b.intScalar(-1)},
                        {"on_value", b.floatScalar(10.0f)}, {"off_value", b.floatScalar(0.0f)}},
            {{isStatic ? "logits32" : "logits", "fp32", {1, 1, kVocabSize}}});
    if (isStatic) b.op("cast", {{"x", "logits32"}, {"dtype", b.string("fp16")}}, {{"logits", "fp16", {1, 1, kVocabSize}}});
    b.output("logits");
    // Each "<cache>_out" is its input plus 1 in fp16; feeding these back is what raises the step
    // counter by one per step.
    for (const auto& name : cacheNames()) {
        b.op("add", {{"x", name}, {"y", b.floatScalar(1.0f, "fp16")}}, {{name + "_out", "fp16", kCacheShape}}).output(name + "_out");
    }
    return b.write(folder / (isStatic ? "cohere_decoder_cache_external_v2.mlmodelc" : "cohere_decoder_cache_external.mlmodelc"));
}

// Writes the encoder first, then the decoders in the order asked, then vocab.json. An empty
// decoders list writes only the encoder and the vocabulary. ordered_json keeps the map's ascending
// id order, with ids as decimal string keys.
std::vector<fs::path> writeCohereSet(const fs::path& folder, const std::vector<CohereDecoderKind>& decoders) {
    fs::create_directories(folder);
    std::vector<fs::path> written{writeCohereEncoder(folder)};
    for (CohereDecoderKind kind : decoders) written.push_back(writeCohereDecoder(folder, kind));
    nlohmann::ordered_json vocabulary = nlohmann::ordered_json::object();
    for (const auto& [id, piece] : cohereVocabulary()) vocabulary[std::to_string(id)] = piece;
    written.push_back(folder / "vocab.json");
    writeFile(written.back(), vocabulary.dump());
    return written;
}

std::vector<float> cohereClip(const std::vector<int>& codes, int64_t totalSamples) {
    // The clip is max(totalSamples, codes x 6400) samples long. For example, codes {2, 0} with
    // totalSamples 0 give 12800 samples: 2560 of noise, then zeros.
    const int64_t slotsSamples = static_cast<int64_t>(codes.size()) * kCohereSlotSamples;
    std::vector<float> samples(static_cast<size_t>(std::max(totalSamples, slotsSamples)), 0.0f);
    // The generator state runs on from slot to slot, so a burst's samples depend on the bursts
    // before it, but the whole clip is the same on every run.
    uint32_t state = 12345u;
    for (size_t slot = 0; slot < codes.size(); ++slot) {
        const size_t begin = slot * kCohereSlotSamples;
        // Codes are clamped to 0..5, so a code of 0 or below leaves its slot silent and 7 acts as
        // 5.
        const size_t length = static_cast<size_t>(std::clamp(codes[slot], 0, 5)) * kCohereSamplesPerCode;
        for (size_t i = begin; i < begin + length; ++i) {
            state = state * 1664525u + 1013904223u;  // a fixed linear congruential sequence: the same clip every run
            // The top 24 bits of the state divided by 2^24 lie in [0, 1); shifting by -0.5 and
            // scaling by 0.6 gives samples in [-0.3, 0.3).
            samples[i] = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.6f;
        }
    }
    return samples;
}

std::string cohereTranscript(const std::vector<int>& codes) {
    std::string text;
    // A space goes in only once the text is non-empty, so a leading code outside 1..5 adds
    // nothing, e.g. {0, 1} gives "one"; later such codes add an empty word between spaces.
    for (int code : codes) text += (text.empty() ? "" : " ") + cohereWord(code);
    return text;
}

}  // namespace sonalith::testsupport
