/*
 * Builds a tiny LS-EEND model bundle whose outputs can be worked out by hand, and a test tone
 * aimed at one speaker slot's mel bands. writeLSEENDBundle uses ModelBundleBuilder to declare the
 * features, the mask and the state inputs. It chains ops that pick subsampled mel frames, take the
 * loudest band per slot and turn it into sigmoid probabilities. It optionally adds a gather that
 * fails, and emits every state plus one. stateTensors is called twice, once for the inputs and
 * once for the outputs, so both lists keep the same names and shapes. lseendVoice draws its tone
 * frequency from the band edges of a 32-band AudioMelSpectrogram.
 */
#include "Support/LSEENDModelSet.hpp"

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace sonalith::testsupport {
namespace {

using Shape = std::vector<int64_t>;

// Pairs a recurrent state's input name with the name of its updated output, which shares its shape
// except in the misshapen case.
struct StateTensor {
    const char* input;
    const char* output;
    Shape shape;
};

// head is kLSEENDUnits / kLSEENDHeads = 8 / 2 = 4, so the key-value states are 4 × 4 per head;
// cnn_window holds 2 × convDelay frames (4 by default).
std::vector<StateTensor> stateTensors(const LSEENDBundleOptions& o) {
    const int64_t head = kLSEENDUnits / kLSEENDHeads;
    return {{"enc_kv", "enc_kv_new", {1, 1, kLSEENDHeads, head, head}},
            {"enc_scale", "enc_scale_new", {1, 1}},
            {"enc_conv_cache", "enc_conv_cache_new", {1, 1, 3, kLSEENDUnits}},
            {"cnn_window", "cnn_window_new", {1, kLSEENDUnits, 2 * o.convDelay}},
            {"dec_kv", "dec_kv_new", {1, kLSEENDMaxNspks, kLSEENDHeads, head, head}},
            {"dec_scale", "dec_scale_new", {1, 1}}};
}

// Narrows shape and index values for b.ints, which takes int32 lists.
int32_t i32(int64_t value) { return static_cast<int32_t>(value); }

}  // namespace

// Option fields are printed with std::to_string, so a float such as 0.1 appears as "0.100000";
// speaker, unit, head and layer counts are fixed text matching the k constants.
std::string lseendConfigText(const LSEENDBundleOptions& o) {
    return "{\"chunk_size\": " + std::to_string(o.chunkSize) +
           ", \"frame_duration_seconds\": " + std::to_string(o.frameDurationSeconds) +
           ", \"max_speakers\": 4, \"sample_rate\": 16000, \"max_nspks\": 3, \"hop_length\": 160, \"win_length\": 400"
           ", \"n_mels\": " + std::to_string(o.nMels) + ", \"context_size\": " + std::to_string(o.contextSize) +
           ", \"subsampling\": " + std::to_string(o.subsampling) + ", \"conv_delay\": " + std::to_string(o.convDelay) +
           ", \"n_units\": 8, \"n_heads\": 2, \"enc_n_layers\": 1, \"dec_n_layers\": 1, \"conv_kernel_size\": 3}";
}

std::filesystem::path writeLSEENDBundle(const std::filesystem::path& bundlePath, const LSEENDBundleOptions& o) {
    // Defaults give (10 − 1) × 10 + 2 × 7 + 1 = 105 mel frames, enough for every subsampled centre
    // plus context on both sides.
    const int64_t melFrames = (o.chunkSize - 1) * o.subsampling + 2 * o.contextSize + 1;
    // With 32 mels and 4 slots each slot owns 8 consecutive bands; the reshape below needs nMels
    // to divide evenly.
    const int64_t bandsPerSlot = o.nMels / kLSEENDSpeakers;
    ModelBundleBuilder b;
    b.input("features", "fp32", {1, melFrames, o.nMels}).input("valid_mask", "fp32", {o.chunkSize});
    for (const auto& tensor : stateTensors(o)) b.input(tensor.input, "fp32", tensor.shape);
    // The slice end is exclusive: with the defaults it runs from frame 7 up to frame 98 with
    // stride 10, giving frames 7, 17, …, 97, which is exactly chunkSize = 10 centres.
    const int64_t last = o.contextSize + (o.chunkSize - 1) * o.subsampling + 1;
    b.op("slice_by_index",
         {{"x", "features"}, {"begin", b.ints({0, i32(o.contextSize), 0})}, {"end", b.ints({1, i32(last), i32(o.nMels)})},
          {"stride", b.ints({1, i32(o.subsampling), 1})}},
         {{"centres", "fp32", {1, o.chunkSize, o.nMels}}})
        .op("reshape", {{"x", "centres"}, {"shape", b.ints({1, i32(o.chunkSize), i32(kLSEENDSpeakers), i32(bandsPerSlot)})}},
            {{"grouped", "fp32", {1, o.chunkSize, kLSEENDSpeakers, bandsPerSlot}}})
        .op("reduce_max", {{"x", "grouped"}, {"axes", b.ints({3})}, {"keep_dims", b.boolScalar(false)}},
            {{"levels", "fp32", {1, o.chunkSize, kLSEENDSpeakers}}})
        .op("sub", {{"x", "levels"}, {"y", b.floatScalar(2.0f)}}, {{"raised", "fp32", {1, o.chunkSize, kLSEENDSpeakers}}})
        .op("mul", {{"x", "raised"}, {"y", b.floatScalar(2.0f)}}, {{"scaled", "fp32", {1, o.chunkSize, kLSEENDSpeakers}}})
        .op("mul", {{"x", "enc_scale"}, {"y", b.floatScalar(-0.001f)}}, {{"state_term", "fp32", {1, 1}}})
        .op("add", {{"x", "scaled"}, {"y", "state_term"}}, {{"logits", "fp32", {1, o.chunkSize, kLSEENDSpeakers}}})
        .op("sigmoid", {{"x", "logits"}}, {{"probs_raw", "fp32", {1, o.chunkSize, kLSEENDSpeakers}}});
    // By default the guard is a zero scalar, so "probs" equals "probs_raw".
    std::string guard = b.floatScalar(0.0f);
    // enc_scale is cast to an int32 index into a zero table, so once the fed-back scale reaches
    // the table length the gather reads out of range and the prediction fails.
    if (o.failWhenScaleReaches > 0) {
        // Reading past a table of `failWhenScaleReaches` entries fails the prediction.
        b.constFloats("guard_table", "fp32", {o.failWhenScaleReaches}, std::vector<float>(static_cast<size_t>(o.failWhenScaleReaches), 0.0f))
            .op("reshape", {{"x", "enc_scale"}, {"shape", b.ints({1})}}, {{"scale_flat", "fp32", {1}}})
            .op("cast", {{"x", "scale_flat"}, {"dtype", b.string("int32")}}, {{"scale_index", "int32", {1}}})
            .op("gather", {{"x", "guard_table"}, {"indices", "scale_index"}, {"axis", b.intScalar(0)}}, {{"guard", "fp32", {1}}});
        guard = "guard";
    }
    b.op("add", {{"x", "probs_raw"}, {"y", guard}}, {{"probs", "fp32", {1, o.chunkSize, kLSEENDSpeakers}}}).output("probs");
    for (const auto& tensor : stateTensors(o)) {
        Shape shape = tensor.shape;
        // Only "dec_scale_new" is misshapen: its input is concatenated with itself along axis 0,
        // giving [2, 1] instead of the declared [1, 1] state.
        const bool misshapen = o.misshapenLastState && std::string(tensor.output) == "dec_scale_new";
        if (misshapen) {
            b.op("concat", {{"values", std::string("(") + tensor.input + ", " + tensor.input + ")"}, {"axis", b.intScalar(0)},
                            {"interleave", b.boolScalar(false)}},
                 {{"doubled", "fp32", {2, 1}}});
            b.op("add", {{"x", "doubled"}, {"y", b.floatScalar(1.0f)}}, {{tensor.output, "fp32", {2, 1}}});
        } else {
            b.op("add", {{"x", tensor.input}, {"y", b.floatScalar(1.0f)}}, {{tensor.output, "fp32", shape}});
        }
        b.output(tensor.output);
    }
    // An empty config writes the consistent text, "-" writes no metadata at all, and anything else
    // is written verbatim.
    if (o.config != "-") b.userMetadata("config", o.config.empty() ? lseendConfigText(o) : o.config);
    // The builder writes only the bundle itself, so missing parent folders are made first.
    std::filesystem::create_directories(bundlePath.parent_path());
    return b.write(bundlePath);
}

// The tone is silent outside [begin, end) seconds; indices are truncated from seconds × 16000.
std::vector<float> lseendVoice(double seconds, int slot, double begin, double end) {
    constexpr double kRateHz = 16000.0;
    // The edges are computed once and reused by every call; they come from a 32-band configuration
    // regardless of any bundle options.
    static const std::vector<float> edges = AudioMelSpectrogram(AudioMelSpectrogramConfig{.nMels = 32}).melBandEdgesHz();
    // Picks the edge at offset 4 + 1 within the slot's run of 8 bands, so slot 2 reads edges[21].
    const double hz = edges[static_cast<std::size_t>(slot * 8 + 4 + 1)];
    std::vector<float> audio(static_cast<std::size_t>(seconds * kRateHz), 0.0f);
    const auto first = static_cast<std::size_t>(begin * kRateHz);
    const auto last = static_cast<std::size_t>(end * kRateHz);
    constexpr double fade = 800;  // soft edges: an abrupt start sounds in every band
    for (std::size_t i = first; i < last; ++i) {
        // Distance in samples to the nearer end of the tone, so both the start and the stop get
        // the same ramp.
        const double edge = static_cast<double>(std::min(i - first, last - 1 - i));
        // A raised-cosine ramp over 800 samples (50 ms at 16 kHz) that reaches 1 once the sample
        // is at least 800 samples from either end.
        const double envelope = edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / fade);
        audio[i] = static_cast<float>(0.3 * envelope * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRateHz));
    }
    return audio;
}

}  // namespace sonalith::testsupport
