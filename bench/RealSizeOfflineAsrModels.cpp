/*
 * Writes Paraformer and SenseVoice benchmark sets. Each model is a ModelBundleBuilder graph: fp32
 * inputs are cast to fp16, projected to 512 wide, run through ConformerWriter blocks, and cast
 * back to fp32 at the output. Each set function seeds its own generator and calls the model
 * writers in a fixed order, so the weights repeat run to run. The vocabulary is a JSON array whose
 * position is the token id.
 */
#include "RealSizeOfflineAsrModels.hpp"

#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/OfflineAsrModelSets.hpp"
#include "Support/TestFiles.hpp"

#include <random>
#include <string>

namespace sonalith::benchsupport {
namespace {

namespace fs = std::filesystem;
using testsupport::ConformerShape;
using testsupport::ConformerWriter;
using testsupport::ModelBundleBuilder;

// kFeatures = 560 is the per-frame input width fed to the 560 -> 512 input projection.
constexpr int64_t kFrames = 512, kFeatures = 560, kWidth = 512, kEncoderBlocks = 50;
constexpr int64_t kTokens = 128, kDecoderBlocks = 16, kParaformerVocabulary = 8404, kSenseVoiceVocabulary = 25055;

// The widths stay fixed and only the sequence length varies: 512 for the encoders, 128 token slots
// for the decoder, and 516 for SenseVoice.
ConformerShape shape(int64_t frames) { return {.frames = frames, .width = kWidth, .heads = 4, .ffWidth = 2048}; }

void writeVocabulary(const fs::path& folder, int64_t size) {
    std::string text = "[\"<blank>\"";
    for (int64_t id = 1; id < size; ++id) text += ",\"\\u2581w" + std::to_string(id) + "\"";
    testsupport::writeFile(folder / "vocab.json", text + "]");
}

// speech [1, 512, 560] fp32 -> "<prefix>x" [1, 512, 512] fp16.
std::string projectedSpeech(ModelBundleBuilder& b, ConformerWriter& writer) {
    // Declares the two real input names and casts speech to fp16 before the fp16 projection.
    b.input("speech", "fp32", {1, kFrames, kFeatures})
        .input("speech_lengths", "int32", {1})
        .op("cast", {{"x", "speech"}, {"dtype", b.string("fp16")}}, {{"speech16", "fp16", {1, kFrames, kFeatures}}});
    return writer.linear("speech16", "in_", kFeatures, kWidth);
}

void writeParaformerEncoder(const fs::path& file, std::mt19937& random) {
    ModelBundleBuilder b;
    ConformerWriter writer(b, shape(kFrames), random);
    // 50 blocks run over the 512 projected frames, then a cast back to fp32 gives "enc_out".
    const std::string out = writer.blocks(projectedSpeech(b, writer), int(kEncoderBlocks));
    b.op("cast", {{"x", out}, {"dtype", b.string("fp32")}}, {{"enc_out", "fp32", {1, kFrames, kWidth}}}).output("enc_out");
    b.write(file);
}

void writeCifAlphas(const fs::path& file, std::mt19937& random) {
    ModelBundleBuilder b;
    ConformerWriter writer(b, shape(kFrames), random);
    b.input("enc_out", "fp32", {1, kFrames, kWidth})
        .op("cast", {{"x", "enc_out"}, {"dtype", b.string("fp16")}}, {{"enc16", "fp16", {1, kFrames, kWidth}}});
    // A 512 -> 1 projection gives one score per frame. The sigmoid puts each weight in (0, 1), and
    // the squeeze drops the size-1 axis to give [1, 512].
    const std::string weight = writer.linear("enc16", "alpha_", kWidth, 1);
    b.op("sigmoid", {{"x", weight}}, {{"alpha3", "fp16", {1, kFrames, 1}}})
        .op("squeeze", {{"x", "alpha3"}, {"axes", b.ints({2})}}, {{"alpha16", "fp16", {1, kFrames}}})
        .op("cast", {{"x", "alpha16"}, {"dtype", b.string("fp32")}}, {{"alphas", "fp32", {1, kFrames}}})
        .output("alphas");
    b.write(file);
}

void writeParaformerDecoder(const fs::path& file, std::mt19937& random) {
    ModelBundleBuilder b;
    ConformerWriter writer(b, shape(kTokens), random);
    b.input("enc", "fp32", {1, kFrames, kWidth})
        .input("elen", "int32", {1})
        .input("ac", "fp32", {1, kTokens, kWidth})
        .input("tn", "int32", {1})
        .op("cast", {{"x", "ac"}, {"dtype", b.string("fp16")}}, {{"ac16", "fp16", {1, kTokens, kWidth}}});
    // The 16 blocks run over the 128 fp16 token slots, and a projection gives logits over 8,404
    // ids per slot.
    const std::string out = writer.blocks("ac16", int(kDecoderBlocks));
    const std::string logits = writer.linear(out, "logits_", kWidth, kParaformerVocabulary);
    b.op("cast", {{"x", logits}, {"dtype", b.string("fp32")}}, {{"logits", "fp32", {1, kTokens, kParaformerVocabulary}}}).output("logits");
    b.write(file);
}

void writeSenseVoiceEncoder(const fs::path& file, std::mt19937& random) {
    ModelBundleBuilder b;
    // The shape is sized kFrames + 4 because four query rows are placed ahead of the 512 speech
    // frames.
    ConformerWriter writer(b, shape(kFrames + 4), random);
    const std::string speech = projectedSpeech(b, writer);
    // The query table has 32 rows, so the gathered ids (language, 16, 17, textnorm) must each lie
    // in 0..31.
    writer.weight("query_table", {32, kWidth}, 0.5f);
    // The query ids are [language, 16, 17, textnorm] in that order. The gathered rows get a batch
    // axis and are joined before the speech on axis 1, giving [1, 516, 512].
    b.input("language", "int32", {1})
        .input("textnorm", "int32", {1})
        .constInts("fixed_queries", {2}, {16, 17})
        .op("concat", {{"values", "(language, fixed_queries, textnorm)"}, {"axis", b.intScalar(0)}, {"interleave", b.boolScalar(false)}},
            {{"query_ids", "int32", {4}}})
        .op("gather", {{"x", "query_table"}, {"indices", "query_ids"}, {"axis", b.intScalar(0)}}, {{"queries2", "fp16", {4, kWidth}}})
        .op("expand_dims", {{"x", "queries2"}, {"axes", b.ints({0})}}, {{"queries", "fp16", {1, 4, kWidth}}})
        .op("concat", {{"values", "(queries, " + speech + ")"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}},
            {{"joined", "fp16", {1, kFrames + 4, kWidth}}});
    const std::string out = writer.blocks("joined", int(kEncoderBlocks));
    // The CTC logits cover all 516 rows, the four query rows included.
    const std::string logits = writer.linear(out, "ctc_", kWidth, kSenseVoiceVocabulary);
    b.op("cast", {{"x", logits}, {"dtype", b.string("fp32")}}, {{"ctc_logits", "fp32", {1, kFrames + 4, kSenseVoiceVocabulary}}})
        .output("ctc_logits");
    b.write(file);
}

}  // namespace

// The preprocessor comes from the tiny set. The three fp16 models share the seed-21 generator in
// this order, and the vocabulary size matches the decoder's logits.
void writeRealSizeParaformerSet(const fs::path& folder) {
    fs::create_directories(folder);
    std::mt19937 random(21);
    testsupport::writeOfflinePreprocessor(folder / "ParaformerPreprocessor.mlmodelc");
    writeParaformerEncoder(folder / "ParaformerEncoder.mlmodelc", random);
    writeCifAlphas(folder / "ParaformerCifAlphas.mlmodelc", random);
    writeParaformerDecoder(folder / "ParaformerDecoder.mlmodelc", random);
    writeVocabulary(folder, kParaformerVocabulary);
}

// A separate seed of 22 keeps SenseVoice's weights independent of Paraformer's.
void writeRealSizeSenseVoiceSet(const fs::path& folder) {
    fs::create_directories(folder);
    std::mt19937 random(22);
    testsupport::writeOfflinePreprocessor(folder / "SenseVoicePreprocessor.mlmodelc");
    writeSenseVoiceEncoder(folder / "SenseVoiceSmall.mlmodelc", random);
    writeVocabulary(folder, kSenseVoiceVocabulary);
}

}  // namespace sonalith::benchsupport
