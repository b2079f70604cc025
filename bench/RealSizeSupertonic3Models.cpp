/*
 * Builds the Supertonic-3 benchmark folder from random-weight bundles: a text encoder, a duration
 * predictor, a vocoder, four vector estimator bundles and two JSON files. Each writer fills a
 * ModelBundleBuilder, with RandomWeightWriter adding the weighted layers, and then writes the
 * bundle. All weighted writers draw from one generator and add their weight counts to a total
 * passed by reference, so for a given seed the order of the calls in writeRealSizeSupertonic3Set
 * decides every bundle's weights.
 */
#include "RealSizeSupertonic3Models.hpp"

#include "RandomWeightWriter.hpp"

#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/Supertonic3ModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace sonalith::benchsupport {
namespace {

namespace fs = std::filesystem;
using testsupport::ModelBundleBuilder;
using Shape = std::vector<int64_t>;

// A dimension of -1 leaves that axis open, so the any-length estimator and the vocoder accept any
// frame count; the vocoder limits it to 1..4096 through inputRange.
constexpr int64_t kOpen = -1;
constexpr int64_t kText = 128;
constexpr int64_t kChannels = 144;
constexpr int64_t kHidden = 512;
// Rows of the text embedding; ids are clipped into 0..kIndexer-1, and unicode_indexer.json lists
// exactly this many entries.
constexpr int64_t kIndexer = 0x3100;

void writeTextEncoder(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    b.input("text_ids", "int32", {1, kText}).input("text_mask", "fp32", {1, 1, kText}).input("style_ttl", "fp32", {1, 50, 256});
    RandomWeightWriter w(b, random, weights);
    // Ids are cast to fp32, clipped to the table's rows and cast back, so an id at or past
    // kIndexer gathers the last row instead of indexing outside the embedding.
    const std::string ids = w.op("clip", {{"x", w.op("cast", {{"x", "text_ids"}, {"dtype", b.string("fp32")}}, {1, kText})},
                                         {"alpha", b.floatScalar(0.0f)}, {"beta", b.floatScalar(kIndexer - 1)}},
                                 {1, kText});
    b.op("cast", {{"x", ids}, {"dtype", b.string("int32")}}, {{"ids", "int32", {1, kText}}});
    const std::string embedded = w.op("gather", {{"x", w.weight({kIndexer, 256}, 1)}, {"indices", "ids"}, {"axis", b.intScalar(0)}},
                                      {1, kText, 256});
    std::string x = w.op("transpose", {{"x", embedded}, {"perm", b.ints({0, 2, 1})}}, {1, 256, kText});
    for (int i = 0; i < 2; ++i) x = w.residual(x, 256, 5, kText);
    // text_mask has shape [1, 1, kText] and is broadcast over the 256 channels, which zeroes the
    // features at padded positions.
    const std::string masked = w.op("mul", {{"x", x}, {"y", "text_mask"}}, {1, 256, kText});
    b.op("identity", {{"x", masked}}, {{"text_emb", "fp32", {1, 256, kText}}}).output("text_emb");
    b.write(folder / "TextEncoder.mlmodelc");
}

void writeDurationPredictor(const fs::path& folder) {
    ModelBundleBuilder b;
    b.input("text_ids", "int32", {1, kText}).input("text_mask", "fp32", {1, 1, kText}).input("style_dp", "fp32", {1, 8, 16});
    // Has no weights: the duration is style_dp[0, 0, 0], sliced to [1, 1, 1] and reshaped to [1],
    // so this writer needs neither the generator nor the count.
    b.op("slice_by_index", {{"x", "style_dp"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1, 1})}},
         {{"d", "fp32", {1, 1, 1}}})
        .op("reshape", {{"x", "d"}, {"shape", b.ints({1})}}, {{"duration", "fp32", {1}}})
        .output("duration");
    b.write(folder / "DurationPredictor.mlmodelc");
}

void writeVectorEstimator(const fs::path& bundle, std::optional<int64_t> bucket, std::mt19937& random, int64_t& weights) {
    // Without a bucket the frame axis is open; with a bucket it is fixed at 128 or 256.
    const int64_t p = bucket.value_or(kOpen);
    ModelBundleBuilder b;
    testsupport::addSupertonic3EstimatorInputs(b, bucket);
    RandomWeightWriter w(b, random, weights);
    std::string x = w.conv("noisy_latent", kChannels, kHidden, 1, p);
    // The fraction current_step / total_step has shape [1] and is broadcast-added to every channel
    // and frame, e.g. step 2 of 5 adds 0.4.
    const std::string step = w.op("real_div", {{"x", "current_step"}, {"y", "total_step"}}, {1});
    x = w.op("add", {{"x", x}, {"y", step}}, {1, kHidden, p});
    for (int block = 0; block < 8; ++block) {
        x = w.residual(x, kHidden, 5, p);
        x = w.attend(x, kHidden, p, "text_emb", 256, kText);
        const std::string wide = w.op("gelu", {{"x", w.conv(x, kHidden, 4 * kHidden, 1, p)}}, {1, 4 * kHidden, p});
        x = w.op("add", {{"x", x}, {"y", w.conv(wide, 4 * kHidden, kHidden, 1, p)}}, {1, kHidden, p});
    }
    // The predicted change is masked by latent_mask and added to noisy_latent, so masked frames
    // pass through unchanged.
    const std::string velocity = w.conv(x, kHidden, kChannels, 1, p);
    const std::string masked = w.op("mul", {{"x", velocity}, {"y", "latent_mask"}}, {1, kChannels, p});
    b.op("add", {{"x", "noisy_latent"}, {"y", masked}}, {{"denoised_latent", "fp32", {1, kChannels, p}}})
        .output("denoised_latent");
    b.write(bundle);
}

void writeVocoder(const fs::path& folder, std::mt19937& random, int64_t& weights) {
    ModelBundleBuilder b;
    b.input("latent", "fp32", {1, kChannels, kOpen});
    b.inputRange("latent", {{1, 1}, {kChannels, kChannels}, {1, 4096}});
    RandomWeightWriter w(b, random, weights);
    std::string x = w.conv("latent", kChannels, kHidden, 7, kOpen);
    for (int i = 0; i < 4; ++i) x = w.residual(x, kHidden, 7, kOpen);
    // Stage i goes from widths[i] to widths[i + 1] channels, 512 down to 32, and the strides
    // multiply to 8 * 8 * 8 * 6 = 3,072 samples per latent frame.
    const int64_t widths[] = {kHidden, 256, 128, 64, 32};
    const int32_t strides[] = {8, 8, 8, 6};
    for (int i = 0; i < 4; ++i) {
        x = w.convTranspose(x, widths[i], widths[i + 1], strides[i]);
        x = w.residual(x, widths[i + 1], 3, kOpen);
    }
    const std::string mono = w.conv(x, 32, 1, 7, kOpen);
    const std::string bounded = w.op("tanh", {{"x", mono}}, {1, 1, kOpen});
    b.op("reshape", {{"x", bounded}, {"shape", b.ints({1, -1})}}, {{"wav", "fp32", {1, kOpen}}}).output("wav");
    b.write(folder / "Vocoder.mlmodelc");
}

// The 512 bucket must be present for the variant to count as complete; no benchmark runs it.
void writePlaceholder(const fs::path& bundle) {
    ModelBundleBuilder b;
    b.input("x", "fp32", {1, 4}).op("identity", {{"x", "x"}}, {{"y", "fp32", {1, 4}}}).output("y");
    b.write(bundle);
}

}  // namespace

int64_t writeRealSizeSupertonic3Set(const fs::path& base, std::mt19937& random) {
    const fs::path folder = base / "supertonic-3";
    fs::create_directories(folder / "VectorEstimatorVariants");
    int64_t weights = 0;
    writeTextEncoder(folder, random, weights);
    writeDurationPredictor(folder);
    writeVocoder(folder, random, weights);
    const fs::path variants = folder / "VectorEstimatorVariants";
    // Only the any-length estimator's weights go into the total; the 128 and 256 buckets have the
    // same layer sizes, so their counts go to a throwaway.
    int64_t estimatorWeights = 0;
    writeVectorEstimator(variants / "VectorEstimator_int4.mlmodelc", std::nullopt, random, estimatorWeights);
    weights += estimatorWeights;
    for (int64_t bucket : {128, 256}) {
        int64_t ignored = 0;
        writeVectorEstimator(variants / ("VectorEstimator_L" + std::to_string(bucket) + "_int4.mlmodelc"), bucket, random,
                             ignored);
    }
    writePlaceholder(variants / "VectorEstimator_L512_int4.mlmodelc");
    // latent_dim 24 times chunk_compress_factor 6 matches the 144 latent channels, and
    // base_chunk_size 512 times 6 matches the vocoder's 3,072 samples per frame.
    testsupport::writeFile(folder / "tts.json",
                           R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})");
    // Builds a JSON array whose entry c is c, so each code point below kIndexer maps to the
    // embedding row with the same number; the first entry has no comma before it.
    std::string indexer = "[";
    for (int64_t c = 0; c < kIndexer; ++c) indexer += (c ? "," : "") + std::to_string(c);
    testsupport::writeFile(folder / "unicode_indexer.json", indexer + "]");
    return weights;
}

}  // namespace sonalith::benchsupport
