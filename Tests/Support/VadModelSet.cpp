/*
 * Builds a voice-activity model bundle through ModelBundleBuilder whose outputs are simple
 * functions of its inputs, so tests can predict every result, and builds audio clips to feed it.
 * writeVadBundle declares the three inputs, then adds one graph branch and one output for each
 * non-empty name in VadBundleOptions, creates the folder and writes the bundle. vadClip fills each
 * chunk with one value, so that value comes back as the chunk's probability.
 */
#include "Support/VadModelSet.hpp"

#include "Support/ModelBundleBuilder.hpp"

namespace sonalith::testsupport {
namespace {

constexpr int64_t kContext = 64;
// 64 context samples plus 4,096 chunk samples give the 4,160-sample audio input.
constexpr int64_t kInput = kContext + kVadChunkSamples;
constexpr int64_t kState = 128;

// Takes row 0 and columns begin up to end (end excluded) of audio_input; for example begin 64 and
// end 65 give a [1, 1] tensor holding audio_input[64].
void addSlice(ModelBundleBuilder& builder, const std::string& name, int32_t begin, int32_t end) {
    builder.op("slice_by_index", {{"x", "audio_input"}, {"begin", builder.ints({0, begin})}, {"end", builder.ints({1, end})}},
               {{name, "fp32", {1, end - begin}}});
}

}  // namespace

std::filesystem::path writeVadBundle(const std::filesystem::path& folder, const VadBundleOptions& options) {
    ModelBundleBuilder builder;
    builder.input("audio_input", "fp32", {1, kInput})
        .input("hidden_state", "fp32", {1, kState})
        .input("cell_state", "fp32", {1, kState});
    if (!options.probabilityOutput.empty()) {
        addSlice(builder, options.probabilityOutput, kContext, kContext + 1);
        builder.output(options.probabilityOutput);
    }
    if (!options.hiddenStateOutput.empty()) {
        // Adds 1 to every element, so each call raises the state by one.
        builder.op("add", {{"x", "hidden_state"}, {"y", builder.floatScalar(1.0f)}},
                   {{options.hiddenStateOutput, "fp32", {1, kState}}});
        builder.output(options.hiddenStateOutput);
    }
    if (!options.cellStateOutput.empty()) {
        // Columns 0 to 63 are the context the caller passed in; columns 4096 to 4159 are the
        // chunk's last 64 samples. Together they make 128 values, the state size.
        addSlice(builder, "given_context", 0, kContext);
        addSlice(builder, "chunk_tail", kInput - kContext, kInput);
        builder.op("concat", {{"values", "(given_context, chunk_tail)"}, {"axis", builder.intScalar(1)},
                              {"interleave", builder.boolScalar(false)}},
                   {{options.cellStateOutput, "fp32", {1, kState}}});
        builder.output(options.cellStateOutput);
    }
    // The folder is created first so that writing into a folder that does not yet exist succeeds.
    std::filesystem::create_directories(folder);
    return builder.write(folder / kVadBundleName);
}

// For {0.2, 0.9} this gives 8,192 samples: 4,096 of 0.2, then 4,096 of 0.9. An empty list gives an
// empty clip.
std::vector<float> vadClip(const std::vector<float>& chunkProbabilities) {
    std::vector<float> samples;
    samples.reserve(chunkProbabilities.size() * kVadChunkSamples);
    for (float probability : chunkProbabilities) samples.insert(samples.end(), kVadChunkSamples, probability);
    return samples;
}

}  // namespace sonalith::testsupport
