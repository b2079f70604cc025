/*
 * Writes a tiny repository of four compiled stages (text encoder, duration predictor, vector
 * estimator and vocoder), together with a config JSON, a code-point indexer and ten voice style
 * files, and gives host-side formulas for a chunk's duration, constant sample value and sample
 * count. The estimator's channel weights all come from channelWeightExponent, and the vocoder
 * divides each channel by the same weight. Every estimator storage therefore decodes to the same
 * audio only if its stored weights read back exactly. The expected-value functions recompute the
 * graphs' arithmetic from the processed text's Unicode scalars and the voice number.
 */
#include "Support/Supertonic3ModelSet.hpp"

#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>

namespace sonalith::testsupport {

namespace fs = std::filesystem;

namespace {

// Open latent axis in estimator and vocoder shapes.
constexpr int64_t kOpen = -1;
// Fixed text length: every text input and embedding has 128 positions.
constexpr int64_t kText = 128;
constexpr int64_t kChannels = 144;
constexpr int64_t kEmbedding = 256;
// Samples the vocoder writes per latent frame.
constexpr int kSamplesPerFrame = 3072;

// Weight storages written as variants, besides the fp16 default.
const char* const kQuantizations[] = {"int8", "int6", "int4"};

// Decodes UTF-8 by its lead byte: the byte's high bits give the length, the lead is masked with
// 0x7F >> length, and the low six bits of each continuation byte are appended. For example, 0xC3
// 0xA9 gives (0x03 << 6) | 0x29 = 0xE9. Any other lead byte below 0xC0 is taken as a one-byte
// scalar.
std::u32string scalarsOf(const std::string& text) {
    std::u32string scalars;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        char32_t value = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        scalars.push_back(value);
        i += length;
    }
    return scalars;
}

// Masks the float ids and scales them by 1/65536, then adds style_ttl[0, 1, 2] to all 128
// positions and copies the row to 256 embedding rows. For voice k that style value is (k + 258) /
// 65536.
void writeTextEncoder(const fs::path& folder) {
    ModelBundleBuilder b;
    b.input("text_ids", "int32", {1, kText}).input("text_mask", "fp32", {1, 1, kText}).input("style_ttl", "fp32", {1, 50, 256});
    b.op("cast", {{"x", "text_ids"}, {"dtype", b.string("fp32")}}, {{"ids", "fp32", {1, kText}}})
        .op("reshape", {{"x", "text_mask"}, {"shape", b.ints({1, kText})}}, {{"mask_row", "fp32", {1, kText}}})
        .op("mul", {{"x", "ids"}, {"y", "mask_row"}}, {{"masked", "fp32", {1, kText}}})
        .op("mul", {{"x", "masked"}, {"y", b.floatScalar(1.0f / 65536.0f)}}, {{"scaled", "fp32", {1, kText}}})
        .op("slice_by_index", {{"x", "style_ttl"}, {"begin", b.ints({0, 1, 2})}, {"end", b.ints({1, 2, 3})}},
            {{"s", "fp32", {1, 1, 1}}})
        .op("reshape", {{"x", "s"}, {"shape", b.ints({1, 1})}}, {{"s_row", "fp32", {1, 1}}})
        .op("add", {{"x", "scaled"}, {"y", "s_row"}}, {{"row", "fp32", {1, kText}}})
        .op("expand_dims", {{"x", "row"}, {"axes", b.ints({1})}}, {{"row3", "fp32", {1, 1, kText}}})
        .op("tile", {{"x", "row3"}, {"reps", b.ints({1, kEmbedding, 1})}}, {{"text_emb", "fp32", {1, kEmbedding, kText}}})
        .output("text_emb");
    b.write(folder / "TextEncoder.mlmodelc");
}

// Counts the unmasked positions, converts them at 64 per second, and adds style_dp[0, 0, 0], which
// is k / 1024 for voice k.
void writeDurationPredictor(const fs::path& folder) {
    ModelBundleBuilder b;
    b.input("text_ids", "int32", {1, kText}).input("text_mask", "fp32", {1, 1, kText}).input("style_dp", "fp32", {1, 8, 16});
    b.op("reduce_sum", {{"x", "text_mask"}, {"axes", b.ints({1, 2})}, {"keep_dims", b.boolScalar(false)}},
         {{"count", "fp32", {1}}})
        .op("mul", {{"x", "count"}, {"y", b.floatScalar(1.0f / 64.0f)}}, {{"seconds", "fp32", {1}}})
        .op("slice_by_index", {{"x", "style_dp"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1, 1})}},
            {{"d", "fp32", {1, 1, 1}}})
        .op("reshape", {{"x", "d"}, {"shape", b.ints({1})}}, {{"d_flat", "fp32", {1}}})
        .op("add", {{"x", "seconds"}, {"y", "d_flat"}}, {{"duration", "fp32", {1}}})
        .output("duration");
    b.write(folder / "DurationPredictor.mlmodelc");
}

// Channel c's weight: 2^(c % 8 - 2), from 1/4 to 32. Every variant stores the same weights (so
// one vocoder undoes them), and powers of two scale the target without rounding.
int channelWeightExponent(int c) { return c % 8 - 2; }

// The channel weights "w" [1, 144, 1] as fp32, stored the way the quantization says.
void addChannelWeights(ModelBundleBuilder& b, const std::string& quantization) {
    // Each branch must end with an fp32 constant named "w" of this shape, because the estimator
    // multiplies by "w".
    const std::vector<int64_t> shape{1, kChannels, 1};
    if (quantization == "fp16") {
        std::vector<float> values;
        for (int c = 0; c < kChannels; ++c) values.push_back(std::ldexp(1.0f, channelWeightExponent(c)));
        // The fp16 weights are stored in the weight file and cast to fp32 inside the graph.
        b.constFloats("w16", "fp16", shape, values, ModelBundleBuilder::BlobStorage::weightFile)
            .op("cast", {{"x", "w16"}, {"dtype", b.string("fp32")}}, {{"w", "fp32", shape}});
        return;
    }
    if (quantization == "int8") {
        // (q - zero point) * scale = (q + 1) / 4: q from 0 to 127.
        std::vector<uint8_t> data;
        // q = 2^(c % 8) − 1. For example, channel 3 stores 7, and (7 + 1) / 4 gives weight 2 =
        // 2^(3 − 2).
        for (int c = 0; c < kChannels; ++c) data.push_back(static_cast<uint8_t>((1 << (channelWeightExponent(c) + 2)) - 1));
        b.raw("tensor<fp32, [1, 144, 1]> w = constexpr_affine_dequantize()[axis = tensor<int32, []>(1), "
              "name = tensor<string, []>(\"w\"), quantized_data = " + b.blobValue("int8", shape, data) +
              ", scale = tensor<fp32, []>(0x1p-2), zero_point = tensor<int8, []>(-1)]");
        return;
    }
    // Palettes: 4 bits (index c % 16) or 6 bits (index c % 64), packed least significant bit
    // first; entry i holds the weight of the channels whose index it is.
    const int bits = quantization == "int4" ? 4 : 6;
    const int entries = 1 << bits;
    // One byte per started 8 bits: 72 bytes for 4-bit indices and 108 bytes for 6-bit indices over
    // 144 channels.
    std::vector<uint8_t> packed((kChannels * bits + 7) / 8, 0);
    for (int c = 0; c < kChannels; ++c) {
        const int index = c % entries;
        for (int bit = 0; bit < bits; ++bit) {
            // Index bit `bit` of channel c lands at overall bit c × bits + bit. For example, with
            // 4 bits, channel 1's index 1 sets bit 4 of byte 0.
            if ((index >> bit) & 1) packed[static_cast<size_t>((c * bits + bit) / 8)] |= static_cast<uint8_t>(1 << ((c * bits + bit) % 8));
        }
    }
    std::vector<float> palette;
    // Entry i gets 2^(i % 8 − 2). Because the entry count is a multiple of 8, (c % entries) % 8
    // equals c % 8, so each channel's palette entry is its own weight.
    for (int i = 0; i < entries; ++i) palette.push_back(std::ldexp(1.0f, channelWeightExponent(i)));
    b.constBlob("indices", bits == 4 ? "uint4" : "uint6", shape, packed)
        .constFloats("palette", "fp16", {1, 1, 1, entries, 1}, palette)
        .op("constexpr_lut_to_dense", {{"indices", "indices"}, {"lut", "palette"}}, {{"w16", "fp16", shape}})
        .op("cast", {{"x", "w16"}, {"dtype", b.string("fp32")}}, {{"w", "fp32", shape}});
}

// Without a bucket, the latent axis is open and ranged; with one, it is fixed to the bucket
// length. The graph sums the masked first embedding row into one value, spreads it over the latent
// mask and the weighted channels, and blends it with the noisy latent by current_step /
// total_step.
void writeVectorEstimator(const fs::path& bundle, const std::string& quantization, std::optional<int64_t> bucket) {
    const int64_t p = bucket.value_or(kOpen);
    ModelBundleBuilder b;
    addSupertonic3EstimatorInputs(b, bucket);
    addChannelWeights(b, quantization);
    b.op("slice_by_index", {{"x", "text_emb"}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1, kText})}},
         {{"emb0", "fp32", {1, 1, kText}}})
        .op("mul", {{"x", "emb0"}, {"y", "text_mask"}}, {{"weighted", "fp32", {1, 1, kText}}})
        .op("reduce_sum", {{"x", "weighted"}, {"axes", b.ints({2})}, {"keep_dims", b.boolScalar(true)}},
            {{"value", "fp32", {1, 1, 1}}})
        .op("mul", {{"x", "latent_mask"}, {"y", "value"}}, {{"target", "fp32", {1, 1, p}}})
        .op("mul", {{"x", "target"}, {"y", "w"}}, {{"target_c", "fp32", {1, kChannels, p}}})
        .op("real_div", {{"x", "current_step"}, {"y", "total_step"}}, {{"r", "fp32", {1}}})
        .op("sub", {{"x", b.floatScalar(1.0f)}, {"y", "r"}}, {{"fresh_share", "fp32", {1}}})
        .op("mul", {{"x", "noisy_latent"}, {"y", "r"}}, {{"kept", "fp32", {1, kChannels, p}}})
        .op("mul", {{"x", "target_c"}, {"y", "fresh_share"}}, {{"fresh", "fp32", {1, kChannels, p}}})
        .op("add", {{"x", "kept"}, {"y", "fresh"}}, {{"denoised_latent", "fp32", {1, kChannels, p}}})
        .output("denoised_latent");
    b.write(bundle);
}

// Each channel is divided by its estimator weight, so a right latent holds the target in every
// channel; the waveform is the mean of the smallest and the largest channel. Any channel read
// with another channel's weight moves one of the two, and the audio with it.
void writeVocoder(const fs::path& folder) {
    // The vocoder multiplies each channel by 2^−e, the exact inverse of the estimator's weight.
    // When every channel then holds the same target, the smallest and largest are equal, and their
    // mean is that target. The latent axis accepts 1 to kSupertonic3LatentRange frames.
    const std::vector<int64_t> weightShape{1, kChannels, 1};
    std::vector<float> inverse;
    for (int c = 0; c < kChannels; ++c) inverse.push_back(std::ldexp(1.0f, -channelWeightExponent(c)));
    ModelBundleBuilder b;
    b.input("latent", "fp32", {1, kChannels, kOpen});
    b.inputRange("latent", {{1, 1}, {kChannels, kChannels}, {1, kSupertonic3LatentRange}});
    b.constFloats("unweight", "fp32", weightShape, inverse)
        .op("mul", {{"x", "latent"}, {"y", "unweight"}}, {{"target", "fp32", {1, kChannels, kOpen}}})
        .op("reduce_min", {{"x", "target"}, {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(true)}},
            {{"smallest", "fp32", {1, 1, kOpen}}})
        .op("reduce_max", {{"x", "target"}, {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(true)}},
            {{"largest", "fp32", {1, 1, kOpen}}})
        .op("add", {{"x", "smallest"}, {"y", "largest"}}, {{"extremes", "fp32", {1, 1, kOpen}}})
        .op("mul", {{"x", "extremes"}, {"y", b.floatScalar(0.5f)}}, {{"middle", "fp32", {1, 1, kOpen}}})
        .op("transpose", {{"x", "middle"}, {"perm", b.ints({0, 2, 1})}}, {{"column", "fp32", {1, kOpen, 1}}})
        .op("tile", {{"x", "column"}, {"reps", b.ints({1, 1, kSamplesPerFrame})}},
            {{"frames", "fp32", {1, kOpen, kSamplesPerFrame}}})
        .op("reshape", {{"x", "frames"}, {"shape", b.ints({1, -1})}}, {{"wav", "fp32", {1, kOpen}}})
        .output("wav");
    b.write(folder / "Vocoder.mlmodelc");
}

// A JSON array of kSupertonic3IndexerSize entries in which entry c is c.
std::string indexerJson() {
    nlohmann::json indexer = nlohmann::json::array();
    for (int c = 0; c < kSupertonic3IndexerSize; ++c) indexer.push_back(c);
    return indexer.dump();
}

// Voice names in style order: kVoices[k − 1] is voice k.
const char* const kVoices[] = {"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};

}  // namespace

// Both latent-length inputs get a range only when no bucket fixes their length. The text-length
// inputs are always fixed at 128.
void addSupertonic3EstimatorInputs(ModelBundleBuilder& b, std::optional<int64_t> bucket) {
    const int64_t p = bucket.value_or(kOpen);
    b.input("noisy_latent", "fp32", {1, kChannels, p})
        .input("text_emb", "fp32", {1, kEmbedding, kText})
        .input("style_ttl", "fp32", {1, 50, 256})
        .input("latent_mask", "fp32", {1, 1, p})
        .input("text_mask", "fp32", {1, 1, kText})
        .input("current_step", "fp32", {1})
        .input("total_step", "fp32", {1});
    if (!bucket) {
        b.inputRange("noisy_latent", {{1, 1}, {kChannels, kChannels}, {1, kSupertonic3LatentRange}});
        b.inputRange("latent_mask", {{1, 1}, {1, 1}, {1, kSupertonic3LatentRange}});
    }
}

// Builds style_ttl [1, 50, 256] and style_dp [1, 8, 16] as nested arrays, each with its dims and
// type. For example, k = 1 gives style_ttl[0][1][2] = 259/65536 and style_dp[0][0][0] = 1/1024.
std::string supertonic3VoiceStyleJson(int k) {
    nlohmann::json ttl = nlohmann::json::array({nlohmann::json::array()});
    for (int j = 0; j < 50; ++j) {
        nlohmann::json row = nlohmann::json::array();
        for (int d = 0; d < 256; ++d) row.push_back(static_cast<double>(k + 256 * j + d) / 65536.0);
        ttl[0].push_back(std::move(row));
    }
    nlohmann::json dp = nlohmann::json::array({nlohmann::json::array()});
    for (int j = 0; j < 8; ++j) {
        nlohmann::json row = nlohmann::json::array();
        for (int d = 0; d < 16; ++d) row.push_back(static_cast<double>(k + 16 * j + d) / 1024.0);
        dp[0].push_back(std::move(row));
    }
    const nlohmann::json style = {{"style_ttl", {{"data", ttl}, {"dims", {1, 50, 256}}, {"type", "float32"}}},
                                  {"style_dp", {{"data", dp}, {"dims", {1, 8, 16}}, {"type", "float32"}}}};
    return style.dump();
}

// Writes 13 estimator bundles: the open fp16 default, plus for each of the three storages one open
// bundle and bundles fixed at 128, 256 and 512 frames. Option overrides replace the two JSON
// files, and omitted paths are removed after everything is written.
void writeSupertonic3Repository(const fs::path& root, const Supertonic3SetOptions& options) {
    fs::create_directories(root / "VectorEstimatorVariants");
    writeTextEncoder(root);
    writeDurationPredictor(root);
    writeVocoder(root);
    writeVectorEstimator(root / "VectorEstimator.mlmodelc", "fp16", std::nullopt);
    for (const char* q : kQuantizations) {
        const fs::path variants = root / "VectorEstimatorVariants";
        writeVectorEstimator(variants / ("VectorEstimator_" + std::string(q) + ".mlmodelc"), q, std::nullopt);
        for (int bucket : {128, 256, 512}) {
            writeVectorEstimator(variants / ("VectorEstimator_L" + std::to_string(bucket) + "_" + q + ".mlmodelc"), q,
                                 bucket);
        }
    }
    writeFile(root / "tts.json", options.ttsJson.value_or(
        R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})"));
    writeFile(root / "unicode_indexer.json", options.indexerJson.value_or(indexerJson()));
    for (int k = 1; k <= 10; ++k) writeFile(root / "voice_styles" / (std::string(kVoices[k - 1]) + ".json"), supertonic3VoiceStyleJson(k));
    for (const auto& path : options.omitFiles) fs::remove_all(root / path);
}

float supertonic3ExpectedRawDuration(const std::string& processed, int voice) {
    // Assumes the text mask covers one position per scalar, up to the 128 positions.
    const auto scalars = std::min<size_t>(scalarsOf(processed).size(), kText);
    // For example, "<en>Hi.</en>" has 12 scalars, so voice 1 gives 12/64 + 1/1024 = 0.1884765625.
    return static_cast<float>(scalars) / 64.0f + static_cast<float>(voice) / 1024.0f;
}

// Each masked position contributes its id / 65536 plus the encoder's added style value (voice +
// 258) / 65536, and the estimator sums them. Scalars beyond 128 are dropped.
float supertonic3ExpectedValue(const std::string& processed, int voice) {
    const std::u32string scalars = scalarsOf(processed);
    int64_t numerator = 0;
    for (size_t j = 0; j < scalars.size() && j < static_cast<size_t>(kText); ++j) {
        // Code points at or above the indexer size count as id −1.
        const int64_t id = scalars[j] < static_cast<char32_t>(kSupertonic3IndexerSize) ? scalars[j] : -1;
        numerator += id + voice + 258;
    }
    return static_cast<float>(numerator) / 65536.0f;
}

float supertonic3ScaledDuration(float rawDuration, float speed) {
    // Any speed of 0.05 or below, including zero or a negative speed, is treated as 0.05, and the
    // result is never less than 0.05. For example, 0.1884765625 at speed 2 gives about 0.0942.
    return std::max(rawDuration / (speed > 0.05f ? speed : 0.05f), 0.05f);
}

int64_t supertonic3ExpectedSampleCount(float scaledDuration) {
    // Converts seconds at 44,100 samples per second and truncates toward zero. For example,
    // 0.1884765625 s gives 8311.8 samples, returned as 8311.
    return static_cast<int64_t>(scaledDuration * 44100.0f);
}

}  // namespace sonalith::testsupport
