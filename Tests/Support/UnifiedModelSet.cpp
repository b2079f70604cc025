/*
 * Writes the tiny Parakeet Unified bundles with ModelBundleBuilder and makes the tone clips they
 * transcribe. writeUnifiedSet writes an encoder per streaming context and the offline one, then
 * the decoder, the joint, the vocabulary and the metadata. In the encoder, addLoudFrames marks
 * loud frames and addRunCodes turns each loud run into a code on the first quiet frame after it.
 * The joint passes that code on unless the decoder was just fed it. unifiedClip and
 * unifiedEmissionFrames derive the input and the expected frames from one code list, so they agree
 * only when given equal leadFrames and gapFrames.
 */
#include "Support/UnifiedModelSet.hpp"

#include "Support/EouModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"
#include "Support/ToneModelOps.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace sonalith::testsupport {
namespace {

namespace fs = std::filesystem;
using B = ModelBundleBuilder;
using toneops::kBands;

constexpr int64_t kWidth = 3;
constexpr int64_t kHidden = 640;
constexpr int64_t kLayers = 2;
// Runs are counted at most this many frames back, so a longer run reads as 8; unifiedClip
// therefore rejects codes above 8.
constexpr int kLongestRun = 8;
// Blank token id, the same as blank_idx in metadata.json.
constexpr float kBlank = 1024.0f;

void addOutputs(B& b, const std::vector<std::string>& names, const UnifiedSetOptions& options) {
    for (const auto& name : names) {
        if (name != options.omitOutput) b.output(name);
    }
}

// Sums the underscore-separated numbers of a context and converts encoder frames to mel frames, 8
// per frame plus one. Example: "70_13_13" gives 96 frames and 769 mel frames. std::stoll throws on
// a part that is not a number.
int64_t melFrames(const std::string& context) {
    int64_t total = 0;
    for (size_t begin = 0; begin < context.size();) {
        const size_t end = context.find('_', begin);
        total += std::stoll(context.substr(begin, end - begin));
        begin = end == std::string::npos ? context.size() : end + 1;
    }
    return total * 8 + 1;
}

// "loud" [1, 1, T]: 1 where the tone band's level, averaged over the frame, passes the midpoint
// of the window's quietest and loudest frame. Only the tone band is read: the onsets and ends of
// tones splash into every band, and after normalisation that splash outweighs a steady tone.
void addLoudFrames(B& b, int64_t frames) {
    // Reads only band kUnifiedToneBand over the first frames × 8 mel frames, dropping the extra
    // mel frame, and averages each group of 8. The midpoint is (loudest + quietest) / 2 and the
    // test is strict. Levels [−4, 2] give midpoint −1 and loud [0, 1]; a window of equal levels
    // has no loud frame.
    b.op("slice_by_index",
         {{"x", "mel"}, {"begin", b.ints({0, kUnifiedToneBand, 0})}, {"end", b.ints({1, kUnifiedToneBand + 1, int32_t(frames * 8)})}},
         {{"level_per_mel", "fp32", {1, 1, frames * 8}}})
        .op("reshape", {{"x", "level_per_mel"}, {"shape", b.ints({1, 1, int32_t(frames), 8})}},
            {{"grouped_level", "fp32", {1, 1, frames, 8}}})
        .op("reduce_mean", {{"x", "grouped_level"}, {"axes", b.ints({3})}, {"keep_dims", b.boolScalar(false)}},
            {{"level", "fp32", {1, 1, frames}}})
        .op("reduce_max", {{"x", "level"}, {"axes", b.ints({2})}, {"keep_dims", b.boolScalar(true)}},
            {{"loudest", "fp32", {1, 1, 1}}})
        .op("reduce_min", {{"x", "level"}, {"axes", b.ints({2})}, {"keep_dims", b.boolScalar(true)}},
            {{"quietest", "fp32", {1, 1, 1}}})
        .op("add", {{"x", "loudest"}, {"y", "quietest"}}, {{"level_span", "fp32", {1, 1, 1}}})
        .op("mul", {{"x", "level_span"}, {"y", b.floatScalar(0.5f)}}, {{"midpoint", "fp32", {1, 1, 1}}})
        .op("greater", {{"x", "level"}, {"y", "midpoint"}}, {{"loud_flag", "bool", {1, 1, frames}}})
        .op("cast", {{"x", "loud_flag"}, {"dtype", b.string("fp32")}}, {{"loud", "fp32", {1, 1, frames}}});
}

// "codes" [1, 3, T]: the run length and emit flag on each first quiet frame after a run.
void addRunCodes(B& b, int64_t frames, bool repeatOnEmit) {
    for (int shift = 1; shift <= kLongestRun; ++shift) {
        const std::string shifted = "loud_before_" + std::to_string(shift);
        // loud_before_k is "loud" delayed by k frames with k leading zeros; when the window has at
        // most k frames, it is all zeros.
        const int64_t kept = std::max<int64_t>(frames - shift, 0);
        b.constFloats(shifted + "_pad", "fp32", {1, 1, std::min<int64_t>(shift, frames)},
                      std::vector<float>(size_t(std::min<int64_t>(shift, frames)), 0.0f));
        if (kept > 0) {
            toneops::sliceTime(b, "loud", 1, 0, kept, shifted + "_kept");
            b.op("concat", {{"values", "(" + shifted + "_pad, " + shifted + "_kept)"}, {"axis", b.intScalar(2)},
                            {"interleave", b.boolScalar(false)}},
                 {{shifted, "fp32", {1, 1, frames}}});
        } else {
            b.op("identity", {{"x", shifted + "_pad"}}, {{shifted, "fp32", {1, 1, frames}}});
        }
        // run_k: the k frames before are all loud; count_k: how many of run_1 … run_k hold.
        const std::string runName = "run_" + std::to_string(shift);
        const std::string countName = "count_" + std::to_string(shift);
        if (shift == 1) {
            b.op("identity", {{"x", shifted}}, {{runName, "fp32", {1, 1, frames}}})
                .op("identity", {{"x", shifted}}, {{countName, "fp32", {1, 1, frames}}});
        } else {
            // count_8 therefore equals the length of the loud run ending just before a frame,
            // capped at 8. Example: loud [0, 1, 1, 1, 0] at frame 4 gives run_1 to run_3 = 1 and
            // run_4 = 0, so count 3.
            b.op("mul", {{"x", "run_" + std::to_string(shift - 1)}, {"y", shifted}}, {{runName, "fp32", {1, 1, frames}}})
                .op("add", {{"x", "count_" + std::to_string(shift - 1)}, {"y", runName}}, {{countName, "fp32", {1, 1, frames}}});
        }
    }
    const std::string count = "count_" + std::to_string(kLongestRun);
    // emit is 1 only on a quiet frame whose previous frame was loud, and code and repeat are 0
    // wherever emit is 0. In the example above, frame 4 gets code 3 and emit 1, and repeat is 1
    // only with repeatOnEmit.
    b.op("sub", {{"x", b.floatScalar(1.0f)}, {"y", "loud"}}, {{"quiet", "fp32", {1, 1, frames}}})
        .op("mul", {{"x", "loud_before_1"}, {"y", "quiet"}}, {{"emit", "fp32", {1, 1, frames}}})
        .op("mul", {{"x", "emit"}, {"y", count}}, {{"code", "fp32", {1, 1, frames}}})
        .op("mul", {{"x", "emit"}, {"y", b.floatScalar(repeatOnEmit ? 1.0f : 0.0f)}}, {{"repeat", "fp32", {1, 1, frames}}})
        .op("concat", {{"values", "(code, emit, repeat)"}, {"axis", b.intScalar(1)}, {"interleave", b.boolScalar(false)}},
            {{"codes", "fp32", {1, kWidth, frames}}});
}

fs::path writeEncoder(const fs::path& bundle, int64_t melFrameCount, bool int8, const UnifiedSetOptions& options) {
    // The extra mel frame is dropped: 769 mel frames give 96 frames, and the offline 1501 give
    // 187.
    const int64_t frames = (melFrameCount - 1) / 8;
    B b(B::Dialect::v1_0);
    b.input("mel", "fp32", {1, kBands, melFrameCount}).input("mel_length", "int32", {1});
    addLoudFrames(b, frames);
    addRunCodes(b, frames, options.repeatOnEmit);
    if (int8) {
        // The int8 build dequantizes an int8 blob of ones with scale 1 and zero point 0.
        // output_scale is therefore all ones and "encoder" equals "codes" in both builds.
        const std::string scale = b.blobValue("int8", {1, kWidth, 1}, {1, 1, 1});
        b.raw("tensor<fp32, [1, 3, 1]> output_scale = constexpr_affine_dequantize()[axis = tensor<int32, []>(1), "
              "name = tensor<string, []>(\"output_scale\"), quantized_data = " + scale +
              ", scale = tensor<fp32, []>(0x1p+0), zero_point = tensor<int8, []>(0)]");
    } else {
        b.constFloats("output_scale_half", "fp16", {1, kWidth, 1}, {1.0f, 1.0f, 1.0f}, B::BlobStorage::weightFile)
            .op("cast", {{"x", "output_scale_half"}, {"dtype", b.string("fp32")}}, {{"output_scale", "fp32", {1, kWidth, 1}}});
    }
    // encoder_length is ceil(mel_length / 8), computed as (mel_length + 7) floor-divided by 8 and
    // capped at the window's frame count: 769 gives 97, cut to 96.
    b.op("mul", {{"x", "codes"}, {"y", "output_scale"}}, {{"encoder", "fp32", {1, kWidth, frames}}})
        .op("add", {{"x", "mel_length"}, {"y", b.intScalar(7)}}, {{"mel_rounded_up", "int32", {1}}})
        .op("floor_div", {{"x", "mel_rounded_up"}, {"y", b.intScalar(8)}}, {{"frames_of_mel", "int32", {1}}})
        .op("minimum", {{"x", "frames_of_mel"}, {"y", b.intScalar(int32_t(frames))}}, {{"encoder_length", "int32", {1}}});
    addOutputs(b, {"encoder", "encoder_length"}, options);
    return b.write(bundle);
}

fs::path writeDecoder(const fs::path& folder, const UnifiedSetOptions& options) {
    // A one-hot embedding on channel 0, so "decoder" holds the fed token id on channel 0 and zeros
    // on the other 639 channels.
    std::vector<float> embedding(kHidden, 0.0f);
    embedding[0] = 1.0f;
    B b;
    b.input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "fp32", {kLayers, 1, kHidden})
        .input("c_in", "fp32", {kLayers, 1, kHidden})
        .constFloats("embedding", "fp32", {1, kHidden, 1}, embedding)
        .op("cast", {{"x", "targets"}, {"dtype", b.string("fp32")}}, {{"fed", "fp32", {1, 1}}})
        .op("mul", {{"x", "fed"}, {"y", "embedding"}}, {{"decoder", "fp32", {1, kHidden, 1}}})
        .op("mul", {{"x", "h_in"}, {"y", b.floatScalar(0.5f)}}, {{"h_half", "fp32", {kLayers, 1, kHidden}}})
        .op("add", {{"x", "h_half"}, {"y", "fed"}}, {{"h_out", "fp32", {kLayers, 1, kHidden}}})
        .op("add", {{"x", "c_in"}, {"y", b.floatScalar(1.0f)}}, {{"c_out", "fp32", {kLayers, 1, kHidden}}});
    addOutputs(b, {"decoder", "h_out", "c_out"}, options);
    return b.write(folder / "parakeet_unified_decoder.mlmodelc");
}

void sliceChannel(B& b, const std::string& x, int32_t channel, const std::string& out) {
    b.op("slice_by_index", {{"x", x}, {"begin", b.ints({0, channel, 0})}, {"end", b.ints({1, channel + 1, 1})}},
         {{out, "fp32", {1, 1, 1}}});
}

fs::path writeJoint(const fs::path& folder, const UnifiedSetOptions& options) {
    B b;
    b.input("encoder_step", "fp32", {1, kWidth, 1}).input("decoder_step", "fp32", {1, kHidden, 1});
    sliceChannel(b, "encoder_step", 0, "code");
    sliceChannel(b, "encoder_step", 1, "emit");
    sliceChannel(b, "encoder_step", 2, "repeat");
    sliceChannel(b, "decoder_step", 0, "fed");
    // A token is spoken only on an emitting frame whose code differs from the fed token or that
    // carries the repeat flag. Example: code 3, emit 1 and fed 0 give 3. Fed 3 on the same frame
    // with repeat 0, the joint gives blank 1024, so each emitting frame yields one token.
    b.constFloats("blank", "fp32", {1, 1, 1}, {kBlank})
        .op("not_equal", {{"x", "code"}, {"y", "fed"}}, {{"fresh", "bool", {1, 1, 1}}})
        .op("greater", {{"x", "repeat"}, {"y", b.floatScalar(0.5f)}}, {{"repeats", "bool", {1, 1, 1}}})
        .op("logical_or", {{"x", "fresh"}, {"y", "repeats"}}, {{"allowed", "bool", {1, 1, 1}}})
        .op("greater", {{"x", "emit"}, {"y", b.floatScalar(0.5f)}}, {{"emits", "bool", {1, 1, 1}}})
        .op("logical_and", {{"x", "emits"}, {"y", "allowed"}}, {{"speaks", "bool", {1, 1, 1}}})
        .op("select", {{"cond", "speaks"}, {"a", "code"}, {"b", "blank"}}, {{"tone_choice", "fp32", {1, 1, 1}}});
    std::string chosen = "tone_choice";
    // With a failure chance set, the token id is read from addChanceOfFailure's "maybe_failed"
    // instead of from the choice itself.
    if (options.jointFailureProbability > 0.0f) {
        toneops::addChanceOfFailure(b, chosen, options.jointFailureProbability);
        chosen = "maybe_failed";
    }
    // token_prob depends only on the code: code 3 gives 0.8125, and a non-emitting frame, whose
    // code is 0, gives 1.
    b.op("cast", {{"x", chosen}, {"dtype", b.string("int32")}}, {{"token_id", "int32", {1, 1, 1}}})
        .op("mul", {{"x", "code"}, {"y", b.floatScalar(-1.0f / 16.0f)}}, {{"code_share", "fp32", {1, 1, 1}}})
        .op("add", {{"x", "code_share"}, {"y", b.floatScalar(1.0f)}}, {{"token_prob", "fp32", {1, 1, 1}}});
    // A bundle needs one output at least.
    addOutputs(b, {"token_id", "token_prob"}, options);
    if (options.omitOutput == "token_id") b.output("tone_choice");
    return b.write(folder / "parakeet_unified_joint_decision_single_step.mlmodelc");
}

}  // namespace

std::string unifiedVocabularyText() {
    return nlohmann::json{{"0", "<unk>"},       {"1", "\u2581hello"}, {"2", "\u2581world"}, {"3", "."},
                          {"4", "\u2581how"},   {"5", "\u2581are"},   {"6", "\u2581you"},   {"7", "s"}}
        .dump();
}

std::vector<std::string> writeUnifiedSet(const fs::path& folder, const UnifiedSetOptions& options) {
    fs::create_directories(folder);
    std::vector<std::string> written;
    auto add = [&](const fs::path& path) { written.push_back(path.filename().string()); };
    for (const auto& context : options.streamingContexts) {
        const std::string base = "parakeet_unified_encoder_streaming_" + context;
        // Both precisions of a context share its mel length; a context listed twice is written and
        // listed twice.
        add(writeEncoder(folder / (base + "_int8.mlmodelc"), melFrames(context), true, options));
        add(writeEncoder(folder / (base + ".mlmodelc"), melFrames(context), false, options));
    }
    if (options.writeOffline) {
        add(writeEncoder(folder / "parakeet_unified_encoder_int8.mlmodelc", 1501, true, options));
        add(writeEncoder(folder / "parakeet_unified_encoder.mlmodelc", 1501, false, options));
    }
    add(writeDecoder(folder, options));
    add(writeJoint(folder, options));
    writeFile(folder / "vocab.json", unifiedVocabularyText());
    writeFile(folder / "metadata.json", R"({"model": "parakeet-unified-en-0.6b", "blank_idx": 1024})");
    written.insert(written.end(), {"vocab.json", "metadata.json"});
    return written;
}

std::vector<float> unifiedClip(const std::vector<int>& codes, int64_t totalSamples, int leadFrames, int gapFrames) {
    // One entry per 80 ms frame, band 0 for the silent frames and kUnifiedToneBand for tone
    // frames, rendered by eouClip. Example: codes {3, 5} with the defaults make 2 + 3 + 2 + 5 + 2
    // = 14 frames.
    std::vector<int> bands(size_t(leadFrames), 0);
    for (const int code : codes) {
        if (code < 1 || code > kLongestRun) throw std::invalid_argument("codes are run lengths from 1 to 8");
        bands.insert(bands.end(), size_t(code), kUnifiedToneBand);
        bands.insert(bands.end(), size_t(gapFrames), 0);
    }
    // Throws when the listed frames need more samples than totalSamples.
    if (int64_t(bands.size()) * kEouSamplesPerFrame > totalSamples) throw std::invalid_argument("clip too short for its tones");
    return eouClip(bands, totalSamples);
}

std::vector<int64_t> unifiedEmissionFrames(const std::vector<int>& codes, int leadFrames, int gapFrames) {
    std::vector<int64_t> frames;
    // Each token comes on the first frame after its tone: codes {3, 5} with the defaults give
    // frames 5 and 12. Codes are not checked here.
    int64_t frame = leadFrames;
    for (const int code : codes) {
        frame += code;
        frames.push_back(frame);
        frame += gapFrames;
    }
    return frames;
}

}  // namespace sonalith::testsupport
