/*
 * Writes the Parakeet Unified benchmark bundles. The encoder comes from the shared real-size
 * writer. For decoding, the folder gets the shared LSTM decoder, a single-step joint built here op
 * by op, and a vocabulary. Fixed seeds make every call write the same weights.
 */
#include "RealSizeUnifiedModels.hpp"

#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ParakeetRealSizeSet.hpp"
#include "Support/TestFiles.hpp"

#include <random>

namespace sonalith::benchsupport {
namespace {

namespace fs = std::filesystem;
using B = testsupport::ModelBundleBuilder;
using testsupport::randomValues;

// kWidth is the encoder_step width and kHidden the decoder_step width; the joint projects both
// inputs to kHidden.
constexpr int64_t kWidth = 1024;
constexpr int64_t kHidden = 640;
// Ids 0..1023 are the tokens listed in vocab.json, and id 1024 is the extra output that gets a
// bias.
constexpr int64_t kIds = 1025;
constexpr int kBlocks = 24;

// Narrows a width to the int32 that b.ints takes.
int32_t dim(int64_t value) { return static_cast<int32_t>(value); }

}  // namespace

double writeRealSizeUnifiedEncoder(const fs::path& bundle, int64_t melFrames) {
    // A fixed seed, so the same melFrames always writes the same encoder weights.
    std::mt19937 random(11);
    return testsupport::writeRealSizeEncoder(
        bundle, {.melFrames = melFrames, .blocks = kBlocks, .dtype = "fp32", .int8Weights = true}, random);
}

void writeRealSizeUnifiedDecoding(const fs::path& folder) {
    fs::create_directories(folder);
    std::mt19937 random(99);
    testsupport::writeRealSizeDecoder(folder / "parakeet_unified_decoder.mlmodelc", "fp32", random);
    std::vector<float> outputBias(kIds, 0.0f);
    outputBias[1024] = 3.0f;  // mostly blank
    B b;
    // The joint adds the two projections, applies relu and then a biased output layer. token_id is
    // the argmax of the logits, which equals the argmax of the softmax. token_prob is the largest
    // softmax value. Both are reshaped to [1, 1, 1]. The scales 1/32 = 1/sqrt(1024) and 1/25 ≈
    // 1/sqrt(640) follow each projection's input width.
    b.input("encoder_step", "fp32", {1, kWidth, 1})
        .input("decoder_step", "fp32", {1, kHidden, 1})
        .constFloats("w_enc", "fp32", {kHidden, kWidth}, randomValues(kHidden * kWidth, 1.0f / 32.0f, random), B::BlobStorage::weightFile)
        .constFloats("w_dec", "fp32", {kHidden, kHidden}, randomValues(kHidden * kHidden, 1.0f / 25.0f, random), B::BlobStorage::weightFile)
        .constFloats("w_out", "fp32", {kIds, kHidden}, randomValues(kIds * kHidden, 1.0f / 25.0f, random), B::BlobStorage::weightFile)
        .constFloats("b_out", "fp32", {kIds}, outputBias, B::BlobStorage::weightFile)
        .op("reshape", {{"x", "encoder_step"}, {"shape", b.ints({1, dim(kWidth)})}}, {{"enc", "fp32", {1, kWidth}}})
        .op("reshape", {{"x", "decoder_step"}, {"shape", b.ints({1, dim(kHidden)})}}, {{"dec", "fp32", {1, kHidden}}})
        .op("linear", {{"x", "enc"}, {"weight", "w_enc"}}, {{"enc_p", "fp32", {1, kHidden}}})
        .op("linear", {{"x", "dec"}, {"weight", "w_dec"}}, {{"dec_p", "fp32", {1, kHidden}}})
        .op("add", {{"x", "enc_p"}, {"y", "dec_p"}}, {{"joined", "fp32", {1, kHidden}}})
        .op("relu", {{"x", "joined"}}, {{"hidden", "fp32", {1, kHidden}}})
        .op("linear", {{"x", "hidden"}, {"weight", "w_out"}, {"bias", "b_out"}}, {{"logits", "fp32", {1, kIds}}})
        .op("softmax", {{"x", "logits"}, {"axis", b.intScalar(-1)}}, {{"probs", "fp32", {1, kIds}}})
        .op("reduce_argmax", {{"x", "logits"}, {"axis", b.intScalar(-1)}, {"keep_dims", b.boolScalar(true)}}, {{"token", "int32", {1, 1}}})
        .op("reduce_max", {{"x", "probs"}, {"axes", b.ints({-1})}, {"keep_dims", b.boolScalar(true)}}, {{"prob", "fp32", {1, 1}}})
        .op("reshape", {{"x", "token"}, {"shape", b.ints({1, 1, 1})}}, {{"token_id", "int32", {1, 1, 1}}})
        .op("reshape", {{"x", "prob"}, {"shape", b.ints({1, 1, 1})}}, {{"token_prob", "fp32", {1, 1, 1}}})
        .output("token_id")
        .output("token_prob");
    b.write(folder / "parakeet_unified_joint_decision_single_step.mlmodelc");
    std::string vocabulary = "{";
    for (int id = 0; id < 1024; ++id) vocabulary += (id ? ", \"" : "\"") + std::to_string(id) + "\": \"\\u2581t" + std::to_string(id) + "\"";
    testsupport::writeFile(folder / "vocab.json", vocabulary + "}");
}

}  // namespace sonalith::benchsupport
