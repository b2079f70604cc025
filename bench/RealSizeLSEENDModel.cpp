/*
 * Builds one benchmark bundle with ModelBundleBuilder. It takes fp32 features and six recurrent
 * state inputs and casts the features to fp16. ConformerWriter projects them to 256 wide and runs
 * four conformer blocks. A sigmoid over the centre frame's projection gives one probability per
 * speaker. Each state input is mapped to a same-shaped output by a fixed decay and step, so every
 * call reads and writes each state once.
 */
#include "RealSizeLSEENDModel.hpp"

#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <random>
#include <string>
#include <vector>

namespace sonalith::benchsupport {
namespace {

using testsupport::ConformerShape;
using testsupport::ConformerWriter;
using testsupport::ModelBundleBuilder;

// kFrames = 2 * 7 + 1 = 15: a centre frame with seven frames of context on each side. The slice
// below picks index kContext, the centre.
constexpr int64_t kMels = 23, kContext = 7, kFrames = 2 * kContext + 1, kUnits = 256, kHeads = 4;
// kHead = 256 / 4 = 64 is the per-head width that appears twice in the key-value state shapes.
constexpr int64_t kHead = kUnits / kHeads, kEncLayers = 4, kDecLayers = 2, kSpeakers = 8, kKernel = 3, kDelay = 2;

// The JSON repeats the constants above as literals (n_mels 23, context_size 7, n_units 256, and so
// on). Change it together with them, or the metadata and the graph will disagree.
std::string config() {
    return "{\"chunk_size\": 1, \"frame_duration_seconds\": 0.1, \"max_speakers\": 8, \"sample_rate\": 16000, "
           "\"max_nspks\": 8, \"hop_length\": 160, \"win_length\": 400, \"n_mels\": 23, \"context_size\": 7, "
           "\"subsampling\": 10, \"conv_delay\": 2, \"n_units\": 256, \"n_heads\": 4, \"enc_n_layers\": 4, "
           "\"dec_n_layers\": 2, \"conv_kernel_size\": 3}";
}

}  // namespace

std::filesystem::path writeRealSizeLSEENDModel(const std::filesystem::path& bundlePath) {
    // The fixed seed makes the random weights identical on every run.
    std::mt19937 random(21);
    ModelBundleBuilder b;
    ConformerWriter writer(b, ConformerShape{.frames = kFrames, .width = kUnits, .heads = kHeads, .ffWidth = 1024,
                                             .kernelTaps = 9},
                           random);
    // This one list drives both the state inputs and the matching state outputs. For example,
    // enc_kv is [4, 1, 4, 64, 64] and dec_kv is [2, 8, 4, 64, 64].
    const std::vector<std::pair<std::string, std::vector<int64_t>>> states = {
        {"enc_kv", {kEncLayers, 1, kHeads, kHead, kHead}}, {"enc_scale", {kEncLayers, 1}},
        {"enc_conv_cache", {kEncLayers, 1, kKernel, kUnits}}, {"cnn_window", {1, kUnits, 2 * kDelay}},
        {"dec_kv", {kDecLayers, kSpeakers, kHeads, kHead, kHead}}, {"dec_scale", {kDecLayers, 1}}};
    b.input("features", "fp32", {1, kFrames, kMels}).input("valid_mask", "fp32", {1});
    for (const auto& [name, shape] : states) b.input(name, "fp32", shape);
    b.op("cast", {{"x", "features"}, {"dtype", b.string("fp16")}}, {{"features16", "fp16", {1, kFrames, kMels}}});
    const std::string projected = writer.linear("features16", "in_", kMels, kUnits);
    const std::string encoded = writer.blocks(projected, static_cast<int>(kEncLayers));
    // The slice runs from begin {0, 7, 0} to end {1, 8, 256}. It keeps frame 7 of the 15, giving
    // [1, 1, 256].
    b.op("slice_by_index", {{"x", encoded}, {"begin", b.ints({0, kContext, 0})}, {"end", b.ints({1, kContext + 1, kUnits})}},
         {{"centre", "fp16", {1, 1, kUnits}}});
    // A 256 -> 8 projection of the centre frame gives one logit per speaker.
    const std::string logits = writer.linear("centre", "head_", kUnits, kSpeakers, true, 1);
    b.op("sigmoid", {{"x", logits}}, {{"probs16", "fp16", {1, 1, kSpeakers}}})
        .op("cast", {{"x", "probs16"}, {"dtype", b.string("fp32")}}, {{"probs", "fp32", {1, 1, kSpeakers}}})
        .output("probs");
    // Each state decays and takes a step, as a retention update touches every value once.
    for (const auto& [name, shape] : states) {
        // Each state becomes state × 0.9 + 0.01. The shape is kept, so "<name>_new" can be fed
        // back as "<name>" on the next call.
        b.op("mul", {{"x", name}, {"y", b.floatScalar(0.9f)}}, {{name + "_decayed", "fp32", shape}})
            .op("add", {{"x", name + "_decayed"}, {"y", b.floatScalar(0.01f)}}, {{name + "_new", "fp32", shape}})
            .output(name + "_new");
    }
    b.userMetadata("config", config());
    // The parent folder must exist before write. The function returns what b.write returns for the
    // path.
    std::filesystem::create_directories(bundlePath.parent_path());
    return b.write(bundlePath);
}

}  // namespace sonalith::benchsupport
