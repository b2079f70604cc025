/*
 * Checks how Nemotron streaming settings are chosen and read. NemotronChunkSize maps raw
 * millisecond values to cases, folders and repositories. NemotronStreamingConfig::fromFile reads
 * metadata.json texts written into a per-test temporary directory, keeping each usable key and
 * falling back key by key otherwise. NemotronMelExtractor output is compared point by point with
 * AudioMelSpectrogram's flat result.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

// Only the three listed millisecond values parse, so 1000 gives nullopt; allCases runs from the
// longest chunk to the shortest.
TEST(NemotronChunkSize, casesRawValuesAndRepositories) {
    EXPECT_EQ(NemotronChunkSize::fromRawValue(1000), std::nullopt);
    EXPECT_EQ(NemotronChunkSize::fromRawValue(1120), NemotronChunkSize(NemotronChunkSize::ms1120));
    std::vector<int> raw;
    for (const auto size : NemotronChunkSize::allCases()) raw.push_back(size.rawValue());
    EXPECT_EQ(raw, (std::vector<int>{2240, 1120, 560}));
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).subdirectory(), "nemotron_coreml_560ms");
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms2240).repo().folderName(), "nemotron-streaming/2240ms");
}

class NemotronMetadata : public ::testing::Test {
protected:
    // Each call overwrites the same metadata.json in the fixture's directory, so a test may read
    // several texts in turn.
    NemotronStreamingConfig read(const std::string& text) {
        const fs::path path = directory.path() / "metadata.json";
        std::ofstream(path, std::ios::trunc) << text;
        return NemotronStreamingConfig::fromFile(path);
    }
    testsupport::TemporaryDirectory directory;
};

// A string, a non-integral number or null is dropped for the 1120 ms default, 3.0 is taken as 3,
// and an array with any unusable element is replaced whole while a fully integral one is kept.
TEST_F(NemotronMetadata, missingAndUnusableKeysFallBackToThe1120msSet) {
    const auto config = read(R"({"chunk_ms": 560, "vocab_size": "1024", "encoder_dim": 2.5, "blank_idx": null,
        "decoder_layers": 3.0, "cache_time_shape": [1, 2, "x"], "cache_channel_shape": [1, 2, 3, 4]})");
    // chunk_ms 560 is kept even though the frame counts, absent from the text, stay at the 1120 ms
    // values 112 and 121.
    EXPECT_EQ(config.chunkMs, 560);
    EXPECT_EQ(config.chunkMelFrames, 112);
    EXPECT_EQ(config.totalMelFrames, 121);
    // 17920 is 112 frames of 160 samples.
    EXPECT_EQ(config.chunkSamples(), 17920);
    EXPECT_EQ(config.vocabSize, 1024);
    EXPECT_EQ(config.encoderDim, 1024);
    EXPECT_EQ(config.blankIdx, 1024);
    EXPECT_EQ(config.decoderLayers, 3);
    EXPECT_EQ(config.cacheTimeShape, (std::vector<int64_t>{1, 24, 1024, 8}));
    EXPECT_EQ(config.cacheChannelShape, (std::vector<int64_t>{1, 2, 3, 4}));
}

// A default-constructed config and one read from an empty object differ: the first holds the 2240
// ms numbers (224 x 160 = 35840 samples), the second the 1120 ms ones.
TEST_F(NemotronMetadata, defaultsDescribeThe2240msSet) {
    const NemotronStreamingConfig defaults;
    const auto empty = read("{}");
    EXPECT_EQ(defaults.chunkMelFrames, 224);
    EXPECT_EQ(defaults.chunkMs, 2240);
    EXPECT_EQ(defaults.totalMelFrames, 233);
    EXPECT_EQ(defaults.chunkSamples(), 35840);
    EXPECT_EQ(empty.chunkMelFrames, 112);
    EXPECT_EQ(empty.chunkMs, 1120);
    EXPECT_EQ(empty.totalMelFrames, 121);
}

// A top-level array parses but is refused by type; a truncated object fails in the parser, whose
// detail follows the fixed prefix; a missing file also surfaces as ASRError.
TEST_F(NemotronMetadata, rejectsWhatIsNotAnObject) {
    EXPECT_THAT([&] { read("[1, 2]"); }, ThrowsMessage<ASRError>("ASR processing failed: Invalid metadata.json format"));
    EXPECT_THAT([&] { read("{"); }, ThrowsMessage<ASRError>(StartsWith("ASR processing failed: Invalid metadata.json: ")));
    EXPECT_THROW(NemotronStreamingConfig::fromFile(directory.path() / "absent.json"), ASRError);
}

// fromFile keeps the huge frame count without complaint; the overflow only shows when chunkSamples
// multiplies by 160, since 2^59 x 160 = 5 x 2^64, which wraps to 0 in 64 bits.
TEST_F(NemotronMetadata, integersAreExactAndChunkSamplesAreCounted) {
    const auto config = read(R"({"chunk_mel_frames": 576460752303423488, "total_mel_frames": 1.21e2,
        "pre_encode_cache": 9223372036854775808, "cache_time_shape": [1, 2, 3.5]})");
    // 2^59 fits int64 and is kept exactly; 1.21e2 is integral and reads as 121; the shape holding
    // 3.5 falls back whole.
    EXPECT_EQ(config.chunkMelFrames, int64_t{1} << 59);
    EXPECT_EQ(config.totalMelFrames, 121);
    EXPECT_EQ(config.preEncodeCache, 9);  // 2^63 does not fit
    EXPECT_EQ(config.cacheTimeShape, (std::vector<int64_t>{1, 24, 1024, 8}));
    // 2^59 frames of 160 samples wrap to a chunk of no samples, which streaming never leaves.
    EXPECT_THAT([&] { (void)config.chunkSamples(); },
                ThrowsMessage<ASRError>("ASR processing failed: metadata.json chunk_mel_frames 576460752303423488 x 160 "
                                        "is not a sample count"));
}

// 35840 samples give 35840 / 160 + 1 = 225 frames and 17920 give 113, so the frame count tracks
// the input length.
TEST(NemotronMelExtractor, framesFollowTheChunkLengthAndTransposeTheFlatResult) {
    const NemotronMelExtractor extractor;
    std::vector<float> samples(35840);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * float(i)) + 0.01f * float(i % 7);
    const ml::MultiArray mel = extractor.melSpectrogram(samples);
    EXPECT_EQ(mel.shape(), (std::vector<int64_t>{1, 128, 225}));
    EXPECT_EQ(extractor.melSpectrogram(std::span(samples).first(17920)).shape(), (std::vector<int64_t>{1, 128, 113}));

    AudioMelSpectrogram reference;
    // The reference is flat with time outermost, index t x 128 + m, while the extractor returns
    // [1, 128, T]; the loops sample the first, middle and last frames and bins to confirm the
    // transpose.
    const auto flat = reference.computeFlatTransposed(samples, 0.0f);
    for (int64_t t : {0, 1, 100, 224}) {
        for (int64_t m : {0, 5, 127}) {
            const int64_t index[3] = {0, m, t};
            EXPECT_EQ(mel.value(index), flat.mel[size_t(t * 128 + m)]) << t << " " << m;
        }
    }

    // Empty input still yields one frame with all 128 bins zero; flat index m addresses bin m
    // because T is 1.
    const ml::MultiArray empty = extractor.melSpectrogram({});
    EXPECT_EQ(empty.shape(), (std::vector<int64_t>{1, 128, 1}));
    for (int64_t m = 0; m < 128; ++m) EXPECT_EQ(empty[m], 0.0);
}

}  // namespace
}  // namespace sonalith
