#include "Support/StyleTTS2ModelSet.hpp"

#include "Support/G2PModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <functional>
#include <utility>
#include <vector>

namespace sonalith::testsupport {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kOpen = -1;

struct Input {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
};

// A bundle with the given inputs whose output "out" is its first input as fp32.
void writePassThrough(const fs::path& bundle, const std::vector<Input>& inputs) {
    ModelBundleBuilder b;
    for (const Input& input : inputs) {
        b.input(input.name, input.dtype, input.shape);
        std::vector<std::pair<int64_t, int64_t>> ranges;
        for (int64_t dim : input.shape) ranges.push_back(dim == kOpen ? std::pair<int64_t, int64_t>{1, 4096} : std::pair{dim, dim});
        if (std::find(input.shape.begin(), input.shape.end(), kOpen) != input.shape.end()) b.inputRange(input.name, ranges);
    }
    b.op("cast", {{"x", inputs.front().name}, {"dtype", b.string("fp32")}}, {{"out", "fp32", inputs.front().shape}}).output("out");
    b.write(bundle);
}

void writeBert(const fs::path& bundle, int64_t tokens) {
    writePassThrough(bundle, {{"tokens", "int32", {1, tokens}}, {"attention_mask", "int32", {1, tokens}}});
}

void writeSampler(const fs::path& bundle, int64_t tokens) {
    writePassThrough(bundle, {{"features", "fp32", {1, 256}},
                              {"noise_init", "fp32", {1, 1, 256}},
                              {"noises_aux", "fp32", {4, 1, 1, 256}},
                              {"embedding", "fp32", {1, tokens, kOpen}}});
}

const std::string kLexicon =
    R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "O"], "world": ["w", "ˈ", "ɜ", "ː", "l", "d"]},)"
    R"( "caseSensitive": {"A": ["ˈ", "A"], "I": ["ˈ", "I"]}})";

}  // namespace

void writeStyleTTS2Models(const fs::path& folder, const StyleTTS2SetOptions& options) {
    fs::create_directories(folder);
    writePassThrough(folder / "text_encoder_fp16.mlmodelc", {{"tokens", "int32", {1, kOpen}},
                                                             {"input_lengths", "int32", {1}},
                                                             {"text_mask", "fp32", {1, kOpen}}});
    writeBert(folder / "bert_fp16.mlmodelc", 57);
    writePassThrough(folder / "ref_encoder_fp16.mlmodelc", {{"mel", "fp32", {1, 1, 80, kOpen}}});
    writeSampler(folder / "fused_diffusion_sampler_fp16.mlmodelc", 57);
    writePassThrough(folder / "duration_predictor_fp16.mlmodelc", {{"d_en", "fp32", {1, kOpen, kOpen}},
                                                                   {"s", "fp32", {1, 128}},
                                                                   {"text_mask", "fp32", {1, kOpen}}});
    writePassThrough(folder / "fused_f0n_har_source.mlmodelc", {{"en", "fp32", {1, kOpen, kOpen}}, {"s", "fp32", {1, 128}}});
    writePassThrough(folder / "decoder_pre_fp16.mlmodelc", {{"asr", "fp32", {1, kOpen, kOpen}},
                                                            {"f0_pred", "fp32", {1, kOpen}},
                                                            {"n_pred", "fp32", {1, kOpen}},
                                                            {"ref", "fp32", {1, 128}}});
    writePassThrough(folder / "decoder_upsample_fp16.mlmodelc", {{"x_pre", "fp32", {1, 512, kOpen}},
                                                                 {"ref", "fp32", {1, 128}},
                                                                 {"har_source", "fp32", {1, 1, kOpen}}});
    for (int64_t bucket : {64, 128, 256}) {
        writeBert(folder / ("bert_fp16_t" + std::to_string(bucket) + ".mlmodelc"), bucket);
        writeSampler(folder / ("fused_diffusion_sampler_fp16_t" + std::to_string(bucket) + ".mlmodelc"), bucket);
    }
    for (const auto& name : options.omitBundles) fs::remove_all(folder / name);
}

void writeStyleTTS2Repository(const fs::path& root, const StyleTTS2SetOptions& options) {
    writeStyleTTS2Models(root / "iteration_3" / "compiled", options);
}

void writeStyleTTS2KokoroAssets(const fs::path& root) {
    writeEnglishG2PSet(root);
    writeFile(root / "us_lexicon_cache.json", kLexicon);
}

}  // namespace sonalith::testsupport
