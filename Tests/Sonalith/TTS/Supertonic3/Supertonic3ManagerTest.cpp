/*
 * Drives Supertonic3Manager end to end over the tiny Supertonic-3 set, covering initialization,
 * synthesis across chunks, cleanup, and the refusals that come before any model runs. Expected
 * audio is built per chunk from the set's helpers, because each chunk of the tiny set is a run of
 * one value whose length follows from its processed text, the voice and the speed. Chunks are
 * joined by runs of exact zeros, so counting zero runs shows how many chunks the text was cut into
 * and how long each silence lasts. One fixture serves the repository from a local registry; the
 * other copies it into the cache folder and stays offline.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3Manager.hpp"

#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "Supertonic3Fixture.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>

#include <cmath>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace ts = testsupport;

using testing::kM1;
using testing::kSupertonic3NotInitialized;

struct ChunkAudio {
    std::vector<float> samples;
    float duration;
};

// What the tiny set says one chunk sounds like, from its text as the encoder sees it.
ChunkAudio expectedChunk(const std::string& processed, float speed = Supertonic3Constants::defaultSpeed) {
    const float duration = ts::supertonic3ScaledDuration(ts::supertonic3ExpectedRawDuration(processed, kM1), speed);
    return {std::vector<float>(static_cast<size_t>(ts::supertonic3ExpectedSampleCount(duration)),
                               ts::supertonic3ExpectedValue(processed, kM1)),
            duration};
}

// The runs of exact zeros in `samples`, by length.
std::vector<size_t> zeroRuns(const std::vector<float>& samples) {
    // Only exact zeros count, and a run still open at the end is kept, so trailing silence would
    // show up too.
    std::vector<size_t> runs;
    size_t run = 0;
    for (float sample : samples) {
        if (sample == 0.0f) {
            ++run;
        } else if (run > 0) {
            runs.push_back(run);
            run = 0;
        }
    }
    if (run > 0) runs.push_back(run);
    return runs;
}

// One step keeps the tiny set's arithmetic exact; the silence, the chunking and the sums are
// what these tests look at.
class Supertonic3ManagerTest : public testing::Supertonic3RegistryTest {
protected:
    Supertonic3VoiceStyle m1() { return Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, base()); }
};

// Managers over a complete model folder, offline.
class Supertonic3LocalManagerTest : public testing::Supertonic3FolderTest {
protected:
    // Copies the complete set before each test, so managers initialize offline and m1() finds its
    // file.
    void SetUp() override { placeRepository(); }
    Supertonic3VoiceStyle m1() { return Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, base()); }
};

TEST_F(Supertonic3ManagerTest, speaksThreeChunksFromTheRegistryJoinedBySilence) {
    Supertonic3Manager manager(base());
    // A new manager reports unavailable until initialize succeeds.
    EXPECT_FALSE(manager.isAvailable());
    // Initializing twice logs only one ready line.
    const auto lines = testing::logLinesDuring("Supertonic3Manager", [&] {
        manager.initialize();
        manager.initialize();
    });
    EXPECT_THAT(lines, ElementsAre("INFO Supertonic-3 ready (compute units: all)"));
    EXPECT_TRUE(manager.isAvailable());

    const std::string text =
        "The quick brown fox jumps over the lazy dog, and then it runs away. It was a fine day and all of "
        "the birds sang in the tall trees. Bye for now";
    // The chunker cuts at sentence ends within 70 characters, and the last fragment has no full
    // stop.
    ASSERT_THAT(Supertonic3TextChunker::chunk(text, 70),
                ElementsAre("The quick brown fox jumps over the lazy dog, and then it runs away.", "It was a fine day and all of the birds sang in the tall trees.", "Bye for now"));
    const Supertonic3Audio audio = manager.synthesize(text, "en", m1(), 1);
    // Each chunk is wrapped in its language tags; the third chunk gains a full stop before
    // synthesis.
    const ChunkAudio first = expectedChunk("<en>The quick brown fox jumps over the lazy dog, and then it runs away.</en>");
    const ChunkAudio second = expectedChunk("<en>It was a fine day and all of the birds sang in the tall trees.</en>");
    const ChunkAudio third = expectedChunk("<en>Bye for now.</en>");
    std::vector<float> expected = first.samples;
    for (const ChunkAudio* chunk : {&second, &third}) {
        // The 2205 zeros are the default silence, 0.05 s × 44100 Hz, and they go only between
        // chunks, not before the first chunk or after the last.
        expected.insert(expected.end(), 2205, 0.0f);
        expected.insert(expected.end(), chunk->samples.begin(), chunk->samples.end());
    }
    EXPECT_EQ(zeroRuns(audio.samples), (std::vector<size_t>{2205, 2205}));
    EXPECT_EQ(audio.samples, expected);
    // Each join adds its 0.05 s of silence to the reported duration.
    EXPECT_EQ(audio.duration, first.duration + (second.duration + 0.05f) + (third.duration + 0.05f));

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    // After cleanup, synthesize refuses with the not-initialized error.
    EXPECT_THAT([&] { manager.synthesize(text, "en", m1()); }, ThrowsMessage<Supertonic3Error>(StrEq(kSupertonic3NotInitialized)));

    // The folder is complete now: a new manager needs no network.
    registry_.clearRequests();
    ModelHub::setOfflineMode(true);
    Supertonic3Manager offline(base());
    offline.initialize();
    EXPECT_EQ(offline.synthesize(text, "en", m1(), 1).samples, expected);
    EXPECT_EQ(registry_.requestCount(), 0u);
}

struct LanguageCase {
    const char* language;
    size_t chunks;
};

class Supertonic3ChunkLimitTest : public Supertonic3LocalManagerTest, public ::testing::WithParamInterface<LanguageCase> {};

// 64 characters of words: one chunk at 70, two at 57.
TEST_P(Supertonic3ChunkLimitTest, koreanAndJapaneseCutAt57) {
    // The expected counts show that only ko and ja use the shorter limit; en, fr and na keep this
    // text as one chunk.
    Supertonic3Manager manager(base());
    manager.initialize();
    const std::string text = "aaaaaaa bbbbbbb ccccccc ddddddd eeeeeee fffffff ggggggg hhhhhhh";
    const Supertonic3Audio audio = manager.synthesize(text, GetParam().language, m1(), 1);
    // n chunks are joined by n-1 silences, so the number of zero runs gives the chunk count minus
    // one.
    EXPECT_EQ(zeroRuns(audio.samples).size(), GetParam().chunks - 1);
}

INSTANTIATE_TEST_SUITE_P(Languages, Supertonic3ChunkLimitTest,
                         ::testing::Values(LanguageCase{"ko", 2}, LanguageCase{"ja", 2}, LanguageCase{"en", 1},
                                           LanguageCase{"fr", 1}, LanguageCase{"na", 1}),
                         [](const auto& info) { return std::string(info.param.language); });

TEST_F(Supertonic3LocalManagerTest, oneChunkIsReturnedAsItIsAndNoSilenceJoinsDirectly) {
    Supertonic3Manager manager(base());
    manager.initialize();
    // A single chunk comes back with no silence added and with its own duration; speed 1.0 is
    // passed to both sides.
    const Supertonic3Audio one = manager.synthesize("Hi there.", "de", m1(), 1, 1.0f);
    const ChunkAudio expected = expectedChunk("<de>Hi there.</de>", 1.0f);
    EXPECT_EQ(one.samples, expected.samples);
    EXPECT_EQ(one.duration, expected.duration);

    // A silence of 0 joins the two paragraphs with nothing between them, giving exactly twice the
    // samples and twice the duration.
    const Supertonic3Audio joined = manager.synthesize("Hi there.\n\nHi there.", "de", m1(), 1, 1.0f, 0.0f);
    EXPECT_EQ(joined.samples.size(), 2 * expected.samples.size());
    EXPECT_EQ(joined.duration, expected.duration + expected.duration);
}

TEST_F(Supertonic3LocalManagerTest, textAndLanguageFailures) {
    Supertonic3Manager manager(base());
    manager.initialize();
    // Whitespace-only text with the unknown language "xx" reports empty text, so the text is
    // checked before the language.
    EXPECT_THAT([&] { manager.synthesize(" \n ", "xx", m1()); },
                ThrowsMessage<Supertonic3Error>(StrEq("Supertonic3 received empty text after normalization.")));
    // Language codes are matched exactly: "KO" fails even though "ko" is supported.
    EXPECT_THAT([&] { manager.synthesize("Hallo", "KO", m1()); },
                ThrowsMessage<Supertonic3Error>(StrEq(
                    "Supertonic3 unsupported language 'KO'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, "
                    "fr, hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na")));
}

struct SilenceCase {
    const char* name;
    float silence;
    int totalSteps;
    std::string message;
};

class Supertonic3RefusedValueTest : public Supertonic3LocalManagerTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(Supertonic3RefusedValueTest, isRefusedBeforeAnyChunkIsSpoken) {
    Supertonic3Manager manager(base());
    manager.initialize();
    // With the text encoder gone, any use of the models could not succeed, so getting the expected
    // message shows that the check runs before the first chunk.
    fs::remove_all(modelFolder() / "TextEncoder.mlmodelc");  // no model is touched on the way to the refusal
    EXPECT_THAT([&] { manager.synthesize("One. Two.", "en", m1(), GetParam().totalSteps, 1.0f, GetParam().silence); },
                ThrowsMessage<Supertonic3Error>(StrEq(GetParam().message)));
}

// The shared start of the message for silences whose sample count is not finite or does not fit in
// 32 bits; each case appends its value and ")".
const std::string kSilenceRule = "Supertonic3 invalid silenceDuration: seconds \u00d7 sample rate (tts.json: sample_rate "
                                 "44100) must be finite and fit a 32-bit sample count (got ";

// 1e6 s × 44100 Hz is 4.41e10 samples, well past the 32-bit limit of about 2.15e9. Negative
// silences, including -inf, fall under a separate rule, and negative step counts under a third.
INSTANTIATE_TEST_SUITE_P(
    Cases, Supertonic3RefusedValueTest,
    ::testing::Values(SilenceCase{"infinite", INFINITY, 1, kSilenceRule + "inf)"},
                      SilenceCase{"notANumber", NAN, 1, kSilenceRule + "nan)"},
                      SilenceCase{"tooLong", 1.0e6f, 1, kSilenceRule + "1e+06)"},
                      // It would add no samples yet take its length off the reported duration.
                      SilenceCase{"negative", -1.0f, 1, "Supertonic3 invalid silenceDuration: must not be negative (got -1.0)"},
                      SilenceCase{"minusInfinity", -INFINITY, 1,
                                  "Supertonic3 invalid silenceDuration: must not be negative (got -inf)"},
                      SilenceCase{"negativeSteps", 0.05f, -2, "Supertonic3 invalid totalSteps: must not be negative (got -2)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A rate too large for the silence between chunks is the set's, and named as such.
TEST_F(Supertonic3LocalManagerTest, aRateTooLargeForTheSilenceIsNamedWithItsFile) {
    // A sample rate of 1e12 turns even the default 0.05 s silence into 5e10 samples, so the
    // message names the rate from tts.json.
    testsupport::writeFile(modelFolder() / "tts.json", Supertonic3Config{{1000000000000, 512}, {6, 24}}.toJson());
    Supertonic3Manager manager(base());
    manager.initialize();
    EXPECT_THAT([&] { manager.synthesize("One. Two.", "en", m1()); },
                ThrowsMessage<Supertonic3Error>(StrEq(
                    "Supertonic3 invalid silenceDuration: seconds \u00d7 sample rate (tts.json: sample_rate 1000000000000) "
                    "must be finite and fit a 32-bit sample count (got 0.05)")));
}

TEST_F(Supertonic3LocalManagerTest, aBadCodePointTableLeavesTheManagerNotReady) {
    // An object where an array is expected makes initialize throw.
    testsupport::writeFile(modelFolder() / "unicode_indexer.json", R"({"a": 1})");
    Supertonic3Manager manager(base());
    EXPECT_THAT([&] { manager.initialize(); },
                ThrowsMessage<Supertonic3Error>(StartsWith("Supertonic3 unicode_indexer.json load failed: ")));
    // The failed initialize leaves the manager unavailable; once the file is rewritten as an
    // array, a second initialize on the same manager succeeds.
    EXPECT_FALSE(manager.isAvailable());
    testsupport::writeFile(modelFolder() / "unicode_indexer.json", "[0, 1, 2]");
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(Supertonic3LocalManagerTest, cleanupOfANewManagerDoesNothing) {
    Supertonic3Manager manager(base());
    // Calling cleanup on a manager that was never initialized is allowed, even twice, and it
    // leaves the manager unavailable.
    manager.cleanup();
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    // An empty style is passed, but the not-initialized check fires first.
    EXPECT_THAT([&] { manager.synthesize("Hi", "en", Supertonic3VoiceStyle{}); },
                ThrowsMessage<Supertonic3Error>(StrEq(kSupertonic3NotInitialized)));
}

TEST_F(Supertonic3ManagerTest, downloadAndCreateHandsBackAReadyManagerOrTheError) {
    // cpuOnly and the dynamic int8 estimator are passed explicitly, and the manager that comes
    // back is already available.
    EXPECT_TRUE(Supertonic3Manager::downloadAndCreate(base(), ml::ComputeUnits::cpuOnly,
                                                      Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8))
                    ->isAvailable());
    // Offline with an empty folder, the failure surfaces as a download error.
    ModelHub::setOfflineMode(true);
    EXPECT_THAT([&] { Supertonic3Manager::downloadAndCreate(home_.path() / "empty"); },
                ThrowsMessage<Supertonic3Error>(StartsWith("Supertonic3 download failed: ")));
}

}  // namespace
}  // namespace sonalith
