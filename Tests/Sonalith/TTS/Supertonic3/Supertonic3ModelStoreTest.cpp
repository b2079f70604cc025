/*
 * Checks Supertonic3ModelStore over a complete model folder placed by the fixture, so nothing is
 * fetched. Each test builds a store with a vector-estimator option and compute units, calls
 * loadIfNeeded, and then asks for the fixed stages or for an estimator sized to a latent length. A
 * bucketed estimator comes back as the smallest ANE bucket that holds the length, and each bucket
 * loads lazily and only once. A dynamic estimator takes the length as it is. The tests also cover
 * the not-initialized refusal before a load and after an unload, a load that fails part way, and
 * how tts.json is read or kept.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3ModelStore.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Supertonic3Fixture.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Q = Supertonic3Quantization;
using Units = ml::ComputeUnits;

using testing::kSupertonic3NotInitialized;

// Stores over a complete model folder: nothing is fetched.
class Supertonic3ModelStoreTest : public testing::Supertonic3FolderTest {
protected:
    // Each test starts from the full repository copied into the model folder, so every bundle and
    // tts.json are present.
    void SetUp() override {
        placeRepository();
    }
    // Builds an unloaded store over base(). The file names in the bucket tests show that the
    // default option uses the int4 ANE buckets.
    std::shared_ptr<Supertonic3ModelStore> store(Supertonic3VectorEstimator option = Supertonic3VectorEstimator::defaultOption(),
                                                 Units units = Units::all) {
        return std::make_shared<Supertonic3ModelStore>(base(), units, option);
    }
};

// A latent length and the bucket size it must be padded to.
struct BucketCase {
    int64_t latentLength;
    int64_t bucket;
};

class Supertonic3BucketTest : public Supertonic3ModelStoreTest, public ::testing::WithParamInterface<BucketCase> {};

TEST_P(Supertonic3BucketTest, usesTheSmallestBucketThatHoldsTheLatent) {
    const auto loaded = store();
    loaded->loadIfNeeded();
    // padded is the frame count the estimator runs at. For example, 129 does not fit the 128
    // bucket, so it goes to 256.
    const auto [model, padded] = loaded->vectorEstimator(GetParam().latentLength);
    EXPECT_EQ(padded, GetParam().bucket);
    // The bundle name carries the bucket size, which ties the padded length to the model that was
    // actually loaded.
    EXPECT_EQ(model->bundlePath().filename(), "VectorEstimator_L" + std::to_string(GetParam().bucket) + "_int4.mlmodelc");
}

// 128/129 tests both sides of the first bucket boundary, 1 is the smallest length, and 256 and 512
// sit exactly on the larger buckets.
INSTANTIATE_TEST_SUITE_P(Lengths, Supertonic3BucketTest,
                         ::testing::Values(BucketCase{1, 128}, BucketCase{128, 128}, BucketCase{129, 256},
                                           BucketCase{256, 256}, BucketCase{512, 512}),
                         [](const auto& info) { return "length" + std::to_string(info.param.latentLength); });

// The length follows from "tts.json", whose keys the refusal names. An empty latent once went
// padded to the smallest bucket and failed at the vocoder, naming neither.
TEST_F(Supertonic3ModelStoreTest, aLengthNoBucketHoldsIsAnInferenceFailureNamingTheSettings) {
    const auto loaded = store();
    loaded->loadIfNeeded();
    // These are the default tts.json values. The message must quote them because the latent length
    // is derived from them.
    const std::string keys = "(tts.json: sample_rate 44100, base_chunk_size 512, chunk_compress_factor 6)";
    // 513 is one past the largest bucket.
    EXPECT_THAT([&] { loaded->vectorEstimator(513); },
                ThrowsMessage<Supertonic3Error>(StrEq("Supertonic3 vector_estimator inference failed: latent length 513 "
                                                      "exceeds largest ANE bucket 512 " + keys +
                                                      "; use a dynamic VectorEstimator")));
    // Zero frames are refused with the accepted range instead of being padded to 128, and this
    // message carries no advice to switch estimators.
    EXPECT_THAT([&] { loaded->vectorEstimator(0); },
                ThrowsMessage<Supertonic3Error>(StrEq("Supertonic3 vector_estimator inference failed: latent length 0 "
                                                      "is outside the 1 to 512 frames the ANE buckets take " + keys)));
}

TEST_F(Supertonic3ModelStoreTest, aBucketLoadsOnceAndOnlyWhenNeeded) {
    const auto loaded = store();
    // Only the store's own log lines are recorded, while the load and both lookups run.
    const auto lines = testing::logLinesDuring("Supertonic3ModelStore", [&] {
        loaded->loadIfNeeded();
        const auto first = loaded->vectorEstimator(200).first;
        // 200 and 129 both map to the 256 bucket, so the second call must return the same model
        // object without loading again.
        EXPECT_EQ(loaded->vectorEstimator(129).first, first);
    });
    // Exactly one load line for L256 proves that the bucket is cached.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "INFO Loaded VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc"), 1);
    EXPECT_THAT(lines, Contains("INFO Loaded Vocoder.mlmodelc"));
    EXPECT_THAT(lines, Contains("INFO Loading Supertonic-3 CoreML models from " + modelFolder().string() + "\u2026"));
    // No lookup asked for 128 frames or fewer, so L128 must never have been loaded, not even by
    // loadIfNeeded.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("L128") != std::string::npos; }), 0);
}

// The store units asked for, and the units expected on the three fixed stages and on the
// estimator.
struct UnitsCase {
    const char* name;
    Supertonic3VectorEstimator option;
    Units storeUnits;
    Units fixedStages;
    Units estimator;
};

class Supertonic3ComputeUnitsTest : public Supertonic3ModelStoreTest, public ::testing::WithParamInterface<UnitsCase> {};

TEST_P(Supertonic3ComputeUnitsTest, quantisedEstimatorsTakeTheirOwnUnits) {
    const auto loaded = store(GetParam().option, GetParam().storeUnits);
    loaded->loadIfNeeded();
    EXPECT_EQ(loaded->textEncoder()->configuration().computeUnits, GetParam().fixedStages);
    EXPECT_EQ(loaded->durationPredictor()->configuration().computeUnits, GetParam().fixedStages);
    EXPECT_EQ(loaded->vocoder()->configuration().computeUnits, GetParam().fixedStages);
    // Length 10 selects the smallest bucket for the bucketed options. Only the estimator's units
    // vary between cases.
    EXPECT_EQ(loaded->vectorEstimator(10).first->configuration().computeUnits, GetParam().estimator);
}

// With cpuOnly, every model stays on the CPU. With all, the fixed stages keep all, bucketed
// quantised estimators get CPU and Neural Engine, dynamic quantised ones get CPU and GPU, and fp16
// keeps all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Supertonic3ComputeUnitsTest,
    ::testing::Values(
        UnitsCase{"bucketsCpuOnly", Supertonic3VectorEstimator::aneBucketed(Q::int8), Units::cpuOnly, Units::cpuOnly, Units::cpuOnly},
        UnitsCase{"dynamicCpuOnly", Supertonic3VectorEstimator::dynamic(Q::int6), Units::cpuOnly, Units::cpuOnly, Units::cpuOnly},
        UnitsCase{"bucketsAll", Supertonic3VectorEstimator::aneBucketed(Q::int4), Units::all, Units::all, Units::cpuAndNeuralEngine},
        UnitsCase{"dynamicAll", Supertonic3VectorEstimator::dynamic(Q::int4), Units::all, Units::all, Units::cpuAndGPU},
        UnitsCase{"float16All", Supertonic3VectorEstimator::fp16Dynamic(), Units::all, Units::all, Units::all}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supertonic3ModelStoreTest, dynamicEstimatorsRunAtTheLatentsOwnLength) {
    const auto loaded = store(Supertonic3VectorEstimator::dynamic(Q::int8));
    loaded->loadIfNeeded();
    // A dynamic estimator is not padded: 700 frames, past every bucket, come back as 700.
    EXPECT_EQ(loaded->vectorEstimator(700).second, 700);
    // The dynamic bundle's name carries only the quantisation, with no L size.
    EXPECT_EQ(loaded->vectorEstimator(700).first->bundlePath().filename(), "VectorEstimator_int8.mlmodelc");
}

TEST_F(Supertonic3ModelStoreTest, nothingIsHandedOutBeforeALoadOrAfterAnUnload) {
    const auto fresh = store();
    // Each accessor is refused until a load, even the plain path getter.
    EXPECT_THAT([&] { fresh->textEncoder(); }, ThrowsMessage<Supertonic3Error>(StrEq(kSupertonic3NotInitialized)));
    EXPECT_THAT([&] { fresh->vectorEstimator(1); }, ThrowsMessage<Supertonic3Error>(StrEq(kSupertonic3NotInitialized)));
    EXPECT_THAT([&] { fresh->unicodeIndexerURL(); }, ThrowsMessage<Supertonic3Error>(StrEq(kSupertonic3NotInitialized)));
    fresh->loadIfNeeded();
    EXPECT_EQ(fresh->unicodeIndexerURL(), modelFolder() / "unicode_indexer.json");
    fresh->unload();
    // Unlike the model accessors, repoDir still answers after unload.
    EXPECT_EQ(fresh->repoDir(), modelFolder());
    EXPECT_THAT([&] { fresh->vocoder(); }, ThrowsMessage<Supertonic3Error>(StrEq(kSupertonic3NotInitialized)));
    // A store can be loaded again after an unload.
    fresh->loadIfNeeded();
    EXPECT_NO_THROW(fresh->vocoder());
}

// A load that fails after the text encoder must not leave the store looking loaded.
TEST_F(Supertonic3ModelStoreTest, aLoadFailingPartWayLeavesTheStoreEmpty) {
    // Overwriting the vocoder's program with text makes the load fail after the earlier stages
    // have loaded.
    testsupport::writeFile(modelFolder() / "Vocoder.mlmodelc" / "model.mil", "not a program");
    const auto broken = store(Supertonic3VectorEstimator::dynamic(Q::int4));
    EXPECT_THAT([&] { broken->loadIfNeeded(); },
                ThrowsMessage<Supertonic3Error>(StartsWith("Supertonic3 model appears corrupted: Vocoder.mlmodelc (")));
    // The stages already loaded must be dropped, so even the text encoder is refused.
    EXPECT_THAT([&] { broken->textEncoder(); }, ThrowsMessage<Supertonic3Error>(StrEq(kSupertonic3NotInitialized)));
    fs::remove_all(modelFolder() / "Vocoder.mlmodelc");
    // Restoring the bundle from the repository and loading again succeeds, so a failed load does
    // not block a retry.
    fs::copy(repository() / "Vocoder.mlmodelc", modelFolder() / "Vocoder.mlmodelc", fs::copy_options::recursive);
    broken->loadIfNeeded();
    EXPECT_NO_THROW(broken->vocoder());
}

TEST_F(Supertonic3ModelStoreTest, aMissingBucketIsNamedByItsPath) {
    const auto loaded = store();
    loaded->loadIfNeeded();
    // The bucket can be deleted after loadIfNeeded because buckets load lazily. The failure
    // appears at the lookup and names the path relative to the model folder.
    fs::remove_all(modelFolder() / "VectorEstimatorVariants" / "VectorEstimator_L256_int4.mlmodelc");
    EXPECT_THAT([&] { loaded->vectorEstimator(129); },
                ThrowsMessage<Supertonic3Error>(StrEq(
                    "Supertonic3 model file not found: VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc")));
}

// The contents to write as tts.json, the config the store should end with, and whether one decode
// warning is expected.
struct ConfigCase {
    const char* name;
    std::string ttsJson;
    Supertonic3Config expected;
    bool warns;
};

class Supertonic3StoreConfigTest : public Supertonic3ModelStoreTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(Supertonic3StoreConfigTest, readsTtsJsonOrKeepsWhatItHad) {
    testsupport::writeFile(modelFolder() / "tts.json", GetParam().ttsJson);
    const auto loaded = store(Supertonic3VectorEstimator::dynamic(Q::int8));
    std::vector<std::string> warnings;
    // Only the lines starting with WARN are kept.
    for (const auto& line : testing::logLinesDuring("Supertonic3ModelStore", [&] { loaded->loadIfNeeded(); })) {
        if (line.starts_with("WARN")) warnings.push_back(line);
    }
    EXPECT_EQ(loaded->config(), GetParam().expected);
    if (GetParam().warns) {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], StartsWith("WARN Failed to decode tts.json ("));
        EXPECT_THAT(warnings[0], HasSubstr("); using compile-time defaults"));
    } else {
        EXPECT_THAT(warnings, IsEmpty());
    }
}

// The first case adds an unknown key x, which must be ignored. A missing latent_dim or a
// base_chunk_size of 0 rejects the whole file, so none of its four values is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, Supertonic3StoreConfigTest,
    ::testing::Values(
        ConfigCase{"fromTheFile",
                   R"({"ae": {"sample_rate": 48000, "base_chunk_size": 256}, "x": 1, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})",
                   Supertonic3Config{{48000, 256}, {4, 8}}, false},
        ConfigCase{"missingKeyKeepsAllFourDefaults",
                   R"({"ae": {"sample_rate": 48000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4}})",
                   Supertonic3Config::defaults(), true},
        ConfigCase{"valueBelowOneIsMalformed",
                   R"({"ae": {"sample_rate": 48000, "base_chunk_size": 0}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})",
                   Supertonic3Config::defaults(), true},
        ConfigCase{"notJson", "{", Supertonic3Config::defaults(), true}),
    [](const auto& info) { return std::string(info.param.name); });

// A good file is loaded first. After unload it is replaced by a JSON array, which is valid JSON
// but not an object. The reload must keep 22050 from the first load rather than fall back to the
// defaults.
TEST_F(Supertonic3ModelStoreTest, aMalformedFileKeepsTheConfigurationOfTheEarlierLoad) {
    const auto loaded = store(Supertonic3VectorEstimator::dynamic(Q::int8));
    testsupport::writeFile(modelFolder() / "tts.json",
                           R"({"ae": {"sample_rate": 22050, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})");
    loaded->loadIfNeeded();
    loaded->unload();
    testsupport::writeFile(modelFolder() / "tts.json", "[]");
    // The log lines are captured and not examined; only the config is checked.
    testing::logLinesDuring("Supertonic3ModelStore", [&] { loaded->loadIfNeeded(); });
    EXPECT_EQ(loaded->config().ae.sampleRate, 22050);
}

}  // namespace
}  // namespace sonalith
