#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "SlidingWindowTestSupport.hpp"
#include "Support/CtcModelSet.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using slidingwindowtest::CodeRun;
using slidingwindowtest::drain;
using slidingwindowtest::runClip;
using slidingwindowtest::streamClip;
using slidingwindowtest::tinyV3Models;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;
using ::testing::Contains;
using ::testing::StartsWith;

// Three windows: "the quick brown fox hello world", "w120 w121 w122 w123" and "w124 w125".
using slidingwindowtest::kAligned;
using slidingwindowtest::kThirtySeconds;
using slidingwindowtest::kThirtySecondText;

CustomVocabularyContext vocabularyOf(size_t termCount) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("Kubernetes");
    for (size_t index = 1; index < termCount; ++index) vocabulary.terms.emplace_back("term" + std::to_string(index));
    return vocabulary;
}

// The tiny CTC set in the models directory, where the rescorer reads its tokenizer.
class SlidingWindowVocabularyBoostingTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::writeCtcSet(ctcFolder());
        ctcModels = CtcModels::loadDirect(ctcFolder(), CtcModelVariant::ctc110m);
    }

    static fs::path ctcFolder() { return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m); }

    std::shared_ptr<SlidingWindowAsrManager> manager(float tokenProbability = 0.875f) {
        auto made = std::make_shared<SlidingWindowAsrManager>(kAligned);
        made->loadModels(tinyV3Models(tokenProbability));
        return made;
    }

    TemporaryDirectory dataHome;
    ScopedEnvironment xdg{"XDG_DATA_HOME", dataHome.path().c_str()};
    CtcModels ctcModels;
};

TEST_F(SlidingWindowVocabularyBoostingTest, theConfigurationLineTellsALargeVocabulary) {
    for (auto [terms, expected] : std::vector<std::pair<size_t, std::string>>{
             {10, "INFO Vocabulary boosting configured with 10 terms (isLargeVocab: false)"},
             {11, "INFO Vocabulary boosting configured with 11 terms (isLargeVocab: true)"},
             {101, "INFO Vocabulary boosting configured with 101 terms (isLargeVocab: true)"}}) {
        auto recogniser = manager();
        auto lines = testing::logLinesDuring("SlidingWindowASR",
                                             [&] { recogniser->configureVocabularyBoosting(vocabularyOf(terms), ctcModels); });
        EXPECT_THAT(lines, Contains(expected));
    }
}

TEST_F(SlidingWindowVocabularyBoostingTest, aFailedConfigurationLeavesBoostingOff) {
    fs::remove(ctcFolder() / "tokenizer.json");
    fs::remove(ctcFolder() / "vocab.json");
    auto recogniser = manager(0.5f);
    EXPECT_ANY_THROW(recogniser->configureVocabularyBoosting(vocabularyOf(1), ctcModels));
    recogniser->startStreaming();
    streamClip(*recogniser, runClip(kThirtySeconds, 375));
    EXPECT_EQ(recogniser->finish(), kThirtySecondText);
}

// Only the last window's text survives in the volatile transcript when no window is confirmed;
// the final text with boosting is still built from every window.
TEST_F(SlidingWindowVocabularyBoostingTest, theFinalTextKeepsEveryWindow) {
    auto recogniser = manager(0.5f);
    recogniser->configureVocabularyBoosting(vocabularyOf(1), ctcModels);
    recogniser->startStreaming();
    streamClip(*recogniser, runClip(kThirtySeconds, 375));
    EXPECT_EQ(recogniser->finish(), kThirtySecondText);
    EXPECT_EQ(recogniser->volatileTranscript(), "w124 w125");
}

TEST_F(SlidingWindowVocabularyBoostingTest, onlyConfirmedWindowsAreRescoredAndASpotterFailureKeepsTheirText) {
    // A CTC front end that cannot read its input: every spotter call fails.
    CtcModels broken = ctcModels;
    broken.melSpectrogram = tinyV3Models().preprocessor;
    for (float tokenProbability : {0.875f, 0.5f}) {
        auto recogniser = manager(tokenProbability);
        recogniser->configureVocabularyBoosting(vocabularyOf(1), broken);
        auto updates = recogniser->transcriptionUpdates();
        recogniser->startStreaming();
        testing::LogRecorder log("SlidingWindowASR");
        streamClip(*recogniser, runClip(kThirtySeconds, 375));
        EXPECT_EQ(recogniser->finish(), kThirtySecondText);
        const auto lines = log.lines();
        const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("WARN Vocabulary rescoring failed: ");
        });
        EXPECT_EQ(warnings, tokenProbability > 0.85f ? 3 : 0) << tokenProbability;
        const auto received = drain(updates);
        ASSERT_EQ(received.size(), 3u);
        EXPECT_EQ(received[0].text, "the quick brown fox hello world");
    }
}

// A frame holding code c reads as Parakeet token c and as CTC id c - 1. Codes 29 to 32 spell
// "▁ku ber net es" for the CTC model, and the Parakeet vocabulary here reads them "▁cu ber net es":
// the recogniser hears "cubernetes", the CTC evidence says "Kubernetes".
inline const std::map<int, std::string> kMisheardPieces{{29, "\u2581cu"}, {30, "ber"}, {31, "net"}, {32, "es"}};
const std::vector<CodeRun> kPlantedWord{
    {10, 13, 103}, {20, 23, 104}, {30, 32, 29}, {33, 35, 30}, {36, 38, 31}, {39, 41, 32}, {135, 138, 100},
    {139, 142, 101}, {150, 153, 102}, {190, 193, 120}, {200, 203, 121}, {260, 263, 122}, {270, 273, 123},
    {320, 323, 124}, {340, 343, 125},
};

// "Kubernetes" with its ids under the CTC tokenizer, as a vocabulary loaded with CTC tokens has it.
CustomVocabularyContext kubernetesWithCtcTokens() {
    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("Kubernetes", std::nullopt, std::nullopt, std::nullopt, std::vector<int64_t>{28, 29, 30, 31});
    return vocabulary;
}

TEST_F(SlidingWindowVocabularyBoostingTest, boostingReplacesAPlantedWordAndLosesNoWindow) {
    auto plain = std::make_shared<SlidingWindowAsrManager>(kAligned);
    plain->loadModels(tinyV3Models(0.875f, kMisheardPieces));
    plain->startStreaming();
    streamClip(*plain, runClip(kPlantedWord, 375));
    EXPECT_EQ(plain->finish(), "the quick cubernetes hello world w120 w121 w122 w123 w124 w125");

    auto boosted = std::make_shared<SlidingWindowAsrManager>(kAligned);
    boosted->loadModels(tinyV3Models(0.875f, kMisheardPieces));
    boosted->configureVocabularyBoosting(kubernetesWithCtcTokens(), ctcModels);
    auto updates = boosted->transcriptionUpdates();
    boosted->startStreaming();
    streamClip(*boosted, runClip(kPlantedWord, 375));
    EXPECT_EQ(boosted->finish(), "the quick Kubernetes hello world w120 w121 w122 w123 w124 w125");
    const auto received = drain(updates);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0].text, "the quick Kubernetes hello world");
}

}  // namespace
}  // namespace sonalith
