/*
 * Writes a set of tiny compiled model bundles, each a small graph built with ModelBundleBuilder
 * whose outputs are simple arithmetic on its inputs, and computes on the host the audio that
 * chaining them should give. writeStyleTTS2Models writes the eight stage bundles, then a
 * fixed-length bert and sampler for each of three token buckets, and only then deletes the bundles
 * the options name. styletts2ExpectedAudio repeats the graphs' arithmetic step by step, so a test
 * can compare the pipeline's samples with exact values. The repository and asset writers place the
 * same files under the folder layout a loader reads.
 */
#include "Support/StyleTTS2ModelSet.hpp"

#include "Support/G2PModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace sonalith::testsupport {

namespace fs = std::filesystem;

namespace {

// Marks an open dimension in a declared shape; declare turns each one into the range 1 to 8192.
constexpr int64_t kOpen = -1;

// One model input: its feature name, element type and shape, where kOpen stands for an open axis.
struct Input {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
};

// Declares each input. An input with at least one open axis also gets a range for every axis: open
// axes 1 to 8192, fixed axes pinned to their own size. For example, {1, kOpen} gives the ranges
// {1, 1} and {1, 8192}. A fully fixed input gets no range call.
void declare(ModelBundleBuilder& b, const std::vector<Input>& inputs) {
    for (const Input& input : inputs) {
        b.input(input.name, input.dtype, input.shape);
        if (std::find(input.shape.begin(), input.shape.end(), kOpen) == input.shape.end()) continue;
        std::vector<std::pair<int64_t, int64_t>> ranges;
        for (int64_t dim : input.shape) ranges.push_back(dim == kOpen ? std::pair<int64_t, int64_t>{1, 8192} : std::pair{dim, dim});
        b.inputRange(input.name, ranges);
    }
}

// Casts the int32 ids to fp32 and inserts a middle axis, so t_en [1, 1, n] holds the ids
// unchanged.
void writeTextEncoder(const fs::path& bundle) {
    ModelBundleBuilder b;
    declare(b, {{"tokens", "int32", {1, kOpen}}, {"input_lengths", "int32", {1}}, {"text_mask", "fp32", {1, kOpen}}});
    b.op("cast", {{"x", "tokens"}, {"dtype", b.string("fp32")}}, {{"ids", "fp32", {1, kOpen}}})
        .op("expand_dims", {{"x", "ids"}, {"axes", b.ints({1})}}, {{"t_en", "fp32", {1, 1, kOpen}}})
        .output("t_en");
    b.write(bundle);
}

// `tokens` fixes the token axis, so each bucket needs its own bundle. Both outputs are the same
// float ids, reshaped two ways.
void writeBert(const fs::path& bundle, int64_t tokens) {
    ModelBundleBuilder b;
    declare(b, {{"tokens", "int32", {1, tokens}}, {"attention_mask", "int32", {1, tokens}}});
    b.op("cast", {{"x", "tokens"}, {"dtype", b.string("fp32")}}, {{"ids", "fp32", {1, tokens}}})
        .op("expand_dims", {{"x", "ids"}, {"axes", b.ints({2})}}, {{"bert_dur", "fp32", {1, tokens, 1}}})
        .op("expand_dims", {{"x", "ids"}, {"axes", b.ints({1})}}, {{"d_en", "fp32", {1, 1, tokens}}})
        .output("d_en")
        .output("bert_dur");
    b.write(bundle);
}

// Averages the whole mel over every non-batch axis into one number, then tiles it to 256 identical
// style values.
void writeRefEncoder(const fs::path& bundle) {
    ModelBundleBuilder b;
    declare(b, {{"mel", "fp32", {1, 1, 80, kOpen}}});
    b.op("reduce_mean", {{"x", "mel"}, {"axes", b.ints({1, 2, 3})}, {"keep_dims", b.boolScalar(false)}},
         {{"mean", "fp32", {1}}})
        .op("reshape", {{"x", "mean"}, {"shape", b.ints({1, 1})}}, {{"mean2", "fp32", {1, 1}}})
        .op("tile", {{"x", "mean2"}, {"reps", b.ints({1, 256})}}, {{"ref_s", "fp32", {1, 256}}})
        .output("ref_s");
    b.write(bundle);
}

// The noise passes through a multiply by zero, so the input is consumed but adds nothing. The id
// sum is scaled by 1/65536 and added to every feature. For example, ids 5 and 7 padded with zeros
// add 12/65536 everywhere, while any non-zero padding would change that sum.
void writeSampler(const fs::path& bundle, int64_t tokens) {
    ModelBundleBuilder b;
    declare(b, {{"noise_init", "fp32", {1, 1, 256}},
                {"noises_aux", "fp32", {4, 1, 1, 256}},
                {"embedding", "fp32", {1, tokens, 1}},
                {"features", "fp32", {1, 256}}});
    b.op("reshape", {{"x", "noise_init"}, {"shape", b.ints({1, 256})}}, {{"noise", "fp32", {1, 256}}})
        .op("mul", {{"x", "noise"}, {"y", b.floatScalar(0.0f)}}, {{"silent", "fp32", {1, 256}}})
        .op("reduce_sum", {{"x", "embedding"}, {"axes", b.ints({1, 2})}, {"keep_dims", b.boolScalar(false)}},
            {{"id_sum", "fp32", {1}}})
        .op("mul", {{"x", "id_sum"}, {"y", b.floatScalar(1.0f / 65536.0f)}}, {{"id_term", "fp32", {1}}})
        .op("add", {{"x", "features"}, {"y", "id_term"}}, {{"shifted", "fp32", {1, 256}}})
        .op("add", {{"x", "shifted"}, {"y", "silent"}}, {{"s_pred", "fp32", {1, 256}}})
        .output("s_pred");
    b.write(bundle);
}

// Transposes d_en [1, 1, n] to [1, n, 1] and takes each id mod 4 as its frame count. Subtracting
// the bins 0.5 to 3.5 and scaling by 100 gives logits that are far positive for bins below the
// count and far negative above it. For example, id 6 gives 2, margins 1.5, 0.5, −0.5, −1.5, and
// logits 150, 50, −50, −150, whose sigmoids are about 1, 1, 0, 0 and sum to 2.
void writeDurationPredictor(const fs::path& bundle, bool extraOutput) {
    ModelBundleBuilder b;
    declare(b, {{"d_en", "fp32", {1, kOpen, kOpen}}, {"s", "fp32", {1, 128}}, {"text_mask", "fp32", {1, kOpen}}});
    b.constFloats("bins", "fp32", {1, 1, 4}, {0.5f, 1.5f, 2.5f, 3.5f})
        .op("transpose", {{"x", "d_en"}, {"perm", b.ints({0, 2, 1})}}, {{"d", "fp32", {1, kOpen, kOpen}}})
        .op("mod", {{"x", "d"}, {"y", b.floatScalar(4.0f)}}, {{"frames", "fp32", {1, kOpen, 1}}})
        .op("sub", {{"x", "frames"}, {"y", "bins"}}, {{"margin", "fp32", {1, kOpen, 4}}})
        .op("mul", {{"x", "margin"}, {"y", b.floatScalar(100.0f)}}, {{"logits", "fp32", {1, kOpen, 4}}})
        .output("logits")
        .output("d");
    // Only with the option set: echoes "s" as an extra "style" output after the two usual outputs.
    if (extraOutput) b.op("identity", {{"x", "s"}}, {{"style", "fp32", {1, 128}}}).output("style");
    b.write(bundle);
}

// Flattens en into the f0 curve, doubles it for the n curve, and reshapes en to [1, 1, N] for the
// harmonic source.
void writeF0nHarSource(const fs::path& bundle) {
    ModelBundleBuilder b;
    declare(b, {{"en", "fp32", {1, kOpen, kOpen}}, {"s", "fp32", {1, 128}}});
    b.op("reshape", {{"x", "en"}, {"shape", b.ints({1, -1})}}, {{"f0_curve", "fp32", {1, kOpen}}})
        .op("mul", {{"x", "f0_curve"}, {"y", b.floatScalar(2.0f)}}, {{"n_curve", "fp32", {1, kOpen}}})
        .op("reshape", {{"x", "en"}, {"shape", b.ints({1, 1, -1})}}, {{"source_har", "fp32", {1, 1, kOpen}}})
        .output("source_har")
        .output("n_curve")
        .output("f0_curve");
    b.write(bundle);
}

// When n_pred is twice f0_pred, as the f0n stage produces, f0 − n/2 is zero and "voiced" is just
// the flattened asr. Adding ref[0, 0] and tiling each value over 512 channels and twice along a
// new last axis, then flattening, writes every frame value twice in a row. For example, a row [a,
// b] becomes [a, a, b, b] in every channel.
void writeDecoderPre(const fs::path& bundle) {
    ModelBundleBuilder b;
    declare(b, {{"asr", "fp32", {1, kOpen, kOpen}}, {"f0_pred", "fp32", {1, kOpen}}, {"n_pred", "fp32", {1, kOpen}},
                {"ref", "fp32", {1, 128}}});
    b.op("reshape", {{"x", "asr"}, {"shape", b.ints({1, -1})}}, {{"asr_row", "fp32", {1, kOpen}}})
        .op("mul", {{"x", "n_pred"}, {"y", b.floatScalar(0.5f)}}, {{"half_n", "fp32", {1, kOpen}}})
        .op("sub", {{"x", "f0_pred"}, {"y", "half_n"}}, {{"zero", "fp32", {1, kOpen}}})
        .op("add", {{"x", "asr_row"}, {"y", "zero"}}, {{"voiced", "fp32", {1, kOpen}}})
        .op("slice_by_index", {{"x", "ref"}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 1})}}, {{"ref0", "fp32", {1, 1}}})
        .op("add", {{"x", "voiced"}, {"y", "ref0"}}, {{"frame", "fp32", {1, kOpen}}})
        .op("reshape", {{"x", "frame"}, {"shape", b.ints({1, 1, -1, 1})}}, {{"column", "fp32", {1, 1, kOpen, 1}}})
        .op("tile", {{"x", "column"}, {"reps", b.ints({1, 512, 1, 2})}}, {{"wide", "fp32", {1, 512, kOpen, 2}}})
        .op("reshape", {{"x", "wide"}, {"shape", b.ints({1, 512, -1})}}, {{"x_pre", "fp32", {1, 512, kOpen}}})
        .output("x_pre");
    b.write(bundle);
}

// Keeps channel 0 of x_pre and holds each of its values for `repeat` consecutive samples.
void writeDecoderUpsample(const fs::path& bundle, int repeat) {
    ModelBundleBuilder b;
    declare(b, {{"x_pre", "fp32", {1, 512, kOpen}}, {"ref", "fp32", {1, 128}}, {"har_source", "fp32", {1, 1, kOpen}}});
    b.op("slice_by_size", {{"x", "x_pre"}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 1, -1})}},
         {{"first", "fp32", {1, 1, kOpen}}})
        .op("reshape", {{"x", "first"}, {"shape", b.ints({1, -1, 1})}}, {{"column", "fp32", {1, kOpen, 1}}})
        .op("tile", {{"x", "column"}, {"reps", b.ints({1, 1, repeat})}}, {{"held", "fp32", {1, kOpen, repeat}}})
        .op("reshape", {{"x", "held"}, {"shape", b.ints({1, -1})}}, {{"audio", "fp32", {1, kOpen}}})
        .output("audio");
    b.write(bundle);
}

// A JSON lexicon with a lower-case word map and a case-sensitive map, each from a word to its list
// of phoneme strings.
const std::string kLexicon =
    R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "O"], "world": ["w", "ˈ", "ɜ", "ː", "l", "d"]},)"
    R"( "caseSensitive": {"A": ["ˈ", "A"], "I": ["ˈ", "I"]}})";

}  // namespace

// The default bert and sampler fix 57 tokens, and the bucket copies fix 64, 128 or 256. Omitted
// names are removed after everything is written, so any bundle can be dropped. A name that matches
// nothing is ignored, because remove_all on a missing path removes nothing and raises no error.
void writeStyleTTS2Models(const fs::path& folder, const StyleTTS2SetOptions& options) {
    fs::create_directories(folder);
    writeTextEncoder(folder / "text_encoder_fp16.mlmodelc");
    writeBert(folder / "bert_fp16.mlmodelc", 57);
    writeRefEncoder(folder / "ref_encoder_fp16.mlmodelc");
    writeSampler(folder / "fused_diffusion_sampler_fp16.mlmodelc", 57);
    writeDurationPredictor(folder / "duration_predictor_fp16.mlmodelc", options.durationPredictorExtraOutput);
    writeF0nHarSource(folder / "fused_f0n_har_source.mlmodelc");
    writeDecoderPre(folder / "decoder_pre_fp16.mlmodelc");
    writeDecoderUpsample(folder / "decoder_upsample_fp16.mlmodelc", options.samplesPerValue);
    for (int64_t bucket : {64, 128, 256}) {
        writeBert(folder / ("bert_fp16_t" + std::to_string(bucket) + ".mlmodelc"), bucket);
        writeSampler(folder / ("fused_diffusion_sampler_fp16_t" + std::to_string(bucket) + ".mlmodelc"), bucket);
    }
    for (const auto& name : options.omitBundles) fs::remove_all(folder / name);
}

// The sampler's features are the mel mean, so the predicted style is the mean plus the id term,
// and ref0 blends it back with the mean by `alpha`.
std::vector<float> styletts2ExpectedAudio(const std::vector<int32_t>& ids, float melMean, float alpha, int samplesPerValue) {
    // The sampler adds the sum of the padded ids over 65,536 to the reference style.
    int64_t idSum = 0;
    for (int32_t id : ids) idSum += id;
    const float predicted = melMean + static_cast<float>(idSum) * (1.0f / 65536.0f);
    const float ref0 = predicted * alpha + (1.0f - alpha) * melMean;
    std::vector<float> frames;
    // Each id contributes max(id mod 4, 1) frames of its own value. A negative or multiple-of-4 id
    // still gets one frame.
    for (int32_t id : ids) frames.insert(frames.end(), static_cast<size_t>(std::max(id % 4, 1)), static_cast<float>(id));
    std::vector<float> audio;
    for (size_t f = 0; f < frames.size(); ++f) {
        // Frame f takes the value of frame f − 1, and frame 0 takes its own, giving 2 ×
        // samplesPerValue samples per frame. For example, ids {5, 2} give frames [5, 2, 2], so
        // there are 600 samples of 5 + ref0, then 300 of 2 + ref0.
        audio.insert(audio.end(), 2 * static_cast<size_t>(samplesPerValue), frames[f == 0 ? 0 : f - 1] + ref0);
    }
    // Drops the last 50 samples, or all of them when there are 50 or fewer. In the example above,
    // 900 samples become 850.
    audio.resize(audio.size() > 50 ? audio.size() - 50 : 0);
    return audio;
}

// Places the whole model set under iteration_3/compiled below the repository root.
void writeStyleTTS2Repository(const fs::path& root, const StyleTTS2SetOptions& options) {
    writeStyleTTS2Models(root / "iteration_3" / "compiled", options);
}

// Writes the English G2P set and the lexicon cache file into the same root.
void writeStyleTTS2KokoroAssets(const fs::path& root) {
    writeEnglishG2PSet(root);
    writeFile(root / "us_lexicon_cache.json", kLexicon);
}

}  // namespace sonalith::testsupport
