#include "RealSizeUnifiedModels.hpp"

#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ParakeetRealSizeSet.hpp"
#include "Support/TestFiles.hpp"

#include <cmath>
#include <random>

namespace sonalith::benchsupport {
namespace {

namespace fs = std::filesystem;
using B = testsupport::ModelBundleBuilder;
using testsupport::randomValues;

constexpr int64_t kMelBins = 128;
constexpr int64_t kStemChannels = 256;
constexpr int64_t kWidth = 1024;
constexpr int64_t kHidden = 640;
constexpr int64_t kIds = 1025;
constexpr int kBlocks = 24;

int32_t dim(int64_t value) { return static_cast<int32_t>(value); }
int64_t halved(int64_t length) { return (length - 1) / 2 + 1; }

// A stride-2 3x3 convolution (padding 1) and its relu; depthwise ones get a pointwise conv.
std::string stemStage(B& b, testsupport::ConformerWriter& writer, const std::string& x, const std::string& p, int64_t inChannels,
                      bool isDepthwise, const std::vector<int64_t>& outShape) {
    const int64_t groups = isDepthwise ? inChannels : 1;
    writer.weight(p + "w", {kStemChannels, inChannels / groups, 3, 3}, 1.0f / std::sqrt(9.0f * float(inChannels / groups)));
    writer.weight(p + "b", {kStemChannels}, 0.01f);
    b.op("conv", {{"x", x}, {"weight", p + "w"}, {"bias", p + "b"}, {"strides", b.ints({2, 2})}, {"pad_type", b.string("custom")},
                  {"pad", b.ints({1, 1, 1, 1})}, {"dilations", b.ints({1, 1})}, {"groups", b.intScalar(dim(groups))}},
         {{p + "conv", "fp32", outShape}});
    std::string y = p + "conv";
    if (isDepthwise) {
        writer.weight(p + "pw_w", {kStemChannels, kStemChannels, 1, 1}, 1.0f / std::sqrt(float(kStemChannels)));
        writer.weight(p + "pw_b", {kStemChannels}, 0.01f);
        b.op("conv", {{"x", y}, {"weight", p + "pw_w"}, {"bias", p + "pw_b"}, {"strides", b.ints({1, 1})},
                      {"pad_type", b.string("valid")}, {"dilations", b.ints({1, 1})}, {"groups", b.intScalar(1)}},
             {{p + "pw", "fp32", outShape}});
        y = p + "pw";
    }
    b.op("relu", {{"x", y}}, {{p + "out", "fp32", outShape}});
    return p + "out";
}

void encoderLength(B& b) {
    std::string length = "mel_length";
    for (int stage = 0; stage < 3; ++stage) {
        const std::string s = "len" + std::to_string(stage) + "_";
        b.op("sub", {{"x", length}, {"y", b.intScalar(1)}}, {{s + "less", "int32", {1}}})
            .op("floor_div", {{"x", s + "less"}, {"y", b.intScalar(2)}}, {{s + "half", "int32", {1}}})
            .op("add", {{"x", s + "half"}, {"y", b.intScalar(1)}}, {{s + "out", "int32", {1}}});
        length = s + "out";
    }
    b.op("identity", {{"x", length}}, {{"encoder_length", "int32", {1}}});
}

}  // namespace

int64_t realSizeUnifiedEncoderFrames(int64_t melFrames) { return halved(halved(halved(melFrames))); }

double writeRealSizeUnifiedEncoder(const fs::path& bundle, int64_t melFrames) {
    const int64_t f1 = halved(melFrames), f2 = halved(f1), frames = halved(f2);
    std::mt19937 random(11);
    B b(B::Dialect::v1_0);
    testsupport::ConformerWriter writer(
        b, testsupport::ConformerShape{.frames = frames, .dtype = "fp32", .relativePositions = true, .int8Weights = true}, random);
    b.input("mel", "fp32", {1, kMelBins, melFrames})
        .input("mel_length", "int32", {1})
        .op("transpose", {{"x", "mel"}, {"perm", b.ints({0, 2, 1})}}, {{"mel_frames", "fp32", {1, melFrames, kMelBins}}})
        .op("expand_dims", {{"x", "mel_frames"}, {"axes", b.ints({1})}}, {{"image", "fp32", {1, 1, melFrames, kMelBins}}});
    std::string x = stemStage(b, writer, "image", "stem0_", 1, false, {1, kStemChannels, f1, 64});
    x = stemStage(b, writer, x, "stem1_", kStemChannels, true, {1, kStemChannels, f2, 32});
    x = stemStage(b, writer, x, "stem2_", kStemChannels, true, {1, kStemChannels, frames, 16});
    b.op("transpose", {{"x", x}, {"perm", b.ints({0, 2, 1, 3})}}, {{"stem_frames", "fp32", {1, frames, kStemChannels, 16}}})
        .op("reshape", {{"x", "stem_frames"}, {"shape", b.ints({1, dim(frames), dim(kStemChannels * 16)})}},
            {{"stem_flat", "fp32", {1, frames, kStemChannels * 16}}});
    const std::string projected = writer.linear("stem_flat", "stem_out_", kStemChannels * 16, kWidth);
    const std::string y = writer.blocks(projected, kBlocks);
    b.op("transpose", {{"x", y}, {"perm", b.ints({0, 2, 1})}}, {{"encoder", "fp32", {1, kWidth, frames}}});
    encoderLength(b);
    b.output("encoder").output("encoder_length");
    b.write(bundle);
    return writer.flops(kBlocks);
}

void writeRealSizeUnifiedDecoding(const fs::path& folder) {
    fs::create_directories(folder);
    std::mt19937 random(99);
    testsupport::writeRealSizeDecoder(folder / "parakeet_unified_decoder.mlmodelc", "fp32", random);
    std::vector<float> outputBias(kIds, 0.0f);
    outputBias[1024] = 3.0f;  // mostly blank
    B b;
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
