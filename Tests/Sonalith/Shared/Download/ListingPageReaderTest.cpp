/*
 * Checks readListingPage, which turns a listing page into entries of path, type and size, each
 * kept only when it has the expected JSON type. When size is absent or unusable it is set to -1. A
 * table of bodies covers duplicate keys, wrong types, a size past 64 bits, a negative size, deep
 * nesting and nested keys. Two plain tests cover bodies that are not arrays of objects and the cap
 * on the number of entries.
 */
#include "Sonalith/Shared/Download/ListingPageReader.hpp"

#include "Sonalith/Shared/Download/DownloadError.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace sonalith {
namespace {

struct Listed {
    std::optional<std::string> path;
    std::optional<std::string> type;
    std::int64_t size;
    bool operator==(const Listed&) const = default;
};

// Copies each entry into Listed so that whole pages compare with ==; no table body comes near the
// default cap of 100.
std::vector<Listed> read(const std::string& body, std::int64_t maxEntries = 100) {
    std::vector<Listed> listed;
    for (auto& entry : readListingPage(body, maxEntries)) listed.push_back({entry.path, entry.type, entry.size});
    return listed;
}

struct PageCase {
    const char* name;
    std::string body;
    std::vector<Listed> expected;
};

class ListingPageReaderTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(ListingPageReaderTest, keepsPathTypeAndSizeOnly) { EXPECT_EQ(read(GetParam().body), GetParam().expected); }

// 200,000 levels of nested arrays inside a key the reader ignores; the page is still read and the
// value skipped.
const std::string kDeepValue = std::string(200'000, '[') + std::string(200'000, ']');

INSTANTIATE_TEST_SUITE_P(
    Pages, ListingPageReaderTest,
    ::testing::Values(
        PageCase{"empty", "[]", {}},
        PageCase{"allFields", R"([{"path":"a","type":"file","size":3,"oid":"x"}])", {{"a", "file", 3}}},
        PageCase{"lastKeyWins", R"([{"path":"a","path":"b","size":1,"size":"x","type":"file"}])", {{"b", "file", -1}}},
        PageCase{"wrongTypesAreAbsent", R"([{"path":1,"type":{"file":1},"size":2.5}])", {{std::nullopt, std::nullopt, -1}}},
        PageCase{"sizePastSixtyFourBits", R"([{"path":"a","size":18446744073709551615}])", {{"a", std::nullopt, -1}}},
        PageCase{"negativeSize", R"([{"path":"a","size":-7}])", {{"a", std::nullopt, -7}}},
        PageCase{"deepNestingIsSkipped", R"([{"x":)" + kDeepValue + R"(,"path":"a","type":"file"}])",
                 {{"a", "file", -1}}},
        PageCase{"nestedKeysDoNotCount", R"([{"meta":{"path":"inner","size":9},"type":"directory"}])",
                 {{std::nullopt, "directory", -1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Wrong shapes, such as an object, a non-object element, a string or null, raise DownloadError,
// while truncated JSON surfaces as the parser's own parse_error.
TEST(ListingPageReader, refusesWhatIsNotAnArrayOfObjects) {
    for (const std::string body : {R"({"error":"nope"})", "[1]", R"([{"path":"a"},[]])", R"("text")", "[null]"}) {
        EXPECT_THROW(readListingPage(body, 100), DownloadError) << body;
    }
    EXPECT_THROW(readListingPage("[{\"path\":", 100), nlohmann::json::parse_error);
}

// Three entries pass a cap of 3, and a cap of 2 or 0 refuses the page.
TEST(ListingPageReader, refusesMoreEntriesThanAllowed) {
    const std::string three = R"([{},{},{}])";
    EXPECT_EQ(readListingPage(three, 3).size(), 3u);
    EXPECT_THROW(readListingPage(three, 2), DownloadError);
    EXPECT_THROW(readListingPage(three, 0), DownloadError);
}

}  // namespace
}  // namespace sonalith
