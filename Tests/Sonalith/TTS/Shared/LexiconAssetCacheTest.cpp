/*
 * Tests how LexiconAssetCache loads us_lexicon_cache.json from a folder into two tables. "lower"
 * fills word and "caseSensitive" fills caseSensitive, each pronunciation filtered to a caller's
 * allowed tokens in file order. Once a load yields a non-empty case-sensitive table, later calls
 * return without reading, even for another folder. An empty case-sensitive table makes the next
 * call read again. Failures throw TTSError, keep or empty the tables as each case states, and
 * leave the next call to read the file afresh.
 */
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/Shared/TTSError.hpp"
#include "Support/ModelBundleBuilder.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;
using testsupport::TemporaryDirectory;

// Tokens that appear in the files below but are missing here ("X", "Y", "j", "u") are the ones
// filtering must drop.
const std::unordered_set<std::string> allowed{"h", "\u0259", "l", "o\u028a", "w", "\u025c"};

class LexiconFolder {
public:
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the cache reads it; trunc replaces any earlier content.
    void write(const std::string& json) const { std::ofstream(path() / "us_lexicon_cache.json", std::ios::trunc) << json; }
    const fs::path& path() const { return directory_.path(); }

private:
    TemporaryDirectory directory_;
};

// "hello" loses X but keeps its order, "zzz" keeps an entry with no tokens, "US" keeps only ɜ, and
// the extra "version" key is ignored.
constexpr const char* goodLexicon =
    R"({"lower": {"hello": ["h", "\u0259", "X", "l", "o\u028a"], "zzz": ["X", "Y"]},)"
    R"( "caseSensitive": {"US": ["j", "u", "\u025c"]}, "version": 3})";

// An empty case-sensitive table, so each later ensureLoaded reads the file again.
constexpr const char* emptyCaseSensitiveLexicon = R"({"lower": {"hello": ["h", "X", "l"]}, "caseSensitive": {}})";

TEST(LexiconAssetCacheTest, keepsEveryWordWithOnlyItsAllowedTokensInFileOrder) {
    LexiconFolder folder;
    folder.write(goodLexicon);
    LexiconAssetCache cache;
    // Before any load, lexicons() gives empty tables rather than failing.
    EXPECT_THAT(cache.lexicons().word, IsEmpty());

    cache.ensureLoaded(folder.path(), allowed);
    const LexiconAssetCache::Lexicons lexicons = cache.lexicons();
    EXPECT_THAT(lexicons.word, UnorderedElementsAre(Pair("hello", ElementsAre("h", "\u0259", "l", "o\u028a")),
                                                    Pair("zzz", IsEmpty())));
    EXPECT_THAT(lexicons.caseSensitive, UnorderedElementsAre(Pair("US", ElementsAre("\u025c"))));
}

TEST(LexiconAssetCacheTest, wordsAndTokensMatchUnderCanonicalEquivalence) {
    LexiconFolder folder;
    // The file spells the word decomposed and the token precomposed; the caller the other way round.
    folder.write(R"({"lower": {"cafe\u0301": ["k", "\u00e4"]}, "caseSensitive": {"X": []}})");
    LexiconAssetCache cache;
    cache.ensureLoaded(folder.path(), {"k", "a\u0308"});
    const auto lexicons = cache.lexicons();
    ASSERT_TRUE(lexicons.word.contains(canonicalKey("caf\u00e9")));
    // The stored token keeps the file's precomposed spelling, not the caller's decomposed one.
    EXPECT_THAT(lexicons.word.at(canonicalKey("caf\u00e9")), ElementsAre("k", "\u00e4"));
}

TEST(LexiconAssetCacheTest, aLoadWithCaseSensitiveEntriesIsNotRepeated) {
    LexiconFolder folder;
    folder.write(goodLexicon);
    LexiconAssetCache cache;
    cache.ensureLoaded(folder.path(), allowed);
    // Another folder and an empty token set neither throw nor change anything: "hello" still has
    // its four tokens, so no read took place.
    EXPECT_NO_THROW(cache.ensureLoaded(folder.path() / "elsewhere", {}));
    EXPECT_EQ(cache.lexicons().word.at("hello").size(), 4u);
}

TEST(LexiconAssetCacheTest, anEmptyCaseSensitiveTableIsReadAgainWithTheNewTokenSet) {
    LexiconFolder folder;
    folder.write(emptyCaseSensitiveLexicon);
    LexiconAssetCache cache;
    cache.ensureLoaded(folder.path(), {"h"});
    EXPECT_THAT(cache.lexicons().word.at("hello"), ElementsAre("h"));
    cache.ensureLoaded(folder.path(), {"l", "X"});
    // The second read filters with the new set and keeps the file's order, so X comes before l.
    EXPECT_THAT(cache.lexicons().word.at("hello"), ElementsAre("X", "l"));
}

TEST(LexiconAssetCacheTest, twoCallersAtOnceBothFindTheTablesLoaded) {
    LexiconFolder folder;
    folder.write(goodLexicon);
    LexiconAssetCache cache;
    // Both calls run at once, and both must return with the two-word table in place.
    std::thread other([&] { cache.ensureLoaded(folder.path(), allowed); });
    cache.ensureLoaded(folder.path(), allowed);
    other.join();
    EXPECT_EQ(cache.lexicons().word.size(), 2u);
}

struct FailureCase {
    const char* name;
    std::optional<std::string> fileContent;  // none: no file at all
    std::string message;
    bool leavesPreviousTables;               // else the cache is emptied
};

class LexiconAssetCacheFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Each failure follows a successful load whose case-sensitive table was empty, so the failing
// call really reads the file, and the state it leaves shows.
TEST_P(LexiconAssetCacheFailureTest, failsWithItsMessageAndLeavesTheStateItNames) {
    LexiconFolder folder;
    folder.write(emptyCaseSensitiveLexicon);
    LexiconAssetCache cache;
    cache.ensureLoaded(folder.path(), allowed);
    if (GetParam().fileContent) {
        folder.write(*GetParam().fileContent);
    } else {
        fs::remove(folder.path() / "us_lexicon_cache.json");
    }

    // ThrowsMessage with StrEq requires the full what() text to match exactly.
    EXPECT_THAT([&] { cache.ensureLoaded(folder.path(), allowed); }, ThrowsMessage<TTSError>(StrEq(GetParam().message)));
    if (GetParam().leavesPreviousTables) {
        // The tables left by the first load: "hello" filtered to h and l.
        EXPECT_THAT(cache.lexicons().word.at("hello"), ElementsAre("h", "l"));
    } else {
        EXPECT_THAT(cache.lexicons().word, IsEmpty());
        EXPECT_THAT(cache.lexicons().caseSensitive, IsEmpty());
    }
    folder.write(goodLexicon);
    // A successful read here shows the failure left nothing marked as loaded.
    cache.ensureLoaded(folder.path(), allowed);  // nothing cached from the failure: it reads again
    EXPECT_EQ(cache.lexicons().word.size(), 2u);
}

// Only a missing file or a "lower" table with no allowed entries keeps the earlier tables.
// Malformed JSON, a missing key or a value of the wrong type empties both tables, and the message
// carries the JSON parser's own text.
INSTANTIATE_TEST_SUITE_P(
    Files, LexiconAssetCacheFailureTest,
    ::testing::Values(
        FailureCase{"missingFile", std::nullopt, "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)",
                    true},
        FailureCase{"emptyLowerTable", R"({"lower": {}, "caseSensitive": {"US": ["j"]}})",
                    "Processing failed: us_lexicon_cache.json had no entries within the allowed token set", true},
        FailureCase{"caseSensitiveMissing", R"({"lower": {"hello": ["h"]}})",
                    "Processing failed: Failed to load lexicon cache: key \"caseSensitive\" is missing", false},
        FailureCase{"lowerMissing", R"({"caseSensitive": {}})",
                    "Processing failed: Failed to load lexicon cache: key \"lower\" is missing", false},
        FailureCase{"notJson", "{\"lower\": {", "Processing failed: Failed to load lexicon cache: the file is not valid JSON (parse error at line "
                    "1, column 12: syntax error while parsing object key - unexpected end of input; expected string "
                    "literal)",
                    false},
        FailureCase{"numberOutOfRange", R"({"lower": {"a": [1e400]}})",
                    "Processing failed: Failed to load lexicon cache: the file is not valid JSON (number overflow "
                    "parsing '1e400')",
                    false},
        FailureCase{"notAnObject", "[1, 2]",
                    "Processing failed: Failed to load lexicon cache: the file does not hold a JSON object", false},
        FailureCase{"lowerIsAnArray", R"({"lower": [], "caseSensitive": {}})",
                    "Processing failed: Failed to load lexicon cache: \"lower\" is not an object", false},
        FailureCase{"pronunciationIsAString", R"({"lower": {"hi": "h"}, "caseSensitive": {}})",
                    "Processing failed: Failed to load lexicon cache: the pronunciation of \"hi\" in \"lower\" is not an "
                    "array of strings",
                    false},
        FailureCase{"tokenIsANumber", R"({"lower": {"hi": ["h"]}, "caseSensitive": {"X": [1]}})",
                    "Processing failed: Failed to load lexicon cache: the pronunciation of \"X\" in \"caseSensitive\" is "
                    "not an array of strings",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory with the file's name fails on reading: the message names the full path, followed by
// the system's description of the error.
TEST(LexiconAssetCacheTest, aFolderInPlaceOfTheFileIsUnreadable) {
    LexiconFolder folder;
    fs::create_directory(folder.path() / "us_lexicon_cache.json");
    LexiconAssetCache cache;
    const std::string path = (folder.path() / "us_lexicon_cache.json").string();
    EXPECT_THAT([&] { cache.ensureLoaded(folder.path(), allowed); },
                ThrowsMessage<TTSError>(StrEq("Processing failed: Failed to load lexicon cache: cannot read \"" + path +
                                              "\": Is a directory")));
}

}  // namespace
}  // namespace sonalith
