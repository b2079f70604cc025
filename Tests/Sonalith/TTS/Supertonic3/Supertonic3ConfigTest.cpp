/*
 * Checks how Supertonic3Config reads and writes the four sizes kept in tts.json, and how
 * Supertonic3VoiceStyle loads a voice style file. The config tests parse JSON text through
 * fromJson, compare the result with defaults and round-trip it through toJson. A parameterized
 * suite pairs malformed inputs with the exact std::invalid_argument message each one must raise.
 * The voice style tests write generated files into a per-test temporary folder through the
 * fixture's write helper. They then load each file and inspect the flattened values, the dims, the
 * name taken from the file, and the Supertonic3Error text for each kind of failure.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3Config.hpp"

#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(Supertonic3ConfigTest, readsTheFourValuesAndIgnoresOtherMembers) {
    // The input carries members the reader does not use, such as "tts_version", "extra", "more"
    // and an empty "dp" object, so the test passes only if fromJson reads the four sizes and skips
    // the rest without complaint.
    const Supertonic3Config config = Supertonic3Config::fromJson(
        R"({"tts_version": "3", "ae": {"sample_rate": 48000, "base_chunk_size": 512, "extra": [1]},
            "ttl": {"chunk_compress_factor": 6, "latent_dim": 24, "more": {}}, "dp": {}})");
    EXPECT_EQ(config.ae.sampleRate, 48000);
    EXPECT_EQ(config.ae.baseChunkSize, 512);
    EXPECT_EQ(config.ttl.chunkCompressFactor, 6);
    EXPECT_EQ(config.ttl.latentDim, 24);
    // The defaults are 44100 Hz, chunk size 512, compress factor 6 and latent dim 24; the brace
    // form lists the ae pair before the ttl pair, in field order.
    EXPECT_EQ(Supertonic3Config::defaults(), (Supertonic3Config{{44100, 512}, {6, 24}}));
}

TEST(Supertonic3ConfigTest, writesKeysInFieldOrder) {
    // The expected string is compact, with no spaces, and fixes the key order: "ae" before "ttl",
    // sample_rate before base_chunk_size, and chunk_compress_factor before latent_dim.
    EXPECT_EQ(Supertonic3Config::defaults().toJson(),
              R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})");
    // Non-default values make sure the round trip cannot pass by falling back to defaults.
    const Supertonic3Config config{{22050, 256}, {4, 16}};
    EXPECT_EQ(Supertonic3Config::fromJson(config.toJson()), config);
}

// One malformed input, the gtest case name it runs under, and the exact message it must raise.
struct BadConfigCase {
    const char* name;
    std::string json;
    std::string reason;
};

class Supertonic3BadConfigTest : public ::testing::TestWithParam<BadConfigCase> {};

// StrEq demands the whole message, so any change of wording or any added prefix fails the case.
TEST_P(Supertonic3BadConfigTest, isRefusedWithItsReason) {
    EXPECT_THAT([&] { Supertonic3Config::fromJson(GetParam().json); },
                ThrowsMessage<std::invalid_argument>(StrEq(GetParam().reason)));
}

// A valid ae member, reused by the cases whose fault lies in ttl so that each case carries a
// single fault.
const std::string kAe = R"("ae": {"sample_rate": 44100, "base_chunk_size": 512})";

// The cases show which check fires. A fractional value is refused as a non-integer rather than
// rounded. Zero and negative sizes both fail the at-least-1 rule with the value echoed. With "ae"
// an array and "ttl" an empty object, the ae error wins, so ae is checked before ttl's keys.
INSTANTIATE_TEST_SUITE_P(
    Cases, Supertonic3BadConfigTest,
    ::testing::Values(
        BadConfigCase{"notJson", "{", "not valid JSON"},
        BadConfigCase{"latentDimMissing", "{" + kAe + R"(, "ttl": {"chunk_compress_factor": 6}})",
                      "key \"latent_dim\" missing in \"ttl\""},
        BadConfigCase{"ttlMissing", "{" + kAe + "}", "key \"ttl\" missing in tts.json"},
        BadConfigCase{"fraction", "{" + kAe + R"(, "ttl": {"chunk_compress_factor": 6.5, "latent_dim": 24}})",
                      "chunk_compress_factor is not an integer"},
        BadConfigCase{"zeroChunkSize", R"({"ae": {"sample_rate": 44100, "base_chunk_size": 0},
                      "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})", "base_chunk_size must be at least 1 (got 0)"},
        BadConfigCase{"negativeRate", R"({"ae": {"sample_rate": -1, "base_chunk_size": 512},
                      "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})", "sample_rate must be at least 1 (got -1)"},
        BadConfigCase{"aeNotAnObject", R"({"ae": [], "ttl": {}})", "\"ae\" is not an object"}),
    [](const auto& info) { return std::string(info.param.name); });

// A style file whose values say where they sit: ttl[i][j][k] = j * 256 + k, dp = -(j * 16 + k).
nlohmann::json styleJson(std::vector<int64_t> ttlDims = {1, 50, 256}, std::vector<int64_t> dpDims = {1, 8, 16}) {
    // The outer array holds a single 50×256 matrix. Row j is filled with j*256+k, so each value's
    // row-major flat index equals the value itself; for example ttl[0][1][3] = 259.
    nlohmann::json ttl = nlohmann::json::array({nlohmann::json::array()});
    for (int j = 0; j < 50; ++j) {
        nlohmann::json row = nlohmann::json::array();
        for (int k = 0; k < 256; ++k) row.push_back(j * 256 + k);
        ttl[0].push_back(row);
    }
    nlohmann::json dp = nlohmann::json::array({nlohmann::json::array()});
    for (int j = 0; j < 8; ++j) {
        nlohmann::json row = nlohmann::json::array();
        // Each dp value is -(j*16+k)*0.5, so flat index 17 (j=1, k=1) holds -8.5, the value the
        // load test checks.
        for (int k = 0; k < 16; ++k) row.push_back(-(j * 16 + k) * 0.5);
        dp[0].push_back(row);
    }
    // The dims arguments only fill the "dims" field, while the data always stays 1×50×256 and
    // 1×8×16, so callers can declare wrong dims over correct data.
    return {{"style_ttl", {{"data", ttl}, {"dims", ttlDims}, {"type", "float32"}}},
            {"style_dp", {{"data", dp}, {"dims", dpDims}, {"type", "float32"}}}};
}

class Supertonic3VoiceStyleTest : public ::testing::Test {
protected:
    // Writes content to the given name inside the test's own temporary folder and returns the full
    // path, so each file lives only as long as the test.
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path file = folder_.path() / name;
        testsupport::writeFile(file, content);
        return file;
    }
    testsupport::TemporaryDirectory folder_;
};

TEST_F(Supertonic3VoiceStyleTest, loadsAndFlattensRowMajor) {
    // The style's name comes from the file name without its extension: "F3.json" gives "F3".
    const Supertonic3VoiceStyle style = Supertonic3VoiceStyle::load(write("F3.json", styleJson().dump()));
    EXPECT_EQ(style.name, "F3");
    // 12800 = 50*256 and 128 = 8*16, because each nested array is flattened into one vector.
    ASSERT_EQ(style.ttlValues.size(), 12800u);
    ASSERT_EQ(style.dpValues.size(), 128u);
    // Each value equals its own position, so this loop proves row-major order over all 12800
    // entries.
    for (size_t i = 0; i < style.ttlValues.size(); ++i) ASSERT_EQ(style.ttlValues[i], static_cast<float>(i));
    EXPECT_EQ(style.dpValues[17], -8.5f);
    EXPECT_EQ(style.ttlDims, (std::vector<int64_t>{1, 50, 256}));
    EXPECT_EQ(style.dpDims, (std::vector<int64_t>{1, 8, 16}));
}

TEST_F(Supertonic3VoiceStyleTest, theDataFileRoundTripsWithItsKeysInOrder) {
    const std::string text = styleJson().dump();
    const Supertonic3VoiceStyleData data = Supertonic3VoiceStyleData::fromJson(text);
    const std::string written = data.toJson();
    // Integer inputs are written back as floats ("0.0"), and style_ttl comes first, with its keys
    // in the order data, dims, type, before style_dp.
    EXPECT_THAT(written, StartsWith(R"({"style_ttl":{"data":[[[0.0,1.0,)"));
    EXPECT_LT(written.find("\"dims\":[1,50,256],\"type\":\"float32\"},\"style_dp\""), std::string::npos);
    // Re-reading the written text must give exactly the same dp values.
    EXPECT_EQ(Supertonic3VoiceStyleData::fromJson(written).styleDp.data, data.styleDp.data);
}

TEST_F(Supertonic3VoiceStyleTest, wrongDimsAreReportedForTheFirstComponentThatHasThem) {
    // Both components have wrong dims here, but only style_ttl is reported, so ttl is checked
    // first and the load stops there.
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(write("a.json", styleJson({50, 256}, {1, 16, 8}).dump())); },
                ThrowsMessage<Supertonic3Error>(
                    StrEq("Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]")));
    // With ttl corrected, the dp mismatch surfaces; dims are compared as ordered lists, so
    // swapping 16 and 8 is refused.
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(write("b.json", styleJson({1, 50, 256}, {1, 16, 8}).dump())); },
                ThrowsMessage<Supertonic3Error>(
                    StrEq("Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]")));
}

TEST_F(Supertonic3VoiceStyleTest, unreadableOrUndecodableFilesNameThePath) {
    nlohmann::json withoutType = styleJson();
    withoutType["style_dp"].erase("type");
    const fs::path file = write("c.json", withoutType.dump());
    // Decode failures are wrapped as the path, then "decode: ", then the decoder's own reason.
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(file); },
                ThrowsMessage<Supertonic3Error>(StrEq("Supertonic3 voice style load failed at " + file.string() +
                                                      ": decode: key \"type\" missing in style_dp")));
    nlohmann::json fractionalDims = styleJson();
    fractionalDims["style_ttl"]["dims"] = {1, 50.5, 256};
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(write("d.json", fractionalDims.dump())); },
                ThrowsMessage<Supertonic3Error>(HasSubstr(": decode: style_ttl.dims holds a value that is not an integer")));
    const fs::path missing = folder_.path() / "M9.json";
    // A file that does not exist fails with the same path prefix; only the start of the message is
    // checked.
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(missing); },
                ThrowsMessage<Supertonic3Error>(StartsWith("Supertonic3 voice style load failed at " + missing.string() + ": ")));
}

// Read as infinity, such a value made every sample of the voice zero.
TEST_F(Supertonic3VoiceStyleTest, valuesBeyondTheSinglePrecisionRangeFailToDecode) {
    // 3.5e38 lies just above the largest float (about 3.4028e38), so it is refused just like the
    // values far beyond it.
    for (const double beyond : {1e39, -1e39, 3.5e38}) {
        nlohmann::json huge = styleJson();
        huge["style_dp"]["data"][0][3][7] = beyond;
        const fs::path file = write("e.json", huge.dump());
        EXPECT_THAT([&] { Supertonic3VoiceStyle::load(file); },
                    ThrowsMessage<Supertonic3Error>(StrEq("Supertonic3 voice style load failed at " + file.string() +
                                                          ": decode: style_dp.data holds a value beyond the "
                                                          "single-precision range")))
            << beyond;
    }
    nlohmann::json largest = styleJson();
    // The largest float itself survives the trip through double and JSON text and loads unchanged.
    largest["style_ttl"]["data"][0][0][1] = static_cast<double>(std::numeric_limits<float>::max());
    EXPECT_EQ(Supertonic3VoiceStyle::load(write("f.json", largest.dump())).ttlValues[1], std::numeric_limits<float>::max());
}

TEST_F(Supertonic3VoiceStyleTest, valueCountsAreLeftToTheSynthesizer) {
    nlohmann::json shortData = styleJson();
    shortData["style_dp"]["data"] = {{{1, 2, 3}}};
    // The dp data holds three values while its dims still claim 1×8×16, yet the file loads without
    // error: the count is not checked against the dims here.
    const Supertonic3VoiceStyle style = Supertonic3VoiceStyle::load(write("e.json", shortData.dump()));
    EXPECT_EQ(style.dpValues, (std::vector<float>{1, 2, 3}));
}

}  // namespace
}  // namespace sonalith
