#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include "Support/ModelBundleBuilder.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class ARPALanguageModelTest : public ::testing::Test {
protected:
    // Loads `text` as a file and keeps what was written to standard error.
    ARPALanguageModel load(const std::string& text) {
        const fs::path path = directory_.path() / "model.arpa";
        std::ofstream(path, std::ios::binary) << text;
        ARPALanguageModel model;
        log_ = testing::captureStandardStreams([&] { model = ARPALanguageModel::load(path); }).standardError;
        return model;
    }

    testsupport::TemporaryDirectory directory_;
    std::string log_;
};

TEST_F(ARPALanguageModelTest, readsUnigramsAndBigramsInNaturalLog) {
    const ARPALanguageModel model = load(
        "\\data\\\nngram 1=3\nngram 2=1\n\n\\1-grams:\n-1.0\tthe\t-0.5\n-1.5\thello\n-2\tnew\tjunk\n"
        "\\2-grams:\n-0.5\tnew\tyork\n-0.25\tnew\tyork\t-0.1\n\\3-grams:\n-0.1\ta\tb\tc\n\\end\\\n");
    ASSERT_EQ(model.unigrams.size(), 3u);
    EXPECT_FLOAT_EQ(model.unigrams.at("the").logProb, -2.3025851f);
    EXPECT_FLOAT_EQ(model.unigrams.at("the").backoff, -1.1512926f);
    EXPECT_FLOAT_EQ(model.unigrams.at("hello").logProb, -3.4538777f);
    EXPECT_FLOAT_EQ(model.unigrams.at("hello").backoff, 0.0f);
    EXPECT_FLOAT_EQ(model.unigrams.at("new").backoff, 0.0f);  // not a number, no warning
    // The later line for a pair replaces the earlier one.
    EXPECT_FLOAT_EQ(model.bigrams.at("new").at("york").logProb, -0.25f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.bigrams.at("new").at("york").backoff, -0.1f * 2.3025851f);
    EXPECT_EQ(model.bigrams.size(), 1u);
    EXPECT_EQ(log_, "");
}

TEST_F(ARPALanguageModelTest, linesAreTrimmedAndTheEndMarkerStopsReading) {
    const ARPALanguageModel model =
        load("\\data\\\r\n  \\1-grams:  \r\n-1\tcrlf\r\n\t-1\tindented\n\\end\\\n-1\tafter\n");
    EXPECT_TRUE(model.unigrams.contains("crlf"));
    EXPECT_TRUE(model.unigrams.contains("indented"));
    EXPECT_FALSE(model.unigrams.contains("after"));
    // No end marker and no final line feed: the last line still counts.
    EXPECT_TRUE(load("\\1-grams:\n-1\tlast").unigrams.contains("last"));
    EXPECT_TRUE(load("\\data\\\nngram 1=0\n\\end\\\n").unigrams.empty());
    EXPECT_EQ(log_, "");
}

TEST_F(ARPALanguageModelTest, malformedLinesWarnAndAreSkipped) {
    const ARPALanguageModel model = load("\\1-grams:\n-1.0 spaced\n-1\tok\nx\tbad\n\\2-grams:\n-1\tonly\n-1\ta\tb\n");
    EXPECT_THAT(log_, HasSubstr("[WARN] [Sonalith.ARPALanguageModel] Skipping malformed ARPA line: -1.0 spaced\n"));
    EXPECT_THAT(log_, HasSubstr("] Skipping malformed ARPA line: x\tbad\n"));
    EXPECT_THAT(log_, Not(HasSubstr("only")));  // too few fields: dropped silently
    EXPECT_EQ(model.unigrams.size(), 1u);
    EXPECT_TRUE(model.bigrams.at("a").contains("b"));
    EXPECT_FALSE(model.bigrams.contains("only"));
}

TEST_F(ARPALanguageModelTest, anInvalidUtf8LineIsSkippedAndLaterEntriesLoad) {
    const ARPALanguageModel model = load("\\1-grams:\n-1\tbefore\n-1\tbro\xffken\n-1\tafter\n\\2-grams:\n-1\tx\xc3\n");
    EXPECT_TRUE(model.unigrams.contains("before"));
    EXPECT_TRUE(model.unigrams.contains("after"));
    EXPECT_EQ(model.unigrams.size(), 2u);
    EXPECT_TRUE(model.bigrams.empty());
    EXPECT_THAT(log_, HasSubstr("Skipping malformed ARPA line: -1\tbro\uFFFDken\n"));
    EXPECT_THAT(log_, HasSubstr("Skipping malformed ARPA line: -1\tx\uFFFD\n"));
}

TEST_F(ARPALanguageModelTest, linesLongerThanOneReadChunk) {
    const std::string word(200000, 'w');
    const ARPALanguageModel model = load("\\1-grams:\n-1\t" + word + "\n-2\tshort\n");
    EXPECT_TRUE(model.unigrams.contains(word));
    EXPECT_TRUE(model.unigrams.contains("short"));
}

TEST_F(ARPALanguageModelTest, scoring) {
    const ARPALanguageModel empty;
    EXPECT_FLOAT_EQ(empty.score("any", std::nullopt), -23.026f);
    EXPECT_FLOAT_EQ(empty.score("any", "prev"), -23.026f);
    const ARPALanguageModel model = load("\\1-grams:\n-1\tnew\t-0.5\n-2\tyork\n-3\tcity\n\\2-grams:\n-0.1\tnew\tyork\n");
    EXPECT_FLOAT_EQ(model.score("york", "new"), -0.1f * 2.3025851f);  // the bigram alone, no backoff
    EXPECT_FLOAT_EQ(model.score("city", "new"), (-0.5f - 3.0f) * 2.3025851f);
    EXPECT_FLOAT_EQ(model.score("city", "unknown"), -3.0f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.score("city", std::nullopt), -3.0f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.score("unseen", "new"), -0.5f * 2.3025851f - 23.026f);
    EXPECT_FLOAT_EQ(model.score("York", "new"), -0.5f * 2.3025851f - 23.026f);  // words compare as written
}

TEST_F(ARPALanguageModelTest, unopenableFileNamesThePath) {
    const fs::path missing = directory_.path() / "missing.arpa";
    EXPECT_THAT([&] { ARPALanguageModel::load(missing); },
                ThrowsMessage<ARPAError>(StrEq("Cannot open ARPA file: " + missing.string())));
}

}  // namespace
}  // namespace sonalith
