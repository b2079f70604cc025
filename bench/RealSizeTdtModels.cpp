#include "RealSizeTdtModels.hpp"

#include "Support/ModelBundleBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace sonalith::benchsupport {

using testsupport::ModelBundleBuilder;
using Blob = ModelBundleBuilder::BlobStorage;

std::vector<float> randomValues(int64_t count, float scale, std::mt19937& random) {
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(static_cast<size_t>(count));
    for (float& value : values) {
        value = distribution(random);
    }
    return values;
}

std::shared_ptr<ml::Model> realSizeDecoder(const std::filesystem::path& bundle, std::mt19937& random) {
    ModelBundleBuilder b;
    const float scale = 1.0f / std::sqrt(static_cast<float>(kWidth));
    const auto w = [&](int64_t rows) { return randomValues(rows * kWidth, scale, random); };
    b.input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "fp32", {2, 1, kWidth})
        .input("c_in", "fp32", {2, 1, kWidth})
        .constFloats("embedding", "fp32", {kTokens, kWidth}, randomValues(kTokens * kWidth, 1.0f, random), Blob::weightFile)
        .op("gather", {{"x", "embedding"}, {"indices", "targets"}, {"axis", b.intScalar(0)}},
            {{"x0", "fp32", {1, 1, kWidth}}});
    for (int layer = 0; layer < 2; ++layer) {
        const std::string l = std::to_string(layer);
        const std::string input = layer == 0 ? "x0" : "y0";
        b.constFloats("w_ih" + l, "fp32", {4 * kWidth, kWidth}, w(4 * kWidth), Blob::weightFile)
            .constFloats("w_hh" + l, "fp32", {4 * kWidth, kWidth}, w(4 * kWidth), Blob::weightFile)
            .constFloats("bias" + l, "fp32", {4 * kWidth}, randomValues(4 * kWidth, 0.1f, random), Blob::weightFile)
            .op("slice_by_size", {{"x", "h_in"}, {"begin", b.ints({layer, 0, 0})}, {"size", b.ints({1, 1, kWidth})}},
                {{"h3_" + l, "fp32", {1, 1, kWidth}}})
            .op("slice_by_size", {{"x", "c_in"}, {"begin", b.ints({layer, 0, 0})}, {"size", b.ints({1, 1, kWidth})}},
                {{"c3_" + l, "fp32", {1, 1, kWidth}}})
            .op("reshape", {{"x", "h3_" + l}, {"shape", b.ints({1, kWidth})}}, {{"h0_" + l, "fp32", {1, kWidth}}})
            .op("reshape", {{"x", "c3_" + l}, {"shape", b.ints({1, kWidth})}}, {{"c0_" + l, "fp32", {1, kWidth}}})
            .op("lstm",
                {{"x", input}, {"initial_h", "h0_" + l}, {"initial_c", "c0_" + l}, {"weight_ih", "w_ih" + l},
                 {"weight_hh", "w_hh" + l}, {"bias", "bias" + l}, {"direction", b.string("forward")},
                 {"output_sequence", b.boolScalar(true)}},
                {{"y" + l, "fp32", {1, 1, kWidth}}, {"h" + l, "fp32", {1, kWidth}}, {"c" + l, "fp32", {1, kWidth}}});
    }
    b.op("transpose", {{"x", "y1"}, {"perm", b.ints({0, 2, 1})}}, {{"decoder", "fp32", {1, kWidth, 1}}})
        .op("stack", {{"values", "(h0, h1)"}, {"axis", b.intScalar(0)}}, {{"h_out", "fp32", {2, 1, kWidth}}})
        .op("stack", {{"values", "(c0, c1)"}, {"axis", b.intScalar(0)}}, {{"c_out", "fp32", {2, 1, kWidth}}})
        .output("decoder")
        .output("h_out")
        .output("c_out");
    return ml::Model::load(b.write(bundle));
}

std::shared_ptr<ml::Model> realSizeJoint(const std::filesystem::path& bundle, std::mt19937& random) {
    ModelBundleBuilder b;
    auto encoderWeight = randomValues(kWidth * kEncoderWidth, 1.0f / 32.0f, random);
    auto decoderWeight = randomValues(kWidth * kWidth, 1.0f / std::sqrt(640.0f), random);
    auto outputWeight = randomValues((kTokens + kDurations) * kWidth, 1.0f / std::sqrt(640.0f), random);
    std::fill_n(encoderWeight.begin(), kEncoderWidth, 0.0f);
    encoderWeight[0] = 1.0f;
    std::fill_n(decoderWeight.begin(), kWidth, 0.0f);
    outputWeight[static_cast<size_t>((kTokens - 1) * kWidth)] = 1000.0f;
    std::vector<float> outputBias(kTokens + kDurations, 0.0f);
    outputBias[kTokens + 1] = 100.0f;
    b.input("encoder_step", "fp32", {1, kEncoderWidth, 1})
        .input("decoder_step", "fp32", {1, kWidth, 1})
        .constFloats("w_enc", "fp32", {kWidth, kEncoderWidth}, encoderWeight, Blob::weightFile)
        .constFloats("w_dec", "fp32", {kWidth, kWidth}, decoderWeight, Blob::weightFile)
        .constFloats("w_out", "fp32", {kTokens + kDurations, kWidth}, outputWeight, Blob::weightFile)
        .constFloats("b_out", "fp32", {kTokens + kDurations}, outputBias, Blob::weightFile)
        .op("reshape", {{"x", "encoder_step"}, {"shape", b.ints({1, kEncoderWidth})}}, {{"enc", "fp32", {1, kEncoderWidth}}})
        .op("reshape", {{"x", "decoder_step"}, {"shape", b.ints({1, kWidth})}}, {{"dec", "fp32", {1, kWidth}}})
        .op("linear", {{"x", "enc"}, {"weight", "w_enc"}}, {{"enc_p", "fp32", {1, kWidth}}})
        .op("linear", {{"x", "dec"}, {"weight", "w_dec"}}, {{"dec_p", "fp32", {1, kWidth}}})
        .op("add", {{"x", "enc_p"}, {"y", "dec_p"}}, {{"joined", "fp32", {1, kWidth}}})
        .op("relu", {{"x", "joined"}}, {{"hidden", "fp32", {1, kWidth}}})
        .op("linear", {{"x", "hidden"}, {"weight", "w_out"}, {"bias", "b_out"}},
            {{"logits", "fp32", {1, kTokens + kDurations}}})
        .op("slice_by_size", {{"x", "logits"}, {"begin", b.ints({0, 0})}, {"size", b.ints({1, kTokens})}},
            {{"token_logits", "fp32", {1, kTokens}}})
        .op("slice_by_size", {{"x", "logits"}, {"begin", b.ints({0, kTokens})}, {"size", b.ints({1, kDurations})}},
            {{"duration_logits", "fp32", {1, kDurations}}})
        .op("softmax", {{"x", "token_logits"}, {"axis", b.intScalar(-1)}}, {{"probs", "fp32", {1, kTokens}}})
        .op("reduce_argmax", {{"x", "token_logits"}, {"axis", b.intScalar(-1)}, {"keep_dims", b.boolScalar(true)}},
            {{"token", "int32", {1, 1}}})
        .op("reduce_max", {{"x", "probs"}, {"axes", b.ints({-1})}, {"keep_dims", b.boolScalar(true)}},
            {{"prob", "fp32", {1, 1}}})
        .op("reduce_argmax", {{"x", "duration_logits"}, {"axis", b.intScalar(-1)}, {"keep_dims", b.boolScalar(true)}},
            {{"bin", "int32", {1, 1}}})
        .op("reshape", {{"x", "token"}, {"shape", b.ints({1, 1, 1})}}, {{"token_id", "int32", {1, 1, 1}}})
        .op("reshape", {{"x", "prob"}, {"shape", b.ints({1, 1, 1})}}, {{"token_prob", "fp32", {1, 1, 1}}})
        .op("reshape", {{"x", "bin"}, {"shape", b.ints({1, 1, 1})}}, {{"duration", "int32", {1, 1, 1}}})
        .output("token_id")
        .output("token_prob")
        .output("duration");
    return ml::Model::load(b.write(bundle));
}

}  // namespace sonalith::benchsupport
