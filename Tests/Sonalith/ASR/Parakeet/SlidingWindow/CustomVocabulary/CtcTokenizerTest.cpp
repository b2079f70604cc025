/*
 * Checks that CtcTokenizer loads a BPE tokenizer.json from a folder and encodes text with and
 * without the word-boundary marker. It also covers how encodeVariants merges equal forms, the
 * wording of its load errors, and which folder the no-argument load reads. Each test writes its
 * JSON into a temporary directory before calling load.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Ids = std::vector<int64_t>;

// The merges apply in order. With the marker, "Kube" is lowercased to "▁ k u b e", then becomes "▁
// ku b e", then "▁ku b e", then "▁ku be", giving ids 6 and 8. Without the marker the same steps
// give "ku be", ids 7 and 8.
constexpr const char* kTokenizer = R"({"model": {"type": "BPE",
    "vocab": {"<unk>": 0, "▁": 1, "k": 2, "u": 3, "b": 4, "e": 5, "▁ku": 6, "ku": 7, "be": 8, "a": 9},
    "merges": ["k u", "▁ ku", "b e"]}})";

// std::ofstream truncates an existing file, so a later call replaces the tokenizer in the same
// folder. identicalVariantsCollapseToOne relies on this.
void writeTokenizer(const fs::path& folder, const std::string& json = kTokenizer) {
    fs::create_directories(folder);
    std::ofstream(folder / "tokenizer.json", std::ios::binary) << json;
}

TEST(CtcTokenizerTest, encodesWithAndWithoutTheWordBoundary) {
    testsupport::TemporaryDirectory directory;
    writeTokenizer(directory.path());
    const auto tokenizer = CtcTokenizer::load(directory.path());
    EXPECT_THAT(tokenizer->encode("Kube"), ElementsAre(6, 8));
    EXPECT_THAT(tokenizer->encodeWithoutBoundary("Kube"), ElementsAre(7, 8));
    // The boundary form comes first and the form without the marker second; both are kept because
    // they differ.
    EXPECT_THAT(tokenizer->encodeVariants("Kube"), ElementsAre(Ids{6, 8}, Ids{7, 8}));
    // Empty text still yields the marker on its own (id 1) when the boundary is added, but nothing
    // without it. The two variants therefore stay distinct.
    EXPECT_THAT(tokenizer->encode(""), ElementsAre(1));
    EXPECT_THAT(tokenizer->encodeWithoutBoundary(""), IsEmpty());
    EXPECT_THAT(tokenizer->encodeVariants(""), ElementsAre(Ids{1}, Ids{}));
}

TEST(CtcTokenizerTest, identicalVariantsCollapseToOne) {
    testsupport::TemporaryDirectory directory;
    // Without a piece for the marker the boundary form carries one more id.
    writeTokenizer(directory.path(), R"({"model": {"type": "BPE", "vocab": {"a": 9}, "merges": []}})");
    const auto tokenizer = CtcTokenizer::load(directory.path());
    // This vocabulary has no "▁" piece, so the marker comes out as id 0 and the boundary form is
    // one id longer than the plain {9}.
    EXPECT_THAT(tokenizer->encodeVariants("a"), ElementsAre(Ids{0, 9}, Ids{9}));
    // Here "▁a" and "a" share id 9, so both forms encode to {9} and encodeVariants keeps a single
    // copy.
    writeTokenizer(directory.path(), R"({"model": {"type": "BPE", "vocab": {"▁a": 9, "a": 9}, "merges": ["▁ a"]}})");
    // load reads the file again on each call, so the rewritten tokenizer is the one that takes
    // effect.
    EXPECT_THAT(CtcTokenizer::load(directory.path())->encodeVariants("a"), ElementsAre(Ids{9}));
}

TEST(CtcTokenizerTest, loadFailuresNameTheFolderOrWrapTheLoader) {
    testsupport::TemporaryDirectory directory;
    // With no tokenizer.json at all, the message names the folder that was searched, not the file
    // path.
    EXPECT_THAT([&] { CtcTokenizer::load(directory.path()); },
                ThrowsMessage<CtcTokenizerError>(StrEq("tokenizer.json not found at " + directory.path().string())));
    // Errors from the underlying loader are wrapped: the prefix "Failed to initialize HuggingFace
    // tokenizer: " is put in front of the loader's own message.
    writeTokenizer(directory.path(), R"({"model": {"type": "WordPiece"}})");
    EXPECT_THAT([&] { CtcTokenizer::load(directory.path()); },
                ThrowsMessage<CtcTokenizerError>(StrEq("Failed to initialize HuggingFace tokenizer: Unsupported "
                                                       "tokenizer type: WordPiece. Only 'BPE' is supported.")));
    // A BPE model with a vocab but no merges fails inside the loader. The error's kind is
    // initializationFailed, and `underlying` keeps the original BpeTokenizerError so it can be
    // rethrown.
    writeTokenizer(directory.path(), R"({"model": {"type": "BPE", "vocab": {}}})");
    try {
        CtcTokenizer::load(directory.path());
        FAIL() << "expected a failure";
    } catch (const CtcTokenizerError& error) {
        EXPECT_EQ(error.kind, CtcTokenizerError::Kind::initializationFailed);
        EXPECT_STREQ(error.what(), "Failed to initialize HuggingFace tokenizer: Missing required field: model.merges");
        EXPECT_THROW(std::rethrow_exception(error.underlying), BpeTokenizerError);
    }
    // These factory functions build the remaining messages directly, without touching the file
    // system.
    EXPECT_STREQ(CtcTokenizerError::missingFile("vocab.json", "/m").what(), "Missing required file 'vocab.json' in /m");
    EXPECT_STREQ(CtcTokenizerError::applicationSupportNotFound().what(), "Application Support directory not found");
}

TEST(CtcTokenizerTest, defaultFolderIsAlwaysTheSmallModelsFolder) {
    testsupport::TemporaryDirectory dataHome;
    // The default directory is derived from XDG_DATA_HOME, which ScopedEnvironment sets only for
    // this test's scope.
    const testsupport::ScopedEnvironment environment("XDG_DATA_HOME", dataHome.path().string());
    const fs::path expected = dataHome.path() / "Sonalith" / "Models" / "parakeet-ctc-110m-coreml";
    EXPECT_EQ(CtcTokenizer::getCtcModelDirectory(), expected);
    // A tokenizer placed in the 0.6b folder is ignored. The no-argument load looks only in the
    // 110m folder, and still reports that folder as missing.
    writeTokenizer(dataHome.path() / "Sonalith" / "Models" / "parakeet-ctc-0.6b-coreml");
    EXPECT_THAT([&] { CtcTokenizer::load(); },
                ThrowsMessage<CtcTokenizerError>(StrEq("tokenizer.json not found at " + expected.string())));
    writeTokenizer(expected);
    // "ku" with the boundary merges to "▁ku", id 6.
    EXPECT_THAT(CtcTokenizer::load()->encode("ku"), ElementsAre(6));
}

}  // namespace
}  // namespace sonalith
