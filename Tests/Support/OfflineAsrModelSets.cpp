/*
 * Builds tiny Paraformer and SenseVoice model bundles, together with the clips and the vocabulary
 * that go with them, so that tests can predict each transcript exactly. `offlineClip` holds one
 * constant level per 960-sample frame. The shared preprocessor turns each frame back into a
 * rounded code on channel 0 of the features. Each encoder keeps only that channel. The Paraformer
 * decoder and the SenseVoice encoder then give each code a one-hot score row over the 64-piece
 * vocabulary. The set writers create the folder, write each bundle and "vocab.json", and return
 * the paths in the order they were written.
 */
#include "Support/OfflineAsrModelSets.hpp"

#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace sonalith::testsupport {
namespace {

namespace fs = std::filesystem;
using B = ModelBundleBuilder;

constexpr int64_t kFeatureDim = 560;
constexpr int64_t kEncoderDim = 512;
constexpr int64_t kDecoderFrames = 512;
constexpr int64_t kDecoderTokens = 128;
constexpr int64_t kVocabularySize = 64;
// The score of the chosen id in each one-hot row. Every other id scores 0, so the argmax always
// lands on the encoded id.
constexpr float kScoreOfChoice = 10.0f;

// The five enumerated sequence lengths that an encoder input may take, each as the shape [1,
// bucket, width].
std::vector<std::vector<int64_t>> bucketShapes(int64_t width) {
    std::vector<std::vector<int64_t>> shapes;
    for (int64_t bucket : {128, 256, 512, 1024, 1800}) shapes.push_back({1, bucket, width});
    return shapes;
}

}  // namespace

// waveform [1, N] -> features [1, N / 960, 560], channel 0 the mean of each 960-sample frame.
void writeOfflinePreprocessor(const fs::path& file) {
    // The waveform length is cut down to whole frames. For example, N = 2000 gives 2000 / 960 = 2
    // frames, so 1920 samples are reshaped to [1, 2, 960] and the last 80 are dropped. The mean of
    // each frame is rounded, and the result is padded with 559 zeros after the channel axis to
    // reach 560 features.
    B b;
    b.input("waveform", "fp32", {1, -1})
        .inputRange("waveform", {{1, 1}, {1, -1}})
        .op("shape", {{"x", "waveform"}}, {{"wave_shape", "int32", {2}}})
        .op("slice_by_size", {{"x", "wave_shape"}, {"begin", b.ints({1})}, {"size", b.ints({1})}}, {{"samples", "int32", {1}}})
        .op("floor_div", {{"x", "samples"}, {"y", b.intScalar(kOfflineSamplesPerFrame)}}, {{"frames", "int32", {1}}})
        .op("mul", {{"x", "frames"}, {"y", b.intScalar(kOfflineSamplesPerFrame)}}, {{"used", "int32", {1}}})
        .constInts("one", {1}, {1})
        .constInts("frame_length", {1}, {kOfflineSamplesPerFrame})
        .op("concat", {{"values", "(one, used)"}, {"axis", b.intScalar(0)}, {"interleave", b.boolScalar(false)}},
            {{"used_size", "int32", {2}}})
        .op("slice_by_size", {{"x", "waveform"}, {"begin", b.ints({0, 0})}, {"size", "used_size"}}, {{"whole", "fp32", {1, -1}}})
        .op("concat", {{"values", "(one, frames, frame_length)"}, {"axis", b.intScalar(0)}, {"interleave", b.boolScalar(false)}},
            {{"framed_shape", "int32", {3}}})
        .op("reshape", {{"x", "whole"}, {"shape", "framed_shape"}}, {{"framed", "fp32", {1, -1, kOfflineSamplesPerFrame}}})
        .op("reduce_mean", {{"x", "framed"}, {"axes", b.ints({2})}, {"keep_dims", b.boolScalar(true)}},
            {{"levels", "fp32", {1, -1, 1}}})
        .op("round", {{"x", "levels"}}, {{"codes", "fp32", {1, -1, 1}}})
        .op("pad", {{"x", "codes"}, {"pad", b.ints({0, 0, 0, 0, 0, int32_t(kFeatureDim - 1)})}, {"mode", b.string("constant")},
                    {"constant_val", b.floatScalar(0.0f)}},
            {{"features", "fp32", {1, -1, kFeatureDim}}})
        .output("features");
    // `write` puts the built program at the path given, which the set writers have already
    // recorded in their list of paths.
    b.write(file);
}

namespace {

// Channel 0 of every frame of a [1, ?, width] input as int32 ids [1, ?].
void addChannelZeroIds(B& b, const std::string& input, const std::string& ids) {
    // Rounding before the cast stops a level such as 2.9999 from being truncated to 2.
    b.op("slice_by_size", {{"x", input}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, -1, 1})}},
         {{ids + "_column", "fp32", {1, -1, 1}}})
        .op("round", {{"x", ids + "_column"}}, {{ids + "_rounded", "fp32", {1, -1, 1}}})
        .op("cast", {{"x", ids + "_rounded"}, {"dtype", b.string("int32")}}, {{ids + "_int", "int32", {1, -1, 1}}})
        .op("squeeze", {{"x", ids + "_int"}, {"axes", b.ints({2})}}, {{ids, "int32", {1, -1}}});
}

// `rows` may be -1 when the number of rows follows a dynamic input.
void addScores(B& b, const std::string& ids, const std::string& scores, int64_t rows) {
    b.op("one_hot", {{"indices", ids}, {"one_hot_vector_size", b.intScalar(int32_t(kVocabularySize))}, {"axis", b.intScalar(-1)},
                     {"on_value", b.floatScalar(kScoreOfChoice)}, {"off_value", b.floatScalar(0.0f)}},
         {{scores, "fp32", {1, rows, kVocabularySize}}});
}

// The int8 variant scales the codes by an int8 weight of 1 (affine dequantisation), so that its
// file really holds quantised weights.
void writeParaformerEncoder(const fs::path& file, bool quantised) {
    // The quantised path names the slice "raw_codes" so that its multiply produces "codes". The
    // padding below then reads the same name in both variants. A dequantised weight of (1 − 0) ×
    // 1.0 leaves each code unchanged.
    B b;
    b.input("speech", "fp32", {1, -1, kFeatureDim})
        .inputEnumerated("speech", bucketShapes(kFeatureDim))
        .input("speech_lengths", "int32", {1})
        .op("slice_by_size", {{"x", "speech"}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, -1, 1})}},
            {{quantised ? "raw_codes" : "codes", "fp32", {1, -1, 1}}});
    if (quantised) {
        const std::string weight = b.blobValue("int8", {1, 1, 1}, {1});
        b.raw("tensor<fp32, [1, 1, 1]> code_scale = constexpr_affine_dequantize()[axis = " + b.intScalar(0) +
              ", name = " + b.string("code_scale") + ", quantized_data = " + weight + ", scale = " + b.floatScalar(1.0f) +
              ", zero_point = int8(0)]")
            .op("mul", {{"x", "raw_codes"}, {"y", "code_scale"}}, {{"codes", "fp32", {1, -1, 1}}});
    }
    // The pad pairs apply per axis. Only the channel axis gets 511 zeros after it, which gives 512
    // channels with the code on channel 0.
    b.op("pad", {{"x", "codes"}, {"pad", b.ints({0, 0, 0, 0, 0, int32_t(kEncoderDim - 1)})}, {"mode", b.string("constant")},
                    {"constant_val", b.floatScalar(0.0f)}},
            {{"enc_out", "fp32", {1, -1, kEncoderDim}}})
        .output("enc_out");
    b.write(file);
}

// A code above 0.5 gives an alpha of 0.5, and a code of 0 or below gives 0. Two frames of a
// nonzero code therefore add up to 1.0.
void writeCifAlphas(const fs::path& file) {
    B b;
    b.input("enc_out", "fp32", {1, -1, kEncoderDim})
        .inputEnumerated("enc_out", bucketShapes(kEncoderDim))
        .op("slice_by_size", {{"x", "enc_out"}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, -1, 1})}},
            {{"codes", "fp32", {1, -1, 1}}})
        .op("squeeze", {{"x", "codes"}, {"axes", b.ints({2})}}, {{"code_row", "fp32", {1, -1}}})
        .op("greater", {{"x", "code_row"}, {"y", b.floatScalar(0.5f)}}, {{"is_speech", "bool", {1, -1}}})
        .op("cast", {{"x", "is_speech"}, {"dtype", b.string("fp32")}}, {{"speech_f", "fp32", {1, -1}}})
        .op("mul", {{"x", "speech_f"}, {"y", b.floatScalar(0.5f)}}, {{"alphas", "fp32", {1, -1}}})
        .output("alphas");
    b.write(file);
}

// The shapes are fixed at 512 frames and 128 token rows. The logits are computed only from channel
// 0 of "ac": row i is the one-hot of embedding i's rounded code.
void writeParaformerDecoder(const fs::path& file) {
    B b;
    b.input("enc", "fp32", {1, kDecoderFrames, kEncoderDim})
        .input("elen", "int32", {1})
        .input("ac", "fp32", {1, kDecoderTokens, kEncoderDim})
        .input("tn", "int32", {1});
    addChannelZeroIds(b, "ac", "token_ids");
    addScores(b, "token_ids", "logits", kDecoderTokens);
    b.output("logits");
    b.write(file);
}

// The four query ids come before the frames: language + 20, then 30 and 31, then textnorm + 26.
// For example, language 1 and textnorm 15 give 21 "▁[en]", 30, 31 and 41 "<|woitn|>".
void writeSenseVoiceEncoder(const fs::path& file) {
    B b;
    b.input("speech", "fp32", {1, -1, kFeatureDim})
        .inputEnumerated("speech", bucketShapes(kFeatureDim))
        .input("speech_lengths", "int32", {1})
        .input("language", "int32", {1})
        .input("textnorm", "int32", {1})
        .op("add", {{"x", "language"}, {"y", b.intScalar(20)}}, {{"language_tag", "int32", {1}}})
        .op("add", {{"x", "textnorm"}, {"y", b.intScalar(26)}}, {{"textnorm_tag", "int32", {1}}})
        .constInts("fixed_tags", {2}, {30, 31})
        .op("concat", {{"values", "(language_tag, fixed_tags, textnorm_tag)"}, {"axis", b.intScalar(0)},
                       {"interleave", b.boolScalar(false)}},
            {{"query_ids", "int32", {4}}})
        .op("expand_dims", {{"x", "query_ids"}, {"axes", b.ints({0})}}, {{"query_row", "int32", {1, 4}}});
    addChannelZeroIds(b, "speech", "frame_ids");
    // Putting the query row first makes the output [1, bucket + 4, 64], so CTC frame k + 4 scores
    // input frame k.
    b.op("concat", {{"values", "(query_row, frame_ids)"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}},
         {{"ids", "int32", {1, -1}}});
    addScores(b, "ids", "ctc_logits", -1);
    b.output("ctc_logits");
    b.write(file);
}

}  // namespace

// Built once, on the first call. Every id starts as "▁w<id>", and the fixed ids (all below 64)
// then overwrite their slots.
const std::vector<std::string>& offlineVocabulary() {
    static const std::vector<std::string> pieces = [] {
        std::vector<std::string> made;
        for (int id = 0; id < kVocabularySize; ++id) made.push_back("\u2581w" + std::to_string(id));
        const std::vector<std::pair<int, std::string>> fixed{
            {0, "<blank>"}, {1, "<s>"}, {2, "</s>"}, {3, "\u2581hello"}, {4, "\u2581world"}, {5, "\u4f60"}, {6, "\u597d"},
            {7, "\u2581the"}, {8, "s"}, {9, "|"}, {10, "<"}, {11, "<|"}, {12, "|>"}, {13, "\u2581<|"}, {14, "x"},
            {20, "<|zh|>"}, {21, "\u2581[en]"}, {30, "<|NEUTRAL|>"}, {31, "<|Speech|>"}, {40, "\u2581[itn]"}, {41, "<|woitn|>"}};
        for (const auto& [id, piece] : fixed) made[size_t(id)] = piece;
        return made;
    }();
    return pieces;
}

// The vocabulary as one compact JSON array of strings.
std::string offlineVocabularyText() { return nlohmann::json(offlineVocabulary()).dump(); }

// The folder is created first. The list order is the preprocessor, then the encoder and decoder
// for "" and then for "_int8", then CifAlphas, then "vocab.json".
std::vector<fs::path> writeParaformerSet(const fs::path& folder) {
    fs::create_directories(folder);
    std::vector<fs::path> written{folder / "ParaformerPreprocessor.mlmodelc"};
    writeOfflinePreprocessor(written.back());
    for (const char* suffix : {"", "_int8"}) {
        written.push_back(folder / ("ParaformerEncoder" + std::string(suffix) + ".mlmodelc"));
        // The pointer test is true only for "_int8", the one precision that writes the quantised
        // encoder.
        writeParaformerEncoder(written.back(), *suffix != '\0');
        written.push_back(folder / ("ParaformerDecoder" + std::string(suffix) + ".mlmodelc"));
        writeParaformerDecoder(written.back());
    }
    written.push_back(folder / "ParaformerCifAlphas.mlmodelc");
    writeCifAlphas(written.back());
    written.push_back(folder / "vocab.json");
    writeFile(written.back(), offlineVocabularyText());
    return written;
}

std::vector<fs::path> writeSenseVoiceSet(const fs::path& folder) {
    fs::create_directories(folder);
    std::vector<fs::path> written{folder / "SenseVoicePreprocessor.mlmodelc"};
    writeOfflinePreprocessor(written.back());
    // All three precision names get the same fp32 program.
    for (const char* suffix : {"", "_int8", "_fp32"}) {
        written.push_back(folder / ("SenseVoiceSmall" + std::string(suffix) + ".mlmodelc"));
        writeSenseVoiceEncoder(written.back());
    }
    written.push_back(folder / "vocab.json");
    writeFile(written.back(), offlineVocabularyText());
    return written;
}

// A quarter unit above the code, so that a clip written as 16-bit audio (scaled by 32767 and
// truncated) still reads as the same codes.
std::vector<float> offlineClip(const std::vector<int>& frameCodes, int64_t totalSamples) {
    // The clip is at least as long as its frames: a `totalSamples` below that is ignored, and any
    // extra samples stay 0. Code 3, for example, is stored as 3.25 / 32768. Scaled by 32767 this
    // gives about 3.2499, which truncates back to 3.
    const int64_t framesSamples = static_cast<int64_t>(frameCodes.size()) * kOfflineSamplesPerFrame;
    std::vector<float> samples(static_cast<size_t>(std::max(totalSamples, framesSamples)), 0.0f);
    for (size_t frame = 0; frame < frameCodes.size(); ++frame) {
        std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(frame * kOfflineSamplesPerFrame), kOfflineSamplesPerFrame,
                    (static_cast<float>(frameCodes[frame]) + 0.25f) / 32768.0f);
    }
    return samples;
}

// For example, ids {3, 4} become frames {3, 3, 4, 4}. The CIF alphas of each pair add up to one
// token.
std::vector<int> paraformerFrames(const std::vector<int>& tokenIds) {
    std::vector<int> frames;
    for (int id : tokenIds) frames.insert(frames.end(), {id, id});
    return frames;
}

}  // namespace sonalith::testsupport
