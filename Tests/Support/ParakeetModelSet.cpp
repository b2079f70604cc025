/*
 * Builds the small Parakeet bundles described in the header by appending ops to a
 * ModelBundleBuilder. Values are linked only by their string names, so each fragment relies on
 * names an earlier one defined: addHopMeans leaves "hops" and "mel_length", which addFrameCodes
 * consumes. Each write function combines these fragments with its own ops and writes one .mlmodelc
 * folder. writeParakeetSet chooses the file names, encoder width, decoder layers and blank id by
 * version and calls the writers in a fixed order. parakeetVocabularyText and parakeetClip produce
 * the matching vocabulary text and audio.
 */
#include "Support/ParakeetModelSet.hpp"

#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace sonalith::testsupport {
namespace {

namespace fs = std::filesystem;
using B = ModelBundleBuilder;

constexpr int64_t kWindowSamples = 240000;
constexpr int64_t kHop = 160;
// The pad in addHopMeans appends one hop of zeros, so 1501 x 160 = 240160 samples reshape exactly
// into hop rows.
constexpr int64_t kMelFrames = kWindowSamples / kHop + 1;  // 1501
constexpr int64_t kMelBins = 128;
// 188 x 8 = 1504 hops, so addFrameCodes pads the 1501 hops with 3 zeros to reshape them into 188
// frames of 8.
constexpr int64_t kEncoderFrames = 188;                   // ceil(1501 / 8)
constexpr int64_t kDecoderWidth = 640;
// This is the inverse of kParakeetLevelPerCode. A frame level of code/16384 scales back to the
// code, and the later round removes float error.
constexpr float kCodesPerLevel = 16384.0f;

// tdtCtc110m uses 512 channels; every other version uses 1024. writeJoint uses the same width, so
// the encoder and joint shapes agree.
int encoderWidth(ParakeetSetVersion version) {
    return version == ParakeetSetVersion::tdtCtc110m ? 512 : 1024;
}

int decoderLayers(ParakeetSetVersion version) {
    return version == ParakeetSetVersion::tdtCtc110m ? 1 : 2;
}

// `hot` must lie in [0, size). Every caller here leaves it at 0, so the selectors and embeddings
// act on channel 0.
std::vector<float> oneHot(int64_t size, int64_t hot = 0) {
    std::vector<float> values(static_cast<size_t>(size), 0.0f);
    values[static_cast<size_t>(hot)] = 1.0f;
    return values;
}

// audio_signal -> hop means [1, 1, 1501] in "hops", mel_length in "mel_length".
void addHopMeans(B& builder) {
    // The pad list holds before/after pairs per axis, so only the sample axis gets 160 zeros at
    // its end. Example: audio_length 1280 gives hop_count 8 and mel_length 9. Each hop mean equals
    // its samples' level, because a frame of 1280 samples is 8 whole hops.
    builder.input("audio_signal", "fp32", {1, kWindowSamples})
        .input("audio_length", "int32", {1})
        .op("pad", {{"x", "audio_signal"}, {"pad", builder.ints({0, 0, 0, kHop})}, {"mode", builder.string("constant")},
                    {"constant_val", builder.floatScalar(0.0f)}},
            {{"padded", "fp32", {1, kMelFrames * kHop}}})
        .op("reshape", {{"x", "padded"}, {"shape", builder.ints({1, kMelFrames, kHop})}},
            {{"hop_rows", "fp32", {1, kMelFrames, kHop}}})
        .op("reduce_mean", {{"x", "hop_rows"}, {"axes", builder.ints({2})}, {"keep_dims", builder.boolScalar(false)}},
            {{"hop_means", "fp32", {1, kMelFrames}}})
        .op("expand_dims", {{"x", "hop_means"}, {"axes", builder.ints({1})}}, {{"hops", "fp32", {1, 1, kMelFrames}}})
        .op("floor_div", {{"x", "audio_length"}, {"y", builder.intScalar(kHop)}}, {{"hop_count", "int32", {1}}})
        .op("add", {{"x", "hop_count"}, {"y", builder.intScalar(1)}}, {{"mel_length", "int32", {1}}});
}

// hops [1, 1, 1501] and mel_length -> "encoder" [1, width, 188], "encoder_length".
void addFrameCodes(B& builder, int width) {
    // Only the hop axis gets 3 zeros after it, so frame 187 averages 5 real hops with 3 zeros.
    // Example: frame with code 100 has level 100/16384 in all 8 hops, a mean of 100/16384, scaled
    // to 100 and rounded to 100. encoder_length is (mel_length + 7) / 8, so mel_length 9 gives 2.
    // The broadcast multiply by the one-hot code_channel puts the code on channel 0 and zeros on
    // the other width - 1 channels.
    builder.op("pad", {{"x", "hops"}, {"pad", builder.ints({0, 0, 0, 0, 0, int32_t(kEncoderFrames * 8 - kMelFrames)})},
                       {"mode", builder.string("constant")}, {"constant_val", builder.floatScalar(0.0f)}},
               {{"hops_padded", "fp32", {1, 1, kEncoderFrames * 8}}})
        .op("reshape", {{"x", "hops_padded"}, {"shape", builder.ints({1, kEncoderFrames, 8})}},
            {{"frame_hops", "fp32", {1, kEncoderFrames, 8}}})
        .op("reduce_mean", {{"x", "frame_hops"}, {"axes", builder.ints({2})}, {"keep_dims", builder.boolScalar(false)}},
            {{"frame_levels", "fp32", {1, kEncoderFrames}}})
        .op("mul", {{"x", "frame_levels"}, {"y", builder.floatScalar(kCodesPerLevel)}},
            {{"frame_scaled", "fp32", {1, kEncoderFrames}}})
        .op("round", {{"x", "frame_scaled"}}, {{"frame_codes", "fp32", {1, kEncoderFrames}}})
        .op("expand_dims", {{"x", "frame_codes"}, {"axes", builder.ints({1})}},
            {{"codes_row", "fp32", {1, 1, kEncoderFrames}}})
        .constFloats("code_channel", "fp32", {1, width, 1}, oneHot(width), B::BlobStorage::weightFile)
        .op("mul", {{"x", "codes_row"}, {"y", "code_channel"}}, {{"encoder", "fp32", {1, width, kEncoderFrames}}})
        .op("add", {{"x", "mel_length"}, {"y", builder.intScalar(7)}}, {{"mel_rounded", "int32", {1}}})
        .op("floor_div", {{"x", "mel_rounded"}, {"y", builder.intScalar(8)}}, {{"encoder_length", "int32", {1}}});
}

// Multiplying hops [1, 1, 1501] by ones [1, 128, 1] broadcasts the same hop mean onto every mel
// bin.
fs::path writePreprocessor(const fs::path& folder) {
    B builder;
    addHopMeans(builder);
    builder.constFloats("mel_bins", "fp32", {1, kMelBins, 1}, std::vector<float>(kMelBins, 1.0f),
                        B::BlobStorage::weightFile)
        .op("mul", {{"x", "hops"}, {"y", "mel_bins"}}, {{"mel", "fp32", {1, kMelBins, kMelFrames}}})
        .output("mel")
        .output("mel_length");
    return builder.write(folder / "Preprocessor.mlmodelc");
}

// Chains both fragments into one program that emits the encoder outputs directly, under the
// preprocessor's file name.
fs::path writeFusedPreprocessor(const fs::path& folder, int width) {
    B builder;
    addHopMeans(builder);
    addFrameCodes(builder, width);
    builder.output("encoder").output("encoder_length");
    return builder.write(folder / "Preprocessor.mlmodelc");
}

// Averaging the 128 identical bins recovers [1, 1, 1501] under the name "hops" that addFrameCodes
// expects, undoing writePreprocessor's broadcast.
fs::path writeEncoder(const fs::path& folder, const std::string& fileName, int width) {
    B builder;
    builder.input("mel", "fp32", {1, kMelBins, kMelFrames})
        .input("mel_length", "int32", {1})
        .op("reduce_mean", {{"x", "mel"}, {"axes", builder.ints({1})}, {"keep_dims", builder.boolScalar(true)}},
            {{"hops", "fp32", {1, 1, kMelFrames}}});
    addFrameCodes(builder, width);
    builder.output("encoder").output("encoder_length");
    return builder.write(folder / fileName);
}

// targets [1, 1] cast to float and multiplied by the one-hot embedding [1, 640, 1] puts the token
// id on channel 0 of "decoder". h_out adds the token to every element of the halved state. c_out
// grows by 1 on each call.
fs::path writeDecoder(const fs::path& folder, const std::string& fileName, int layers) {
    B builder;
    builder.input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "fp32", {layers, 1, kDecoderWidth})
        .input("c_in", "fp32", {layers, 1, kDecoderWidth})
        .constFloats("embedding", "fp32", {1, kDecoderWidth, 1}, oneHot(kDecoderWidth), B::BlobStorage::weightFile)
        .op("cast", {{"x", "targets"}, {"dtype", builder.string("fp32")}}, {{"fed", "fp32", {1, 1}}})
        .op("mul", {{"x", "fed"}, {"y", "embedding"}}, {{"decoder", "fp32", {1, kDecoderWidth, 1}}})
        .op("mul", {{"x", "h_in"}, {"y", builder.floatScalar(0.5f)}}, {{"h_half", "fp32", {layers, 1, kDecoderWidth}}})
        .op("add", {{"x", "h_half"}, {"y", "fed"}}, {{"h_out", "fp32", {layers, 1, kDecoderWidth}}})
        .op("add", {{"x", "c_in"}, {"y", builder.floatScalar(1.0f)}}, {{"c_out", "fp32", {layers, 1, kDecoderWidth}}})
        .output("decoder")
        .output("h_out")
        .output("c_out");
    return builder.write(folder / fileName);
}

// The one-hot rows multiplied against the steps pick channel 0 of each: the frame's code from the
// encoder and the fed token from the decoder. Example: code 100 with fed 0 gives token_id 100 with
// tokenProbability. The next frame with code 100 and fed 100 gives the blank with probability 1,
// and so does code 0 (not above 0.5). duration is code * 0 + 1, so it is 1 for any finite code and
// has the same shape as the other outputs.
fs::path writeJoint(const fs::path& folder, const std::string& fileName, int width, int blankId,
                    float tokenProbability, bool withTopK) {
    B builder;
    builder.input("encoder_step", "fp32", {1, width, 1})
        .input("decoder_step", "fp32", {1, kDecoderWidth, 1})
        .constFloats("code_selector", "fp32", {1, 1, width}, oneHot(width), B::BlobStorage::weightFile)
        .op("matmul", {{"x", "code_selector"}, {"y", "encoder_step"}, {"transpose_x", builder.boolScalar(false)},
                       {"transpose_y", builder.boolScalar(false)}},
            {{"code", "fp32", {1, 1, 1}}})
        .constFloats("fed_selector", "fp32", {1, 1, kDecoderWidth}, oneHot(kDecoderWidth), B::BlobStorage::weightFile)
        .op("matmul", {{"x", "fed_selector"}, {"y", "decoder_step"}, {"transpose_x", builder.boolScalar(false)},
                       {"transpose_y", builder.boolScalar(false)}},
            {{"fed", "fp32", {1, 1, 1}}})
        .op("greater", {{"x", "code"}, {"y", builder.floatScalar(0.5f)}}, {{"is_speech", "bool", {1, 1, 1}}})
        // The token the decoder was just fed is not said again: a word held over several frames,
        // or a frame decoded once more while the decoder finishes, is read once.
        .op("not_equal", {{"x", "code"}, {"y", "fed"}}, {{"is_new", "bool", {1, 1, 1}}})
        .op("logical_and", {{"x", "is_speech"}, {"y", "is_new"}}, {{"is_token", "bool", {1, 1, 1}}})
        .constFloats("blank", "fp32", {1, 1, 1}, {static_cast<float>(blankId)})
        .constFloats("token_probability", "fp32", {1, 1, 1}, {tokenProbability})
        .constFloats("blank_probability", "fp32", {1, 1, 1}, {1.0f})
        .op("select", {{"cond", "is_token"}, {"a", "code"}, {"b", "blank"}}, {{"token", "fp32", {1, 1, 1}}})
        .op("cast", {{"x", "token"}, {"dtype", builder.string("int32")}}, {{"token_id", "int32", {1, 1, 1}}})
        .op("select", {{"cond", "is_token"}, {"a", "token_probability"}, {"b", "blank_probability"}},
            {{"token_prob", "fp32", {1, 1, 1}}})
        .op("mul", {{"x", "code"}, {"y", builder.floatScalar(0.0f)}}, {{"zero", "fp32", {1, 1, 1}}})
        .op("add", {{"x", "zero"}, {"y", builder.floatScalar(1.0f)}}, {{"bin", "fp32", {1, 1, 1}}})
        .op("cast", {{"x", "bin"}, {"dtype", builder.string("int32")}}, {{"duration", "int32", {1, 1, 1}}})
        .output("token_id")
        .output("token_prob")
        .output("duration");
    // code + {0, 1} gives the ids code and code + 1. zero + {2, 1} broadcasts to the logits 2 and
    // 1.
    if (withTopK) {
        builder.constFloats("candidate_offsets", "fp32", {1, 1, 2}, {0.0f, 1.0f})
            .op("add", {{"x", "code"}, {"y", "candidate_offsets"}}, {{"candidates", "fp32", {1, 1, 2}}})
            .op("cast", {{"x", "candidates"}, {"dtype", builder.string("int32")}}, {{"top_k_ids", "int32", {1, 1, 2}}})
            .constFloats("candidate_logits", "fp32", {1, 1, 2}, {2.0f, 1.0f})
            .op("add", {{"x", "zero"}, {"y", "candidate_logits"}}, {{"top_k_logits", "fp32", {1, 1, 2}}})
            .output("top_k_ids")
            .output("top_k_logits");
    }
    return builder.write(folder / fileName);
}

}  // namespace

// The map is a function-local static, built once on the first call. Its ids 0 and 100..110 are all
// below every blank id, so parakeetVocabularyText uses each of them.
const std::map<int, std::string>& parakeetLexicon() {
    static const std::map<int, std::string> lexicon{
        {0, "<unk>"},   {100, "\u2581hel"}, {101, "lo"},      {102, "\u2581world"}, {103, "\u2581the"},
        {104, "\u2581quick"}, {105, "\u2581brown"}, {106, "\u2581fox"}, {107, "s"}, {108, "\u2581"},
        {109, "\u2581\u043f\u0440\u0438"},  // Cyrillic "при"
        {110, "\u2581pri"},
    };
    return lexicon;
}

// The blank id is the last index of the vocabulary, which runs 0..blank. v2 and tdtCtc110m share
// 1024. The return after the switch is reached only for a value outside the enum.
int parakeetBlankId(ParakeetSetVersion version) {
    switch (version) {
    case ParakeetSetVersion::v3: return 8192;
    case ParakeetSetVersion::tdtJa: return 3072;
    case ParakeetSetVersion::v2:
    case ParakeetSetVersion::tdtCtc110m: return 1024;
    }
    return 8192;
}

// The trailing return is reached only for a value outside the enum.
std::string parakeetFolderName(ParakeetSetVersion version) {
    switch (version) {
    case ParakeetSetVersion::v2: return "parakeet-tdt-0.6b-v2";
    case ParakeetSetVersion::v3: return "parakeet-tdt-0.6b-v3";
    case ParakeetSetVersion::tdtCtc110m: return "parakeet-tdt-ctc-110m";
    case ParakeetSetVersion::tdtJa: return "parakeet-ja";
    }
    return "";
}

// Produces blank + 1 pieces: a lexicon piece, "▁w<id>" for any other id below blank, and "<blank>"
// last. Example: v2 gives 1025 entries, with id 5 as "▁w5" and id 1024 as "<blank>". The array
// form's index equals the id. The object form keys each id as a decimal string, and ordered_json
// keeps them in id order.
std::string parakeetVocabularyText(ParakeetSetVersion version, bool asObject) {
    const int blank = parakeetBlankId(version);
    nlohmann::ordered_json json = asObject ? nlohmann::ordered_json::object() : nlohmann::ordered_json::array();
    for (int id = 0; id <= blank; ++id) {
        auto fixed = parakeetLexicon().find(id);
        std::string piece = id == blank ? "<blank>"
                            : fixed != parakeetLexicon().end() ? fixed->second
                                                               : "\u2581w" + std::to_string(id);
        if (asObject) {
            json[std::to_string(id)] = piece;
        } else {
            json.push_back(piece);
        }
    }
    return json.dump();
}

// tdtCtc110m has no separate encoder file because its preprocessor is fused. tdtJa uses Decoderv2,
// Jointerv2 and vocab.json. Only v3 gets JointDecisionv3 with top-k outputs.
std::vector<std::string> writeParakeetSet(const fs::path& versionFolder, ParakeetSetVersion version,
                                          const ParakeetSetOptions& options) {
    fs::create_directories(versionFolder);
    const int width = encoderWidth(version);
    const int blank = parakeetBlankId(version);
    const bool isJa = version == ParakeetSetVersion::tdtJa;
    std::vector<std::string> written;
    if (version == ParakeetSetVersion::tdtCtc110m) {
        written.push_back(writeFusedPreprocessor(versionFolder, width).filename().string());
    } else {
        written.push_back(writePreprocessor(versionFolder).filename().string());
        // int4Encoder only changes the file name, and only for v3. The graph written is the same
        // as for Encoder.mlmodelc.
        const bool int4 = version == ParakeetSetVersion::v3 && options.int4Encoder;
        written.push_back(
            writeEncoder(versionFolder, int4 ? "EncoderInt4.mlmodelc" : "Encoder.mlmodelc", width).filename().string());
    }
    written.push_back(writeDecoder(versionFolder, isJa ? "Decoderv2.mlmodelc" : "Decoder.mlmodelc", decoderLayers(version))
                          .filename()
                          .string());
    const std::string jointFile = version == ParakeetSetVersion::v3 ? "JointDecisionv3.mlmodelc"
                                  : isJa                            ? "Jointerv2.mlmodelc"
                                                                    : "JointDecision.mlmodelc";
    written.push_back(writeJoint(versionFolder, jointFile, width, blank, options.tokenProbability,
                                 version == ParakeetSetVersion::v3)
                          .filename()
                          .string());
    // The vocabulary is written last, so when present its name ends the returned list.
    if (options.writeVocabulary) {
        const std::string vocabularyFile = isJa ? "vocab.json" : "parakeet_vocab.json";
        writeFile(versionFolder / vocabularyFile, parakeetVocabularyText(version, options.vocabularyAsObject));
        written.push_back(vocabularyFile);
    }
    return written;
}

// The paths are fixed to Encoder.mlmodelc and Decoder.mlmodelc, so the set must have been written
// under those names rather than EncoderInt4 or the tdtJa names.
void zeroEncoderAndBreakDecoder(const fs::path& versionFolder) {
    const fs::path weights = versionFolder / "Encoder.mlmodelc" / "weights" / "weight.bin";
    writeFile(weights, withZeroedBlobs(readFile(weights)));
    const fs::path program = versionFolder / "Decoder.mlmodelc" / "model.mil";
    // Keeping only the first 40 characters of model.mil truncates the program text.
    writeFile(program, readFile(program).substr(0, 40));
}

// A negative totalSamples gives an empty clip. Frames past the end are dropped, and a frame partly
// inside is cut. Example: codes {0, 100} with 2000 samples leave samples 0..1279 at 0 and set
// 1280..1999 to 100/16384.
std::vector<float> parakeetClip(const std::vector<int>& frameCodes, int64_t totalSamples) {
    std::vector<float> samples(static_cast<size_t>(std::max<int64_t>(totalSamples, 0)), 0.0f);
    for (size_t frame = 0; frame < frameCodes.size(); ++frame) {
        const float level = static_cast<float>(frameCodes[frame]) * kParakeetLevelPerCode;
        const size_t begin = frame * kParakeetSamplesPerFrame;
        for (size_t i = begin; i < std::min(samples.size(), begin + kParakeetSamplesPerFrame); ++i) {
            samples[i] = level;
        }
    }
    return samples;
}

}  // namespace sonalith::testsupport
