/*
 * Builds a small CTC speech model set for tests, with values chosen so the expected output can be
 * worked out exactly. The mel model turns audio into one mean per 160-sample hop. The encoder
 * averages hops into frame codes and emits logits that peak at the token id each code encodes. A
 * vocabulary and a BPE tokenizer JSON are built over a fixed lexicon. ctcClip writes audio whose
 * per-frame level encodes chosen ids, and ctcLogProbRow gives the log-softmax row those logits
 * yield, so tests can compare decoded ids and scores.
 */
#include "Support/CtcModelSet.hpp"

#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <numeric>
#include <stdexcept>

namespace sonalith::testsupport {
namespace {

namespace fs = std::filesystem;
using B = ModelBundleBuilder;

// The one extra mel frame comes from the single hop of zeros writeMel pads onto the window.
constexpr int64_t kWindowSamples = 240000;
constexpr int64_t kHop = 160;
constexpr int64_t kMelFrames = kWindowSamples / kHop + 1;  // 1501
constexpr int64_t kVocabularyWidth = kCtcBlankId + 1;     // 43
// A frame's mean level times this value rounds back to an integer code, so a level of (id + 1) /
// 16384 yields code id + 1.
constexpr float kCodesPerLevel = 16384.0f;
// Each logit falls by this factor times the squared distance between its id and the target id.
constexpr float kSharpness = 4.0f;

std::vector<int64_t> melShape(const CtcSetOptions& options) {
    return options.melFourDimensional ? std::vector<int64_t>{1, 1, kMelFrames, 1} : std::vector<int64_t>{1, 1, kMelFrames};
}

// "audio" -> hop means in "melspectrogram_features", optionally "mel_length".
fs::path writeMel(const fs::path& folder, const CtcSetOptions& options) {
    B b;
    const std::string audioType = options.audioFloat16 ? "fp16" : "fp32";
    const std::vector<int64_t> audioShape =
        options.audioRankTwo ? std::vector<int64_t>{1, kWindowSamples} : std::vector<int64_t>{kWindowSamples};
    // audio_length feeds only the optional mel_length output; the features always cover the full
    // window.
    b.input("audio", audioType, audioShape).input("audio_length", "int32", {1});
    // Padding one hop of zeros makes 240160 = 1501 * 160 samples, so the row reshapes exactly into
    // 1501 hops of 160 before their mean is taken.
    b.op("cast", {{"x", "audio"}, {"dtype", b.string("fp32")}}, {{"audio_float", "fp32", audioShape}})
        .op("reshape", {{"x", "audio_float"}, {"shape", b.ints({1, kWindowSamples})}},
            {{"audio_row", "fp32", {1, kWindowSamples}}})
        .op("pad", {{"x", "audio_row"}, {"pad", b.ints({0, 0, 0, kHop})}, {"mode", b.string("constant")},
                    {"constant_val", b.floatScalar(0.0f)}},
            {{"padded", "fp32", {1, kMelFrames * kHop}}})
        .op("reshape", {{"x", "padded"}, {"shape", b.ints({1, kMelFrames, kHop})}}, {{"hop_rows", "fp32", {1, kMelFrames, kHop}}})
        .op("reduce_mean", {{"x", "hop_rows"}, {"axes", b.ints({2})}, {"keep_dims", b.boolScalar(false)}},
            {{"hop_means", "fp32", {1, kMelFrames}}});
    const std::vector<int64_t> features = melShape(options);
    const std::vector<int32_t> shape(features.begin(), features.end());
    // The reshape target repeats melShape as int32, so the three- or four-dimensional layout
    // changes only the shape, never the values.
    b.op("reshape", {{"x", "hop_means"}, {"shape", b.ints(shape)}}, {{"melspectrogram_features", "fp32", melShape(options)}})
        .output("melspectrogram_features");
    if (options.melLengthOutput) {
        // mel_length = floor(audio_length / 160) + 1, e.g. 240000 samples give 1501, the same
        // count as the feature frames.
        b.op("floor_div", {{"x", "audio_length"}, {"y", b.intScalar(kHop)}}, {{"hop_count", "int32", {1}}})
            .op("add", {{"x", "hop_count"}, {"y", b.intScalar(1)}}, {{"mel_length", "int32", {1}}})
            .output("mel_length");
    }
    return b.write(folder / "MelSpectrogram.mlmodelc");
}

// Frame codes [1, 188] from the mel features, in "codes".
void addFrameCodes(B& b, const CtcSetOptions& options) {
    // The hops are padded with 188 * 8 - 1501 = 3 zeros so that they split into 188 frames of 8
    // hops; the last frame averages 5 real hops with 3 zeros. mel_length is declared as an input
    // but never read.
    constexpr int64_t frames = kCtcModelFrames;
    b.input("melspectrogram_features", "fp32", melShape(options))
        .input("mel_length", "int32", {1})
        .input("input_1", "fp16", {1, 1, 1, 1})
        .op("reshape", {{"x", "melspectrogram_features"}, {"shape", b.ints({1, kMelFrames})}},
            {{"hops", "fp32", {1, kMelFrames}}})
        .op("pad", {{"x", "hops"}, {"pad", b.ints({0, 0, 0, int32_t(frames * 8 - kMelFrames)})},
                    {"mode", b.string("constant")}, {"constant_val", b.floatScalar(0.0f)}},
            {{"hops_padded", "fp32", {1, frames * 8}}})
        .op("reshape", {{"x", "hops_padded"}, {"shape", b.ints({1, frames, 8})}}, {{"frame_hops", "fp32", {1, frames, 8}}})
        .op("reduce_mean", {{"x", "frame_hops"}, {"axes", b.ints({2})}, {"keep_dims", b.boolScalar(false)}},
            {{"levels", "fp32", {1, frames}}})
        .op("mul", {{"x", "levels"}, {"y", b.floatScalar(kCodesPerLevel)}}, {{"scaled", "fp32", {1, frames}}})
        .op("round", {{"x", "scaled"}}, {{"codes", "fp32", {1, frames}}});
}

// "codes" -> logits [1, 188, V] in "logits".
void addLogits(B& b) {
    constexpr int64_t frames = kCtcModelFrames;
    std::vector<float> ids(kVocabularyWidth);
    std::iota(ids.begin(), ids.end(), 0.0f);
    // A code below 0.5 selects the blank id, and any other code c targets token c - 1. For
    // example, code 6 targets id 5, giving logit 0 at id 5, -4 at ids 4 and 6, and -16 at ids 3
    // and 7. The logits are finally multiplied by input_1, so they equal the unscaled values only
    // when input_1 holds 1.
    b.op("sub", {{"x", "codes"}, {"y", b.floatScalar(1.0f)}}, {{"token", "fp32", {1, frames}}})
        .op("less", {{"x", "codes"}, {"y", b.floatScalar(0.5f)}}, {{"silent", "bool", {1, frames}}})
        .op("mul", {{"x", "codes"}, {"y", b.floatScalar(0.0f)}}, {{"zeros", "fp32", {1, frames}}})
        .op("add", {{"x", "zeros"}, {"y", b.floatScalar(float(kCtcBlankId))}}, {{"blanks", "fp32", {1, frames}}})
        .op("select", {{"cond", "silent"}, {"a", "blanks"}, {"b", "token"}}, {{"target", "fp32", {1, frames}}})
        .op("expand_dims", {{"x", "target"}, {"axes", b.ints({2})}}, {{"target_column", "fp32", {1, frames, 1}}})
        .constFloats("ids", "fp32", {1, 1, kVocabularyWidth}, ids, B::BlobStorage::weightFile)
        .op("sub", {{"x", "target_column"}, {"y", "ids"}}, {{"distance", "fp32", {1, frames, kVocabularyWidth}}})
        .op("square", {{"x", "distance"}}, {{"squared", "fp32", {1, frames, kVocabularyWidth}}})
        .op("mul", {{"x", "squared"}, {"y", b.floatScalar(-kSharpness)}},
            {{"unscaled", "fp32", {1, frames, kVocabularyWidth}}})
        .op("cast", {{"x", "input_1"}, {"dtype", b.string("fp32")}}, {{"one", "fp32", {1, 1, 1, 1}}})
        .op("reshape", {{"x", "one"}, {"shape", b.ints({1, 1, 1})}}, {{"one_3d", "fp32", {1, 1, 1}}})
        .op("mul", {{"x", "unscaled"}, {"y", "one_3d"}}, {{"logits", "fp32", {1, frames, kVocabularyWidth}}});
}

fs::path writeEncoder(const fs::path& folder, const CtcSetOptions& options) {
    constexpr int64_t frames = kCtcModelFrames;
    B b;
    addFrameCodes(b, options);
    addLogits(b);
    std::string current = "logits";
    std::vector<int64_t> shape{1, frames, kVocabularyWidth};
    // The transposed variant emits the same values in a [1, V, 1, frames] layout, with the token
    // axis before time.
    if (options.transposedLogits) {
        b.op("transpose", {{"x", "logits"}, {"perm", b.ints({0, 2, 1})}}, {{"by_token", "fp32", {1, kVocabularyWidth, frames}}})
            .op("expand_dims", {{"x", "by_token"}, {"axes", b.ints({2})}},
                {{"logits_4d", "fp32", {1, kVocabularyWidth, 1, frames}}});
        current = "logits_4d";
        shape = {1, kVocabularyWidth, 1, frames};
    }
    // Both the output name and the final dtype follow the options; the cast runs even when the
    // dtype stays fp32, so the output keeps its chosen name.
    const std::string output = options.rawOutputName ? "ctc_head_raw_output" : "ctc_head_output";
    b.op("cast", {{"x", current}, {"dtype", b.string(options.logitsFloat16 ? "fp16" : "fp32")}},
         {{output, options.logitsFloat16 ? "fp16" : "fp32", shape}})
        .output(output);
    return b.write(folder / "AudioEncoder.mlmodelc");
}

}  // namespace

// The default options come first; each named variant overrides only the fields it lists.
const std::vector<CtcSetOptions>& ctcSetVariants() {
    static const std::vector<CtcSetOptions> variants{
        CtcSetOptions{},
        CtcSetOptions{.name = "float16AudioRankOne", .audioFloat16 = true, .audioRankTwo = false},
        CtcSetOptions{.name = "fourDimensionalMelWithoutLength", .melFourDimensional = true, .melLengthOutput = false},
        CtcSetOptions{.name = "threeDimensionalMelWithoutLength", .melLengthOutput = false},
        CtcSetOptions{.name = "transposedFloat16Logits", .rawOutputName = false, .transposedLogits = true,
                      .logitsFloat16 = true},
        CtcSetOptions{.name = "plainOutputName", .rawOutputName = false},
    };
    return variants;
}

const std::map<int, std::string>& ctcLexicon() {
    static const std::map<int, std::string> lexicon = [] {
        // Id 0 is the unknown piece, id 1 the word-start marker, and ids 2 to 27 the letters a to
        // z.
        std::map<int, std::string> pieces{{0, "<unk>"}, {1, "\u2581"}};
        for (int letter = 0; letter < 26; ++letter) pieces[2 + letter] = std::string(1, char('a' + letter));
        const std::vector<std::string> words{"\u2581ku", "ber", "net", "es", "\u2581cu", "be", "\u2581er",
                                             "\u2581net", "\u2581he", "llo", "\u2581world", "er", "ku", "cu"};
        // The word pieces take ids 28 to 41, so the blank id 42 has no lexicon entry.
        for (size_t i = 0; i < words.size(); ++i) pieces[28 + static_cast<int>(i)] = words[i];
        return pieces;
    }();
    return lexicon;
}

std::string ctcVocabularyText() {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // The vocabulary maps decimal id strings to pieces in ascending id order, because ordered_json
    // keeps the map's insertion order.
    for (const auto& [id, piece] : ctcLexicon()) json[std::to_string(id)] = piece;
    return json.dump();
}

std::string ctcTokenizerText() {
    nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
    // The tokenizer's vocab is the reverse map, from piece to id.
    for (const auto& [id, piece] : ctcLexicon()) vocab[piece] = id;
    // Each merge names a left and a right piece separated by one space, applied in list order by a
    // BPE tokenizer.
    const std::vector<std::string> merges{"k u", "\u2581 ku", "b e", "be r", "n e", "ne t", "\u2581 net",
                                          "e s", "c u", "\u2581 cu", "e r", "\u2581 er", "h e", "\u2581 he",
                                          "l l", "ll o", "w o", "wo r", "wor l", "worl d", "\u2581 world"};
    nlohmann::ordered_json json{{"version", "1.0"},
                                {"added_tokens", nlohmann::ordered_json::array({{{"id", 0}, {"content", "<unk>"}}})},
                                {"model", {{"type", "BPE"}, {"unk_token", "<unk>"}, {"vocab", vocab}, {"merges", merges}}}};
    return json.dump();
}

// Every file lands directly in `folder`, and the returned names are relative to it.
std::vector<std::string> writeCtcSet(const fs::path& folder, const CtcSetOptions& options) {
    fs::create_directories(folder);
    writeMel(folder, options);
    writeEncoder(folder, options);
    writeFile(folder / "vocab.json", ctcVocabularyText());
    writeFile(folder / "tokenizer.json", ctcTokenizerText());
    return {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json", "tokenizer.json"};
}

// Each frame's samples hold one constant level, so every hop mean inside that frame equals the
// level and the encoder's rounding recovers the id.
std::vector<float> ctcClip(const std::vector<int>& frameIds, int64_t totalSamples) {
    std::vector<float> samples(static_cast<size_t>(totalSamples), 0.0f);
    for (size_t frame = 0; frame < frameIds.size(); ++frame) {
        // A negative id leaves the frame at zero, which yields code 0 and therefore the blank id.
        if (frameIds[frame] < 0) continue;
        // For example, id 5 gives a level of 6 / 16384, and 6 / 16384 * 16384 rounds to code 6,
        // which targets token 5.
        const float level = static_cast<float>(frameIds[frame] + 1) / kCodesPerLevel;
        const size_t begin = frame * kCtcSamplesPerFrame;
        // Writing stops at totalSamples, so frames beyond the clip are dropped and the last frame
        // may be partial.
        for (size_t i = begin; i < std::min(samples.size(), begin + kCtcSamplesPerFrame); ++i) samples[i] = level;
    }
    return samples;
}

std::vector<float> ctcLogProbRow(int id) {
    // A negative id stands for a blank frame, just as in ctcClip.
    const double target = id < 0 ? kCtcBlankId : id;
    std::vector<double> logits(kVocabularyWidth);
    double sum = 0.0;
    for (int v = 0; v < kVocabularyWidth; ++v) {
        logits[v] = -kSharpness * (target - v) * (target - v);
        sum += std::exp(logits[v]);
    }
    std::vector<float> row(kVocabularyWidth);
    // Subtracting log of the summed exponentials turns the logits into log-probabilities that sum
    // to 1 in probability space; the peak entry is negative, just below zero.
    for (int v = 0; v < kVocabularyWidth; ++v) row[v] = static_cast<float>(logits[v] - std::log(sum));
    return row;
}

}  // namespace sonalith::testsupport
