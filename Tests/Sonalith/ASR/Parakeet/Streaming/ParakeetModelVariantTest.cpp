/*
 * Pins the public description of every streaming model variant and the engine it builds. A
 * parameterised table gives each variant's raw string, display name, repository, engine family and
 * which chunk-size kind it carries, and describesTheVariant checks every accessor plus the round
 * trip through fromRawValue. Further tests fix the count and order of allCases and show that
 * parsing takes only exact strings. They also use dynamic_cast to confirm createManager returns
 * the family's manager type with the variant's settings and the given or default model
 * configuration, without loading any model.
 */
#include "Sonalith/ASR/Parakeet/Streaming/ParakeetModelVariant.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using Variant = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;

// In the table each EOU row sets only eou, each Nemotron row only nemotron, each streaming unified
// row only unifiedChunkRight, and the offline row none of the three.
struct VariantCase {
    Variant variant;
    std::string rawValue;
    std::string displayName;
    Repo repo;
    Family family;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    // Chunk and right frame counts, compared as a UnifiedConfig.
    std::optional<std::pair<int64_t, int64_t>> unifiedChunkRight;
};

class StreamingModelVariantTable : public ::testing::TestWithParam<VariantCase> {};

TEST_P(StreamingModelVariantTable, describesTheVariant) {
    const auto& param = GetParam();
    const Variant variant = param.variant;
    EXPECT_EQ(variant.rawValue(), param.rawValue);
    EXPECT_EQ(Variant::fromRawValue(param.rawValue), variant);
    EXPECT_EQ(variant.displayName(), param.displayName);
    EXPECT_EQ(variant.repo(), param.repo);
    EXPECT_EQ(variant.engineFamily(), param.family);
    // Presence is compared first, so a variant that returns a value the row does not expect, or
    // lacks one it does, fails here instead of being skipped by the if below.
    EXPECT_EQ(variant.eouChunkSize().has_value(), param.eou.has_value());
    if (param.eou) {
        EXPECT_EQ(*variant.eouChunkSize(), *param.eou);
    }
    EXPECT_EQ(variant.nemotronChunkSize().has_value(), param.nemotron.has_value());
    if (param.nemotron) {
        EXPECT_EQ(*variant.nemotronChunkSize(), *param.nemotron);
    }
    // ASSERT ends the test on a mismatch, so the dereference below only runs when both sides hold
    // a value.
    ASSERT_EQ(variant.unifiedConfig().has_value(), param.unifiedChunkRight.has_value());
    if (param.unifiedChunkRight) {
        UnifiedConfig expected{.chunkFrames = param.unifiedChunkRight->first,
                               .rightFrames = param.unifiedChunkRight->second};
        EXPECT_EQ(*variant.unifiedConfig(), expected);
    }
}

using C = StreamingChunkSize;
using N = NemotronChunkSize;
using CR = std::pair<int64_t, int64_t>;

// All five unified rows share one repository and differ only in config; the 640 ms row is the one
// whose right count (1) differs from its chunk count (7).
INSTANTIATE_TEST_SUITE_P(
    Variants, StreamingModelVariantTable,
    ::testing::Values(
        VariantCase{Variant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160,
                    Family::parakeetEou, C::ms160, std::nullopt, std::nullopt},
        VariantCase{Variant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320,
                    Family::parakeetEou, C::ms320, std::nullopt, std::nullopt},
        VariantCase{Variant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)",
                    Repo::parakeetEou1280, Family::parakeetEou, C::ms1280, std::nullopt, std::nullopt},
        VariantCase{Variant::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240,
                    Family::nemotron, std::nullopt, N::ms2240, std::nullopt},
        VariantCase{Variant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120,
                    Family::nemotron, std::nullopt, N::ms1120, std::nullopt},
        VariantCase{Variant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560,
                    Family::nemotron, std::nullopt, N::ms560, std::nullopt},
        VariantCase{Variant::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
                    Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, CR{13, 13}},
        VariantCase{Variant::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
                    Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, CR{7, 7}},
        VariantCase{Variant::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
                    Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, CR{2, 2}},
        VariantCase{Variant::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
                    Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, CR{7, 1}},
        VariantCase{Variant::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s",
                    "Parakeet Unified 0.6B (offline 15s batch)", Repo::parakeetUnified, Family::parakeetUnified,
                    std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "parakeet-eou-160ms"
        // becomes parakeet_eou_160ms.
        std::string name = info.param.rawValue;
        for (char& c : name) {
            if (c == '-') c = '_';
        }
        return name;
    });

// Matching is case-sensitive with no trimming, a family name alone is not a variant, and the empty
// string gives nullopt. Family parses its own shorter names, but "parakeet" is not one of them.
TEST(StreamingModelVariantTest, listsElevenCasesAndReadsOnlyExactRawValues) {
    const auto& cases = Variant::allCases();
    ASSERT_EQ(cases.size(), 11u);
    EXPECT_EQ(cases.front(), Variant::parakeetEou160ms);
    EXPECT_EQ(cases[2], Variant::parakeetEou1280ms);
    EXPECT_EQ(cases.back(), Variant::parakeetUnifiedOffline15s);
    for (const char* text : {"Parakeet-EOU-160ms", " parakeet-eou-160ms", "parakeet-eou-160ms ", "parakeet-unified", ""}) {
        EXPECT_EQ(Variant::fromRawValue(text), std::nullopt) << text;
    }
    EXPECT_EQ(Family::fromRawValue("parakeet-unified"), Family::parakeetUnified);
    EXPECT_EQ(Family::fromRawValue("parakeet-eou"), Family::parakeetEou);
    EXPECT_EQ(Family::fromRawValue("nemotron"), Family::nemotron);
    EXPECT_EQ(Family::fromRawValue("parakeet"), std::nullopt);
}

TEST(StreamingModelVariantTest, factoryMakesTheVariantsEngineWithoutModels) {
    // With no argument createManager uses a default ModelConfiguration; the checks read only
    // settings and the empty partial transcript, so no model files are needed.
    auto engine = Variant(Variant::parakeetEou320ms).createManager();
    auto* eou = dynamic_cast<StreamingEouAsrManager*>(engine.get());
    ASSERT_NE(eou, nullptr);
    EXPECT_EQ(eou->chunkSize(), StreamingChunkSize::ms320);
    // The EOU engine starts with a 1280 ms debounce and debug features off.
    EXPECT_EQ(eou->eouDebounceMs(), 1280);
    EXPECT_FALSE(eou->debugFeatures());
    EXPECT_EQ(eou->configuration().computeUnits, ml::ModelConfiguration{}.computeUnits);
    EXPECT_EQ(eou->displayName(), "Parakeet EOU 120M (630ms)");  // the engine names its window
    EXPECT_EQ(eou->getPartialTranscript(), "");

    // A configuration passed to createManager reaches the engine unchanged.
    ml::ModelConfiguration cpuOnly{.computeUnits = ml::ComputeUnits::cpuOnly};
    EXPECT_EQ(dynamic_cast<StreamingEouAsrManager&>(*Variant(Variant::parakeetEou160ms).createManager(cpuOnly))
                  .configuration()
                  .computeUnits,
              ml::ComputeUnits::cpuOnly);

    // The temporary engine lives until the end of the full expression, so the cast pointer is only
    // compared with null.
    for (Variant variant : {Variant::nemotron2240ms, Variant::nemotron1120ms, Variant::nemotron560ms}) {
        EXPECT_NE(dynamic_cast<StreamingNemotronAsrManager*>(variant.createManager().get()), nullptr);
    }
}

TEST(StreamingModelVariantTest, unifiedVariantsMakeTheUnifiedEnginesWithTheirSettings) {
    struct Row {
        Variant variant;
        int64_t chunkFrames;
        int64_t rightFrames;
    };
    // Each streaming unified variant builds a StreamingUnifiedAsrManager holding the table's chunk
    // and right counts, and its display name equals the variant's, unlike the EOU engine above.
    for (const Row row : {Row{Variant::parakeetUnified2080ms, 13, 13}, Row{Variant::parakeetUnified1120ms, 7, 7},
                          Row{Variant::parakeetUnified320ms, 2, 2}, Row{Variant::parakeetUnified640ms, 7, 1}}) {
        auto engine = row.variant.createManager();
        auto* unified = dynamic_cast<StreamingUnifiedAsrManager*>(engine.get());
        ASSERT_NE(unified, nullptr) << row.variant.rawValue();
        EXPECT_EQ(unified->config(), (UnifiedConfig{.chunkFrames = row.chunkFrames, .rightFrames = row.rightFrames}));
        EXPECT_EQ(unified->displayName(), row.variant.displayName());
        EXPECT_EQ(unified->mlConfiguration().computeUnits, ml::ModelConfiguration{}.computeUnits);
    }
    // The offline variant builds the batch UnifiedAsrManager instead, with a default UnifiedConfig
    // in its layout and the cpuOnly units passed here.
    auto offline = Variant(Variant::parakeetUnifiedOffline15s).createManager(ml::ModelConfiguration{.computeUnits = ml::ComputeUnits::cpuOnly});
    auto* batch = dynamic_cast<UnifiedAsrManager*>(offline.get());
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->layout().config, UnifiedConfig{});
    EXPECT_EQ(batch->displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
    EXPECT_EQ(batch->mlConfiguration().computeUnits, ml::ComputeUnits::cpuOnly);
}

}  // namespace
}  // namespace sonalith
