/*
 * Tests TtsComputeUnitPreset, whose cases each carry a raw name, a command-line spelling and an
 * optional single compute unit. A table fixes the order of allCases and round-trips every value
 * through both parsers. A parameterised set then pins which spellings each parser accepts, and a
 * last test checks a few TtsBackend and TtsConstants values.
 */
#include "Sonalith/TTS/Shared/TtsComputeUnitPreset.hpp"

#include <gtest/gtest.h>

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/TTS/TtsBackend.hpp"
#include "Sonalith/TTS/TtsConstants.hpp"

namespace sonalith {
namespace {

using Preset = TtsComputeUnitPreset;
using ml::ComputeUnits;

// uniformUnits is empty for default_ and aneTailGpu, which the table maps to no single compute
// unit.
struct PresetRow {
    Preset preset;
    const char* rawValue;
    const char* cliValue;
    std::optional<ComputeUnits> uniformUnits;
};

TEST(TtsComputeUnitPresetTest, casesInOrderWithTheirValues) {
    const std::vector<PresetRow> rows{
        {Preset::default_, "default", "default", std::nullopt},
        {Preset::allAne, "allAne", "all-ane", ComputeUnits::cpuAndNeuralEngine},
        {Preset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", ComputeUnits::cpuAndGPU},
        {Preset::cpuOnly, "cpuOnly", "cpu-only", ComputeUnits::cpuOnly},
        {Preset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
    };
    // The count is asserted first so the indexed loop below cannot read past the end of allCases.
    ASSERT_EQ(Preset::allCases().size(), rows.size());
    for (size_t index = 0; index < rows.size(); ++index) {
        const PresetRow& row = rows[index];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(Preset::allCases()[index], row.preset);
        EXPECT_EQ(row.preset.rawValue(), row.rawValue);
        EXPECT_EQ(row.preset.cliValue(), row.cliValue);
        EXPECT_EQ(row.preset.uniformUnits(), row.uniformUnits);
        // Every case must parse back from its own raw value and its own command-line spelling.
        EXPECT_EQ(Preset::fromRawValue(row.rawValue), row.preset);
        EXPECT_EQ(Preset::fromCliValue(row.cliValue), row.preset);
    }
}

// Each input is tried on both parsers; nullopt means that parser must reject it.
struct ParseCase {
    const char* name;
    std::string text;
    std::optional<Preset> fromCli;
    std::optional<Preset> fromRaw;
};

class TtsComputeUnitPresetParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TtsComputeUnitPresetParseTest, readsCommandLineAndRawValues) {
    EXPECT_EQ(Preset::fromCliValue(GetParam().text), GetParam().fromCli);
    EXPECT_EQ(Preset::fromRawValue(GetParam().text), GetParam().fromRaw);
}

// fromCliValue ignores case and takes aliases such as "gpu", "m5", "ane" and "cpu", plus
// unhyphenated forms like "cpuonly" and "anetailgpu". It rejects surrounding whitespace,
// underscores, empty text and "allane". fromRawValue takes only exact raw names, case included:
// "cpuOnly" passes both parsers, "allAne" passes only the raw one, and "CpuOnly" passes only the
// command-line one.
INSTANTIATE_TEST_SUITE_P(
    Values, TtsComputeUnitPresetParseTest,
    ::testing::Values(ParseCase{"gpu", "gpu", Preset::cpuAndGpu, std::nullopt},
                      ParseCase{"m5", "m5", Preset::aneTailGpu, std::nullopt},
                      ParseCase{"neuralEngine", "neural-engine", Preset::allAne, std::nullopt},
                      ParseCase{"ane", "ane", Preset::allAne, std::nullopt},
                      ParseCase{"cpu", "cpu", Preset::cpuOnly, std::nullopt},
                      ParseCase{"cpuonly", "cpuonly", Preset::cpuOnly, std::nullopt},
                      ParseCase{"cpuandgpu", "cpuandgpu", Preset::cpuAndGpu, std::nullopt},
                      ParseCase{"anetailgpu", "anetailgpu", Preset::aneTailGpu, std::nullopt},
                      ParseCase{"capitalisedDefault", "Default", Preset::default_, std::nullopt},
                      ParseCase{"upperCpuOnly", "CPU-ONLY", Preset::cpuOnly, std::nullopt},
                      ParseCase{"mixedAne", "Ane", Preset::allAne, std::nullopt},
                      ParseCase{"upperM5", "M5", Preset::aneTailGpu, std::nullopt},
                      ParseCase{"leadingSpace", " cpu", std::nullopt, std::nullopt},
                      ParseCase{"trailingNewline", "gpu\n", std::nullopt, std::nullopt},
                      ParseCase{"underscore", "all_ane", std::nullopt, std::nullopt},
                      ParseCase{"empty", "", std::nullopt, std::nullopt},
                      ParseCase{"rawCpuOnly", "cpuOnly", Preset::cpuOnly, Preset::cpuOnly},
                      ParseCase{"rawAllAne", "allAne", std::nullopt, Preset::allAne},
                      ParseCase{"rawLowerAllane", "allane", std::nullopt, std::nullopt},
                      ParseCase{"cliIsNotRaw", "cpu-only", Preset::cpuOnly, std::nullopt},
                      ParseCase{"rawDefault", "default", Preset::default_, Preset::default_},
                      ParseCase{"rawIsCaseSensitive", "CpuOnly", Preset::cpuOnly, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The backend cast to int gives 3 for supertonic3, and the recommended voice constant is
// "af_heart".
TEST(TtsComputeUnitPresetTest, backendsAndRecommendedVoice) {
    EXPECT_EQ(TtsConstants::recommendedVoice, "af_heart");
    EXPECT_NE(TtsBackend::pocketTts, TtsBackend::kokoroAne);
    EXPECT_EQ(static_cast<int>(TtsBackend::supertonic3), 3);  // declaration order
}

}  // namespace
}  // namespace sonalith
