/*
 * Writes a multilingual streaming test set with a fixed chunk size, vocabulary and dimensions, and
 * options that vary output types and shapes or swap bundles for damaged folders or packages. The
 * encoder emits per-frame codes (band, loud, onset, prompt, cache length) in the first five of
 * 1024 channels. addChoice reads these back, together with the last fed token, to pick a band,
 * blank, language tag, burst token or probe token. Chosen prompt and band values make the encoder
 * or the joint fail through an out-of-range gather. writeMultilingualSet writes each requested
 * bundle, then the tokenizer and metadata, and returns the names.
 */
#include "Support/NemotronMultilingualModelSet.hpp"

#include "Support/EouModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ModelPackageWriter.hpp"
#include "Support/TestFiles.hpp"
#include "Support/ToneModelOps.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace sonalith::testsupport {
namespace {

namespace fs = std::filesystem;
using B = ModelBundleBuilder;
using toneops::kBands;

constexpr int64_t kCarried = 9;
// 9 carried frames plus a 112-frame chunk; 112 / 8 gives the 14 encoded frames of kFrames.
constexpr int64_t kTotalMel = 121;
constexpr int64_t kFrames = 14;
constexpr int64_t kEncoderDim = 1024;
constexpr int64_t kProj = 640;
constexpr int64_t kHidden = 640;
constexpr int64_t kLayers = 2;
constexpr int64_t kVocabulary = 13088;
constexpr int kCodes = 5;  // band, loud, onset, prompt, cache length
const std::vector<int64_t> kChannelShape{1, 2, 4, 8};
const std::vector<int64_t> kTimeShape{1, 2, 8, 2};

// Skips the output named by options.omitOutput; writeModel clears that name first for stems
// outside omitOutputIn.
void addOutputs(B& b, const std::vector<std::string>& names, const MultilingualSetOptions& options) {
    for (const auto& name : names) {
        if (name != options.omitOutput) b.output(name);
    }
}

// Eight context frames and the 112-frame chunk give 120 grouped frames for 14 encoded frames.
// prompt_id and cache_len are cast, reshaped and tiled so each frame repeats them after the tone
// codes, and zeros pad the result to 1024 channels. The failure check multiplies "any band >= 100"
// by "prompt == 98" and then by 5. Prompt 98 with band 110 gives index 5 into a two-element array.
// Every other case gives index 0, which adds 0 to every value.
void addEncoderBody(B& b, const MultilingualSetOptions& options) {
    toneops::sliceTime(b, "mel", kBands, 0, 8, "context");
    toneops::sliceTime(b, "mel", kBands, kCarried, kTotalMel, "chunk");
    b.op("concat", {{"values", "(context, chunk)"}, {"axis", b.intScalar(2)}, {"interleave", b.boolScalar(false)}},
         {{"grouped_mel", "fp32", {1, kBands, kTotalMel - 1}}});
    toneops::addToneCodes(b, "grouped_mel", kFrames, 8);
    b.op("cast", {{"x", "prompt_id"}, {"dtype", b.string("fp32")}}, {{"prompt_f", "fp32", {1}}})
        .op("reshape", {{"x", "prompt_f"}, {"shape", b.ints({1, 1, 1})}}, {{"prompt_1", "fp32", {1, 1, 1}}})
        .op("tile", {{"x", "prompt_1"}, {"reps", b.ints({1, 1, int32_t(kFrames)})}}, {{"prompt_row", "fp32", {1, 1, kFrames}}})
        .op("cast", {{"x", "cache_len"}, {"dtype", b.string("fp32")}}, {{"len_f", "fp32", {1}}})
        .op("reshape", {{"x", "len_f"}, {"shape", b.ints({1, 1, 1})}}, {{"len_1", "fp32", {1, 1, 1}}})
        .op("tile", {{"x", "len_1"}, {"reps", b.ints({1, 1, int32_t(kFrames)})}}, {{"len_row", "fp32", {1, 1, kFrames}}})
        .op("fill", {{"shape", b.ints({1, int32_t(kEncoderDim - kCodes), int32_t(kFrames)})}, {"value", b.floatScalar(0.0f)}},
            {{"rest", "fp32", {1, kEncoderDim - kCodes, kFrames}}})
        .op("concat", {{"values", "(tone_codes, prompt_row, len_row, rest)"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}},
            {{"encoded_raw", "fp32", {1, kEncoderDim, kFrames}}});
    // Prompt 98 and a loud band from 100 up anywhere in the chunk: a gather out of range fails
    // the encoder, so the look-ahead of such a chunk fails while the chunk before decodes.
    b.op("slice_by_index", {{"x", "tone_codes"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1, int32_t(kFrames)})}},
         {{"enc_band", "fp32", {1, 1, kFrames}}})
        .op("greater_equal", {{"x", "enc_band"}, {"y", b.floatScalar(100.0f)}}, {{"enc_high", "bool", {1, 1, kFrames}}})
        .op("cast", {{"x", "enc_high"}, {"dtype", b.string("fp32")}}, {{"enc_high_f", "fp32", {1, 1, kFrames}}})
        .op("reshape", {{"x", "enc_high_f"}, {"shape", b.ints({int32_t(kFrames)})}}, {{"enc_high_flat", "fp32", {kFrames}}})
        .op("reduce_max", {{"x", "enc_high_flat"}, {"axes", b.ints({0})}, {"keep_dims", b.boolScalar(true)}}, {{"enc_any_high", "fp32", {1}}})
        .op("equal", {{"x", "prompt_f"}, {"y", b.floatScalar(98.0f)}}, {{"enc_doomed_prompt", "bool", {1}}})
        .op("cast", {{"x", "enc_doomed_prompt"}, {"dtype", b.string("fp32")}}, {{"enc_doomed_prompt_f", "fp32", {1}}})
        .op("mul", {{"x", "enc_any_high"}, {"y", "enc_doomed_prompt_f"}}, {{"enc_doomed", "fp32", {1}}})
        .op("mul", {{"x", "enc_doomed"}, {"y", b.floatScalar(5.0f)}}, {{"enc_doomed_index_f", "fp32", {1}}})
        .op("cast", {{"x", "enc_doomed_index_f"}, {"dtype", b.string("int32")}}, {{"enc_doomed_index", "int32", {1}}})
        .constFloats("enc_two_zeros", "fp32", {2}, {0.0f, 0.0f})
        .op("gather", {{"x", "enc_two_zeros"}, {"indices", "enc_doomed_index"}, {"axis", b.intScalar(0)}}, {{"enc_nothing", "fp32", {1}}})
        .op("add", {{"x", "encoded_raw"}, {"y", "enc_nothing"}}, {{"encoded32", "fp32", {1, kEncoderDim, kFrames}}});
    // encodedVariant changes only "encoded": "int32" casts it, "noFrames" keeps zero frames,
    // "rank2" drops the batch axis, and any other value passes it through. encoder_proj below
    // still reads the float tensor.
    if (options.encodedVariant == "int32") {
        b.op("cast", {{"x", "encoded32"}, {"dtype", b.string("int32")}}, {{"encoded", "int32", {1, kEncoderDim, kFrames}}});
    } else if (options.encodedVariant == "noFrames") {
        b.op("slice_by_index", {{"x", "encoded32"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, int32_t(kEncoderDim), 0})}},
             {{"encoded", "fp32", {1, kEncoderDim, 0}}});
    } else if (options.encodedVariant == "rank2") {
        b.op("reshape", {{"x", "encoded32"}, {"shape", b.ints({int32_t(kEncoderDim), int32_t(kFrames)})}}, {{"encoded", "fp32", {kEncoderDim, kFrames}}});
    } else {
        b.op("identity", {{"x", "encoded32"}}, {{"encoded", "fp32", {1, kEncoderDim, kFrames}}});
    }
    // encoder_proj takes the first 640 channels (512 for "proj512") and transposes them to
    // frame-major [1, 14, width], so each frame's codes sit in its first five entries. With fp16,
    // the float result is renamed proj32 and then cast.
    const int64_t projWidth = options.encodedVariant == "proj512" ? 512 : kProj;
    b.op("slice_by_index", {{"x", "encoded32"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, int32_t(projWidth), int32_t(kFrames)})}},
         {{"proj_channels", "fp32", {1, projWidth, kFrames}}});
    const bool half = options.encoderProjType == "fp16";
    b.op("transpose", {{"x", "proj_channels"}, {"perm", b.ints({0, 2, 1})}}, {{half ? "proj32" : "encoder_proj", "fp32", {1, kFrames, projWidth}}});
    if (half) b.op("cast", {{"x", "proj32"}, {"dtype", b.string("fp16")}}, {{"encoder_proj", "fp16", {1, kFrames, projWidth}}});
    // Both encoder forms return cache_len_out as cache_len + 1.
    b.op("add", {{"x", "cache_len"}, {"y", b.intScalar(1)}}, {{"cache_len_out", "int32", {1}}});
}

// Outputs come in this order: "encoded", then "encoder_proj" when requested, then the cache
// outputs. omitOutput is not applied to the encoder.
fs::path writeEncoder(const fs::path& folder, const MultilingualSetOptions& options) {
    B b;
    b.input("mel", "fp32", {1, kBands, kTotalMel}).input("mel_length", "int32", {1}).input("prompt_id", "int32", {1});
    std::vector<std::string> outputs{"encoded"};
    if (options.writeEncoderProj) outputs.push_back("encoder_proj");
    // The stateful form keeps both caches as fp16 states that are read, increased by 1 and written
    // back inside the model, so cache_len_out is the only cache output. The state ops come before
    // the body.
    if (options.statefulEncoder) {
        b.input("cache_len", "int32", {1}).state("cache_channel", "fp16", kChannelShape).state("cache_time", "fp16", kTimeShape);
        for (const char* cache : {"cache_channel", "cache_time"}) {
            const auto& shape = std::string(cache) == "cache_channel" ? kChannelShape : kTimeShape;
            const std::string name(cache);
            b.op("read_state", {{"input", name}}, {{name + "_old", "fp16", shape}})
                .op("add", {{"x", name + "_old"}, {"y", b.floatScalar(1.0f, "fp16")}}, {{name + "_new", "fp16", shape}})
                .op("write_state", {{"data", name + "_new"}, {"input", name}}, {});
        }
        addEncoderBody(b, options);
        outputs.push_back("cache_len_out");
    } else {
        // The stateless form takes the caches as inputs and returns both increased by 1, unlike
        // the English set, which returns its time cache unchanged. omitCacheTimeOut drops only the
        // time cache output.
        b.input("cache_channel", "fp32", kChannelShape).input("cache_time", "fp32", kTimeShape).input("cache_len", "int32", {1});
        addEncoderBody(b, options);
        b.op("add", {{"x", "cache_channel"}, {"y", b.floatScalar(1.0f)}}, {{"cache_channel_out", "fp32", kChannelShape}})
            .op("add", {{"x", "cache_time"}, {"y", b.floatScalar(1.0f)}}, {{"cache_time_out", "fp32", kTimeShape}});
        outputs.insert(outputs.end(), {"cache_channel_out", "cache_len_out"});
        if (!options.omitCacheTimeOut) outputs.push_back("cache_time_out");
    }
    for (const auto& name : outputs) b.output(name);
    return b.write(folder / "encoder.mlmodelc");
}

// "token", "token_length", "h_in", "c_in" -> "decoder_step" [1, 640, 1] (the fed token on
// channel 0), "h_out", "c_out".
void addPrediction(B& b) {
    // As in the English set, the token id lands on channel 0 of decoder_step; here the embedding
    // blob is stored with weightFile storage.
    std::vector<float> embedding(kHidden, 0.0f);
    embedding[0] = 1.0f;
    b.input("token", "int32", {1, 1})
        .input("token_length", "int32", {1})
        .input("h_in", "fp32", {kLayers, 1, kHidden})
        .input("c_in", "fp32", {kLayers, 1, kHidden})
        .constFloats("embedding", "fp32", {1, kHidden, 1}, embedding, B::BlobStorage::weightFile)
        .op("cast", {{"x", "token"}, {"dtype", b.string("fp32")}}, {{"fed", "fp32", {1, 1}}})
        .op("mul", {{"x", "fed"}, {"y", "embedding"}}, {{"decoder_step", "fp32", {1, kHidden, 1}}})
        .op("mul", {{"x", "h_in"}, {"y", b.floatScalar(0.5f)}}, {{"h_half", "fp32", {kLayers, 1, kHidden}}})
        .op("add", {{"x", "h_half"}, {"y", "fed"}}, {{"h_out", "fp32", {kLayers, 1, kHidden}}})
        .op("add", {{"x", "c_in"}, {"y", b.floatScalar(1.0f)}}, {{"c_out", "fp32", {kLayers, 1, kHidden}}});
}

// Copies one channel of x as [1, 1, frames]; the channel must be below the channel count of x.
void sliceChannel(B& b, const std::string& x, int32_t channel, int64_t frames, const std::string& out) {
    b.op("slice_by_index", {{"x", x}, {"begin", b.ints({0, channel, 0})}, {"end", b.ints({1, channel + 1, int32_t(frames)})}},
         {{out, "fp32", {1, 1, frames}}});
}

// "choice" fp32 [1, 1, K] from frame codes [1, >= 4, K] and a decoder step [1, 640, 1].
void addChoice(B& b, const std::string& codes, const std::string& decoderStep, int64_t k) {
    // Every comparison runs per frame over the K columns, while "last" is a single value broadcast
    // across them. One frame with prompt 99 and band >= 100 sends the whole call to a gather at
    // index 5.
    const std::vector<int64_t> row{1, 1, k};
    sliceChannel(b, codes, 0, k, "band");
    sliceChannel(b, codes, 1, k, "loud");
    sliceChannel(b, codes, 2, k, "onset");
    sliceChannel(b, codes, 3, k, "prompt");
    // Row 4 holds the cache length the encoder saw, used below to build probe tokens.
    sliceChannel(b, codes, 4, k, "chunk");
    // Channel 0 of the decoder step is the last fed token, since the prediction places the token
    // there.
    sliceChannel(b, decoderStep, 0, 1, "last");
    // Later rules override earlier ones. A frame picks its band when loud > 0.5, onset > 0.5 and
    // the band differs from last, else blank. An onset with band in [120, 126.5) gives 12996 after
    // a token below 12990, otherwise last + 1 (12996 gives 12997). An onset on band 127 gives 1000
    // + cache length (1003 for length 3), or blank if that was last. After a blank, any onset
    // gives the tag 13000 + max(prompt, 1), so prompts 0 and 1 both give 13001.
    b.constFloats("blank", "fp32", {1, 1, 1}, {float(kMultilingualBlank)})
        .op("not_equal", {{"x", "band"}, {"y", "last"}}, {{"fresh", "bool", row}})
        .op("select", {{"cond", "fresh"}, {"a", "band"}, {"b", "blank"}}, {{"onset_choice", "fp32", row}})
        .op("greater", {{"x", "onset"}, {"y", b.floatScalar(0.5f)}}, {{"starts", "bool", row}})
        .op("select", {{"cond", "starts"}, {"a", "onset_choice"}, {"b", "blank"}}, {{"spoken", "fp32", row}})
        .op("greater", {{"x", "loud"}, {"y", b.floatScalar(0.5f)}}, {{"speaks", "bool", row}})
        .op("select", {{"cond", "speaks"}, {"a", "spoken"}, {"b", "blank"}}, {{"tone_choice", "fp32", row}})
        .op("greater_equal", {{"x", "band"}, {"y", b.floatScalar(120.0f)}}, {{"high", "bool", row}})
        .op("less", {{"x", "band"}, {"y", b.floatScalar(126.5f)}}, {{"below_probe", "bool", row}})
        .op("logical_and", {{"x", "high"}, {"y", "below_probe"}}, {{"burst_band", "bool", row}})
        .op("logical_and", {{"x", "burst_band"}, {"y", "starts"}}, {{"bursts", "bool", row}})
        .op("greater_equal", {{"x", "last"}, {"y", b.floatScalar(12990.0f)}}, {{"in_burst", "bool", {1, 1, 1}}})
        .op("add", {{"x", "last"}, {"y", b.floatScalar(1.0f)}}, {{"after_last", "fp32", {1, 1, 1}}})
        .constFloats("burst_start", "fp32", {1, 1, 1}, {12996.0f})
        .op("select", {{"cond", "in_burst"}, {"a", "after_last"}, {"b", "burst_start"}}, {{"burst_next", "fp32", {1, 1, 1}}})
        .op("select", {{"cond", "bursts"}, {"a", "burst_next"}, {"b", "tone_choice"}}, {{"burst_choice", "fp32", row}})
        .op("equal", {{"x", "band"}, {"y", b.floatScalar(127.0f)}}, {{"probe_band", "bool", row}})
        .op("logical_and", {{"x", "probe_band"}, {"y", "starts"}}, {{"probes", "bool", row}})
        .op("add", {{"x", "chunk"}, {"y", b.floatScalar(1000.0f)}}, {{"probe_token", "fp32", row}})
        .op("not_equal", {{"x", "probe_token"}, {"y", "last"}}, {{"probe_fresh", "bool", row}})
        .op("select", {{"cond", "probe_fresh"}, {"a", "probe_token"}, {"b", "blank"}}, {{"probe_pick", "fp32", row}})
        .op("select", {{"cond", "probes"}, {"a", "probe_pick"}, {"b", "burst_choice"}}, {{"sound_choice", "fp32", row}})
        .op("equal", {{"x", "last"}, {"y", "blank"}}, {{"after_blank", "bool", {1, 1, 1}}})
        .op("logical_and", {{"x", "after_blank"}, {"y", "starts"}}, {{"tag_now", "bool", row}})
        .op("maximum", {{"x", "prompt"}, {"y", b.floatScalar(1.0f)}}, {{"prompt_1", "fp32", row}})
        .op("add", {{"x", "prompt_1"}, {"y", b.floatScalar(13000.0f)}}, {{"tag", "fp32", row}})
        .op("select", {{"cond", "tag_now"}, {"a", "tag"}, {"b", "sound_choice"}}, {{"chosen", "fp32", row}})
        // Prompt 99 and a band from 100 up: a gather out of range fails the prediction.
        .op("equal", {{"x", "prompt"}, {"y", b.floatScalar(99.0f)}}, {{"doomed_prompt", "bool", row}})
        .op("greater_equal", {{"x", "band"}, {"y", b.floatScalar(100.0f)}}, {{"doomed_band", "bool", row}})
        .op("logical_and", {{"x", "doomed_prompt"}, {"y", "doomed_band"}}, {{"doomed", "bool", row}})
        .op("cast", {{"x", "doomed"}, {"dtype", b.string("fp32")}}, {{"doomed_f", "fp32", row}})
        .op("reshape", {{"x", "doomed_f"}, {"shape", b.ints({int32_t(k)})}}, {{"doomed_flat", "fp32", {k}}})
        .op("reduce_max", {{"x", "doomed_flat"}, {"axes", b.ints({0})}, {"keep_dims", b.boolScalar(true)}}, {{"doomed_any", "fp32", {1}}})
        .op("mul", {{"x", "doomed_any"}, {"y", b.floatScalar(5.0f)}}, {{"doomed_index_f", "fp32", {1}}})
        .op("cast", {{"x", "doomed_index_f"}, {"dtype", b.string("int32")}}, {{"doomed_index", "int32", {1}}})
        .constFloats("two_zeros", "fp32", {2}, {0.0f, 0.0f})
        .op("gather", {{"x", "two_zeros"}, {"indices", "doomed_index"}, {"axis", b.intScalar(0)}}, {{"nothing", "fp32", {1}}})
        .op("add", {{"x", "chosen"}, {"y", "nothing"}}, {{"choice", "fp32", row}});
}

// "logits" [1, K, 1, 13088] one-hot on the choice, in `dtype`.
void addLogits(B& b, int64_t k, const std::string& dtype, bool allMinusInfinity = false) {
    // allMinusInfinity sets both on and off values to minus infinity, so every logit in every row
    // is -inf and no id stands out.
    const float on = allMinusInfinity ? -std::numeric_limits<float>::infinity() : 1.0f;
    const float off = allMinusInfinity ? -std::numeric_limits<float>::infinity() : 0.0f;
    // Each of the K choices becomes a one-hot row of 13088 values, and the reshape moves K to axis
    // 1 as [1, K, 1, 13088]. For fp16, the float result is renamed logits32 and then cast.
    b.op("cast", {{"x", "choice"}, {"dtype", b.string("int32")}}, {{"choice_id", "int32", {1, 1, k}}})
        .op("one_hot", {{"indices", "choice_id"}, {"one_hot_vector_size", b.intScalar(int32_t(kVocabulary))}, {"axis", b.intScalar(-1)},
                        {"on_value", b.floatScalar(on)}, {"off_value", b.floatScalar(off)}},
            {{"one_hot_rows", "fp32", {1, 1, k, kVocabulary}}});
    const bool half = dtype == "fp16";
    b.op("reshape", {{"x", "one_hot_rows"}, {"shape", b.ints({1, int32_t(k), 1, int32_t(kVocabulary)})}},
         {{half ? "logits32" : "logits", "fp32", {1, k, 1, kVocabulary}}});
    if (half) b.op("cast", {{"x", "logits32"}, {"dtype", b.string("fp16")}}, {{"logits", "fp16", {1, k, 1, kVocabulary}}});
}

// Frame codes [1, 4, K] from a projected input [1, K, 640].
void addProjectedCodes(B& b, const std::string& projected, int64_t k) {
    // Transposing back to [1, 640, K] puts the codes on channels, and the first five channels are
    // kept; the input needs at least five entries per frame.
    b.op("transpose", {{"x", projected}, {"perm", b.ints({0, 2, 1})}}, {{"proj_t", "fp32", {1, kProj, k}}})
        .op("slice_by_index", {{"x", "proj_t"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, kCodes, int32_t(k)})}},
            {{"codes", "fp32", {1, kCodes, k}}});
}

// The joint and most fused bundles take one 1024-channel encoder frame and keep its first five
// channels as codes.
void addEncoderCodes(B& b) {
    b.input("encoder", "fp32", {1, kEncoderDim, 1})
        .op("slice_by_index", {{"x", "encoder"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, kCodes, 1})}},
            {{"codes", "fp32", {1, kCodes, 1}}});
}

// Works on a copy, so clearing omitOutput here leaves the caller's options untouched.
fs::path writeModel(const fs::path& folder, const std::string& stem, const MultilingualSetOptions& allOptions) {
    MultilingualSetOptions options = allOptions;
    // With a non-empty omitOutputIn, omitOutput applies only to the stems it lists; when
    // omitOutputIn is empty, omitOutput applies to every stem.
    if (!options.omitOutputIn.empty() && !options.omitOutputIn.contains(stem)) options.omitOutput.clear();
    B b;
    // decoder_out is the single decoder step itself, so channel 0 carries the fed token that the
    // joint reads as "last".
    if (stem == "decoder") {
        addPrediction(b);
        b.op("identity", {{"x", "decoder_step"}}, {{"decoder_out", "fp32", {1, kHidden, 1}}});
        addOutputs(b, {"decoder_out", "h_out", "c_out"}, options);
    } else if (stem == "joint") {
        b.input("decoder", "fp32", {1, kHidden, 1});
        addEncoderCodes(b);
        addChoice(b, "codes", "decoder", 1);
        addLogits(b, 1, "fp32");
        b.output(options.omitOutput == "logits" ? "choice" : "logits");
    } else if (stem == "joint_noencproj_batched") {
        const int64_t k = options.batchedJointK;
        b.input("encoder_proj", "fp32", {1, k, kProj}).input("decoder", "fp32", {1, kHidden, 1});
        addProjectedCodes(b, "encoder_proj", k);
        addChoice(b, "codes", "decoder", k);
        addLogits(b, k, options.batchedLogitsType, options.batchedLogitsAllMinusInfinity);
        b.output(options.omitOutput == "logits" ? "choice" : "logits");
    } else {
        addPrediction(b);
        if (stem == "decoder_joint_noencproj") {
            b.input("encoder_proj", "fp32", {1, 1, kProj});
            addProjectedCodes(b, "encoder_proj", 1);
        } else {
            addEncoderCodes(b);
        }
        addChoice(b, "codes", "decoder_step", 1);
        // The argmax form returns the chosen id as int32 token_id in place of logits.
        if (stem == "decoder_joint_argmax") {
            b.op("cast", {{"x", "choice"}, {"dtype", b.string("int32")}}, {{"token_id", "int32", {1, 1, 1}}});
            addOutputs(b, {"token_id", "h_out", "c_out"}, options);
        } else {
            addLogits(b, 1, "fp32");
            addOutputs(b, {"logits", "h_out", "c_out"}, options);
        }
    }
    return b.write(folder / (stem + ".mlmodelc"));
}

// Writes a bundle folder with three named files whose contents are not a valid model: model text
// that is not a program, metadata that is an empty array and a one-byte data file.
void writeDamaged(const fs::path& folder, const std::string& stem) {
    const fs::path bundle = folder / (stem + ".mlmodelc");
    writeFile(bundle / "model.mil", "program(1.3) this is not a program");
    writeFile(bundle / "metadata.json", "[]");
    writeFile(bundle / "coremldata.bin", "x");
}

}  // namespace

// ordered_json keeps keys in the listed order. Tag ids 13001 to 13006 follow the prompt dictionary
// from "en" to "pt", matching the tags addChoice emits for prompts 1 to 6; prompt 0 ("auto") also
// yields 13001 through max(prompt, 1).
std::string multilingualMetadataText() {
    const nlohmann::ordered_json json{{"sample_rate", 16000},
                                      {"mel_features", kBands},
                                      {"chunk_mel_frames", 112},
                                      {"chunk_ms", 1120},
                                      {"pre_encode_cache", kCarried},
                                      {"total_mel_frames", kTotalMel},
                                      {"vocab_size", kMultilingualBlank},
                                      {"blank_idx", kMultilingualBlank},
                                      {"encoder_dim", kEncoderDim},
                                      {"decoder_hidden", kHidden},
                                      {"decoder_layers", kLayers},
                                      {"cache_channel_shape", kChannelShape},
                                      {"cache_time_shape", kTimeShape},
                                      {"num_prompts", 128},
                                      {"default_prompt_id", 0},
                                      {"prompt_dictionary", {{"auto", 0}, {"en", 1}, {"de", 2}, {"fr", 3}, {"ja", 4}, {"pt-BR", 5}, {"pt", 6}}},
                                      {"lang_tag_token_ids", {13001, 13002, 13003, 13004, 13005, 13006}}};
    return json.dump(2);
}

std::string multilingualVocabularyText() {
    // Listed in the same order as lang_tag_token_ids in the metadata.
    static const std::vector<std::string> tags{"<en>", "<de>", "<fr>", "<ja>", "<pt-BR>", "<pt>"};
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // Builds one entry per id from 0 to 13087, keyed by the decimal id. Ids below 128 take the
    // end-of-utterance lexicon word, or "▁b" plus the id when it has none. Ids 13001 to 13006 take
    // language tags, the blank takes "<blank>", and every other id is "▁t" plus the id. U+2581 is
    // the SentencePiece word-start mark.
    for (int64_t id = 0; id < kVocabulary; ++id) {
        std::string piece = "\u2581t" + std::to_string(id);
        if (id < 128) {
            const auto fixed = eouLexicon().find(int(id));
            piece = fixed != eouLexicon().end() ? fixed->second : "\u2581b" + std::to_string(id);
        } else if (id >= 13001 && id <= 13006) {
            piece = tags[size_t(id - 13001)];
        } else if (id == kMultilingualBlank) {
            piece = "<blank>";
        }
        json[std::to_string(id)] = piece;
    }
    return json.dump();
}

// Each call to write either skips the stem or writes one entry. A stem in damaged gets a damaged
// folder, which takes precedence over packages. A stem in packages gets an .mlpackage from
// scaleModelSpec. Any other stem gets the real bundle. Names are recorded in call order.
std::vector<std::string> writeMultilingualSet(const fs::path& folder, const MultilingualSetOptions& options) {
    fs::create_directories(folder);
    std::vector<std::string> written;
    auto write = [&](const std::string& stem, bool wanted) {
        if (!wanted) return;
        if (options.damaged.contains(stem)) {
            writeDamaged(folder, stem);
            written.push_back(stem + ".mlmodelc");
        } else if (options.packages.contains(stem)) {
            written.push_back(writePackage(folder, scaleModelSpec(), stem + ".mlpackage").filename().string());
        } else {
            written.push_back((stem == "encoder" ? writeEncoder(folder, options) : writeModel(folder, stem, options)).filename().string());
        }
    };
    // The encoder is always written; the batched joint is written only when batchedJointK is
    // positive.
    write("encoder", true);
    write("decoder", options.writeDecoder);
    write("joint", options.writeJoint);
    write("decoder_joint", options.writeDecoderJoint);
    write("decoder_joint_argmax", options.writeDecoderJointArgmax);
    write("decoder_joint_noencproj", options.writeDecoderJointNoEncProj);
    write("joint_noencproj_batched", options.batchedJointK > 0);
    if (options.writeTokenizer) {
        writeFile(folder / "tokenizer.json", multilingualVocabularyText());
        written.push_back("tokenizer.json");
    }
    if (options.writeMetadata) {
        writeFile(folder / "metadata.json", multilingualMetadataText());
        written.push_back("metadata.json");
    }
    return written;
}

}  // namespace sonalith::testsupport
