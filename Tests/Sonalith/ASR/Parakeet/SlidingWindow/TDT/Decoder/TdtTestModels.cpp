/*
 * Builds scripted encoder frames and tiny model bundles for TDT decoder tests. Each Frame is
 * packed into the eight hidden values of a MultiArray, laid out either hidden-major or time-major
 * with caller-chosen strides. The scripted joint reads those values back by multiplying constant
 * one-hot selector rows into encoder_step. Its outputs are therefore the frame's own fields,
 * except that the token is shifted by echo times the first value of decoder_step. The counting
 * decoder writes the fed token into its projection and c_out and adds one to h_out, so a test can
 * see what the decoder was fed and how often it ran.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtTestModels.hpp"

#include <string>

namespace sonalith::tdttest {
namespace {

using testsupport::ModelBundleBuilder;

// The values array follows the kHiddenSize layout documented in the header. The index sets batch
// 0, puts time on timeAxis, and puts the hidden slot on the other axis: axis 1 when time is axis
// 2, else axis 2.
void setFrame(ml::MultiArray& array, size_t timeAxis, int64_t time, const Frame& frame) {
    const float values[kHiddenSize] = {frame.base,          frame.bin,           frame.probability,
                                       frame.echo,          frame.topKIds[0],    frame.topKIds[1],
                                       frame.topKLogits[0], frame.topKLogits[1]};
    for (int64_t h = 0; h < kHiddenSize; ++h) {
        std::vector<int64_t> index{0, 0, 0};
        index[timeAxis] = time;
        index[timeAxis == 2 ? 1 : 2] = h;
        array.setValue(index, values[h]);
    }
}

// A [1, rows, 8] selector whose row r picks element first + r of a frame.
std::vector<float> selector(int first, int rows) {
    // Row r has a single 1 at column first + r. A [1, rows, 8] × [1, 8, 1] matmul therefore yields
    // frame values first through first + rows - 1. For example, first 4 with rows 2 picks the two
    // top-K ids. first + rows must not exceed 8.
    std::vector<float> values(static_cast<size_t>(rows * kHiddenSize), 0.0f);
    for (int r = 0; r < rows; ++r) {
        values[static_cast<size_t>(r * kHiddenSize + first + r)] = 1.0f;
    }
    return values;
}

// The selector constant is named name + "_sel", so each pick within one builder needs a distinct
// name.
void pick(ModelBundleBuilder& builder, const std::string& name, int first, int rows) {
    builder.constFloats(name + "_sel", "fp32", {1, rows, kHiddenSize}, selector(first, rows))
        .op("matmul",
            {{"x", name + "_sel"}, {"y", "encoder_step"}, {"transpose_x", builder.boolScalar(false)},
             {"transpose_y", builder.boolScalar(false)}},
            {{name, "fp32", {1, rows, 1}}});
}

// Emits an fp32-to-int32 cast with output shape [1, rows, 1].
void castToInt(ModelBundleBuilder& builder, const std::string& from, const std::string& to, int rows) {
    builder.op("cast", {{"x", from}, {"dtype", builder.string("int32")}}, {{to, "int32", {1, rows, 1}}});
}

}  // namespace

// The other fields keep the Frame defaults. echo 0 makes the joint answer id whatever token was
// fed, and the top-K entries stay zero.
Frame token(int id, int bin, float probability) {
    Frame frame;
    frame.base = static_cast<float>(id);
    frame.bin = static_cast<float>(bin);
    frame.probability = probability;
    return frame;
}

Frame blank(int bin) {
    return token(kBlank, bin);
}

// base is whenBlankFed + kBlank and echo is -1, so the joint's token is base minus the fed value.
// Example with whenBlankFed 10: base is 8202. Feeding 8192 gives 10, and feeding 10 gives 8192.
Frame toggle(int whenBlankFed, int bin) {
    Frame frame = token(whenBlankFed + kBlank, bin);
    frame.echo = -1;
    return frame;
}

// Dense [1, 8, count] layout, with time as the last axis.
ml::MultiArray hiddenMajor(const std::vector<Frame>& frames) {
    const auto count = static_cast<int64_t>(frames.size());
    ml::MultiArray array(std::vector<int64_t>{1, kHiddenSize, count}, ml::MultiArrayDataType::Float32);
    for (int64_t t = 0; t < count; ++t) {
        setFrame(array, 2, t, frames[static_cast<size_t>(t)]);
    }
    return array;
}

// The strides go straight to the MultiArray, so tests can present padded or transposed time-major
// storage.
ml::MultiArray timeMajor(const std::vector<Frame>& frames, std::vector<int64_t> strides) {
    const auto count = static_cast<int64_t>(frames.size());
    ml::MultiArray array(std::vector<int64_t>{1, count, kHiddenSize}, ml::MultiArrayDataType::Float32,
                         std::move(strides));
    for (int64_t t = 0; t < count; ++t) {
        setFrame(array, 1, t, frames[static_cast<size_t>(t)]);
    }
    return array;
}

// Four scalars are picked from the frame first, then the fed value is taken as element 0 of
// decoder_step through a 640-wide one-hot row. The token becomes base + echo × fed. token_id,
// token_prob and duration are always outputs.
std::filesystem::path writeScriptedJoint(const std::filesystem::path& directory, TopK topK) {
    ModelBundleBuilder builder;
    builder.input("encoder_step", "fp32", {1, kHiddenSize, 1}).input("decoder_step", "fp32", {1, 640, 1});
    pick(builder, "base", 0, 1);
    pick(builder, "bin", 1, 1);
    pick(builder, "token_prob", 2, 1);
    pick(builder, "echo", 3, 1);
    builder.constFloats("first_sel", "fp32", {1, 1, 640}, [] {
        std::vector<float> values(640, 0.0f);
        values[0] = 1.0f;
        return values;
    }());
    builder
        .op("matmul",
            {{"x", "first_sel"}, {"y", "decoder_step"}, {"transpose_x", builder.boolScalar(false)},
             {"transpose_y", builder.boolScalar(false)}},
            {{"fed", "fp32", {1, 1, 1}}})
        .op("mul", {{"x", "echo"}, {"y", "fed"}}, {{"echoed", "fp32", {1, 1, 1}}})
        .op("add", {{"x", "base"}, {"y", "echoed"}}, {{"token", "fp32", {1, 1, 1}}});
    castToInt(builder, "token", "token_id", 1);
    castToInt(builder, "bin", "duration", 1);
    builder.output("token_id").output("token_prob").output("duration");
    // Without top-K, the bundle has only the three base outputs and is written as JointAbsent.
    if (topK == TopK::absent) {
        return builder.write(directory / "JointAbsent.mlmodelc");
    }
    // The top-K ids come from frame slots 4 and 5.
    pick(builder, "ids", 4, 2);
    // idsAsFloat leaves the ids as fp32 through an identity op, so a decoder must read float top-K
    // ids. The other variants cast them to int32.
    if (topK == TopK::idsAsFloat) {
        builder.op("identity", {{"x", "ids"}}, {{"top_k_ids", "fp32", {1, 2, 1}}});
    } else {
        castToInt(builder, "ids", "top_k_ids", 2);
    }
    builder.output("top_k_ids");
    // idsOnly publishes ids without logits. The pair and idsAsFloat variants add logits from slots
    // 6 and 7.
    if (topK != TopK::idsOnly) {
        pick(builder, "top_k_logits", 6, 2);
        builder.output("top_k_logits");
    }
    // Indexed by the enum's value: pair 1, idsOnly 2, idsAsFloat 3. Slot 0 is unused because
    // absent has already returned.
    const char* names[] = {"", "JointPair", "JointIdsOnly", "JointIdsAsFloat"};
    return builder.write(directory / (std::string(names[static_cast<int>(topK)]) + ".mlmodelc"));
}

// targets is cast to fp32 and multiplied by 640 ones, giving the [1, 640, 1] decoder projection.
// c_out is c_in × 0 plus the fed token, broadcast over every element, and h_out is h_in + 1. The
// file name carries the layer count, so decoders of different depths can share one directory.
std::filesystem::path writeCountingDecoder(const std::filesystem::path& directory, int layers) {
    ModelBundleBuilder builder;
    builder.input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "fp32", {layers, 1, 640})
        .input("c_in", "fp32", {layers, 1, 640})
        .constFloats("ones", "fp32", {1, 640, 1}, std::vector<float>(640, 1.0f))
        .op("cast", {{"x", "targets"}, {"dtype", builder.string("fp32")}}, {{"fed", "fp32", {1, 1}}})
        .op("mul", {{"x", "fed"}, {"y", "ones"}}, {{"decoder", "fp32", {1, 640, 1}}})
        .op("add", {{"x", "h_in"}, {"y", builder.floatScalar(1.0f)}}, {{"h_out", "fp32", {layers, 1, 640}}})
        .op("mul", {{"x", "c_in"}, {"y", builder.floatScalar(0.0f)}}, {{"c_zero", "fp32", {layers, 1, 640}}})
        .op("add", {{"x", "c_zero"}, {"y", "fed"}}, {{"c_out", "fp32", {layers, 1, 640}}})
        .output("decoder")
        .output("h_out")
        .output("c_out");
    return builder.write(directory / ("Decoder" + std::to_string(layers) + ".mlmodelc"));
}

}  // namespace sonalith::tdttest
