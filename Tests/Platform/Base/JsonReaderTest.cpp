#include "Platform/Base/JsonReader.hpp"

#include "Support/DeepJson.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

struct JsonDepthCase {
    const char* name;
    std::string text;
    bool isAccepted;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const JsonDepthCase& depthCase, std::ostream* os) { *os << depthCase.name; }

class JsonReaderDepthTest : public ::testing::TestWithParam<JsonDepthCase> {};

// With the limit at 3: three arrays or objects open around a value are accepted, a fourth is not.
TEST_P(JsonReaderDepthTest, refusesNestingPastTheLimit) {
    const JsonLimits limits{.maxDepth = 3};
    if (GetParam().isAccepted) {
        EXPECT_NO_THROW((void)readJson(GetParam().text, limits));
        EXPECT_NO_THROW((void)readOrderedJson(GetParam().text, limits));
        EXPECT_TRUE(tryReadJson(GetParam().text, limits).has_value());
        return;
    }
    const auto message = StrEq("[json.exception.parse_error.101] parse error: nested deeper than 3 levels");
    EXPECT_THAT([&] { (void)readJson(GetParam().text, limits); }, ThrowsMessage<nlohmann::json::parse_error>(message));
    EXPECT_THAT([&] { (void)readOrderedJson(GetParam().text, limits); },
                ThrowsMessage<nlohmann::json::parse_error>(message));
    EXPECT_FALSE(tryReadJson(GetParam().text, limits).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReaderDepthTest,
    ::testing::Values(JsonDepthCase{"scalar", "7", true}, JsonDepthCase{"arraysAtLimit", "[[[1]]]", true},
                      JsonDepthCase{"arraysBeyondLimit", "[[[[1]]]]", false},
                      JsonDepthCase{"emptyArraysBeyondLimit", "[[[[]]]]", false},
                      JsonDepthCase{"objectsAtLimit", R"({"a": {"b": {"c": 1}}})", true},
                      JsonDepthCase{"objectsBeyondLimit", R"({"a": {"b": {"c": {}}}})", false},
                      JsonDepthCase{"mixedAtLimit", R"([{"a": [1, 2]}, 3])", true},
                      JsonDepthCase{"mixedBeyondLimit", R"([{"a": [1, {}]}, 3])", false},
                      JsonDepthCase{"deepAfterShallowSiblings", R"({"a": [1], "b": {"c": [[2]]}})", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonReaderTest, acceptsTheDefaultDepthAndRefusesOneMore) {
    EXPECT_EQ(readJson(testsupport::nestedArrays(512)).size(), 1u);
    EXPECT_THAT([] { (void)readJson(testsupport::nestedArrays(513)); },
                ThrowsMessage<nlohmann::json::parse_error>(
                    StrEq("[json.exception.parse_error.101] parse error: nested deeper than 512 levels")));
}

// An ordered object copies its members whenever it grows, recursively: a deep value under a key
// followed by another key overflowed the stack while the document was still being built.
TEST(JsonReaderTest, refusesStackBreakingNestingUnderAnIgnoredKey) {
    const std::string text = testsupport::deeplyNestedUnderIgnoredKey(testsupport::stackBreakingDepth, R"("id": 1)");
    const auto message = StrEq("[json.exception.parse_error.101] parse error: nested deeper than 512 levels");
    EXPECT_THAT([&] { (void)readOrderedJson(text); }, ThrowsMessage<nlohmann::json::parse_error>(message));
    EXPECT_THAT([&] { (void)readJson(text); }, ThrowsMessage<nlohmann::json::parse_error>(message));
}

TEST(JsonReaderTest, refusesTextLongerThanTheLimit) {
    const JsonLimits limits{.maxBytes = 9};
    EXPECT_EQ(readJson("[1,2,3,4]", limits).size(), 4u);
    EXPECT_THAT([&] { (void)readJson("[1,2,3,45]", limits); },
                ThrowsMessage<nlohmann::json::parse_error>(
                    StrEq("[json.exception.parse_error.101] parse error: longer than 9 bytes")));
    EXPECT_FALSE(tryReadJson("[1,2,3,45]", limits).has_value());
}

TEST(JsonReaderTest, keepsTheParsersOwnErrorsForBadSyntax) {
    EXPECT_THAT([] { (void)readJson("{\"a\": }"); },
                ThrowsMessage<nlohmann::json::parse_error>(
                    StrEq("[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while "
                          "parsing value - unexpected '}'; expected '[', '{', or a literal")));
    EXPECT_FALSE(tryReadJson("{\"a\": }").has_value());
    EXPECT_THROW((void)readJson("[1e999]"), nlohmann::json::out_of_range);
    EXPECT_FALSE(tryReadJson("[1e999]").has_value());
}

TEST(JsonReaderTest, orderedReadingKeepsTheTextsKeyOrder) {
    EXPECT_EQ(readOrderedJson(R"({"b": 1, "a": {"d": 2, "c": 3}})").dump(), R"({"b":1,"a":{"d":2,"c":3}})");
    EXPECT_EQ(readJson(R"({"b": 1, "a": {"d": 2, "c": 3}})").dump(), R"({"a":{"c":3,"d":2},"b":1})");
}

// The ordered reader builds its documents itself; they are the library parser's, member for
// member: a repeated key keeps its first place and takes its last value, at any depth.
TEST(JsonReaderTest, orderedReadingBuildsWhatTheLibraryParserBuilds) {
    for (const char* text : {
             R"({"1": "a", "+1": "b", "1": "c"})",
             R"([{"k": [1, {"x": null, "y": [true, false]}], "k": -2.5, "j": {}}, [], "s", 18446744073709551615, -9])",
             R"({"a": {"b": {"a": 1, "b": 2, "a": 3}}, "a": [], "z": {"q": "\u00e9"}})",
             R"("bare")",
             "7",
         }) {
        EXPECT_EQ(readOrderedJson(text).dump(), nlohmann::ordered_json::parse(text).dump()) << text;
    }
    EXPECT_THAT([] { (void)readOrderedJson(R"({"a": 1e400})"); },
                ThrowsMessage<nlohmann::json::out_of_range>(
                    StrEq("[json.exception.out_of_range.406] number overflow parsing '1e400'")));
    EXPECT_THAT([] { (void)readOrderedJson("{\"a\": }"); },
                ThrowsMessage<nlohmann::json::parse_error>(
                    StrEq("[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while "
                          "parsing value - unexpected '}'; expected '[', '{', or a literal")));
}

// 200,000 members in the text's order. Each member used to be placed by walking the members
// before it, so an object this size took minutes; now it reads as fast as an array would.
TEST(JsonReaderTest, orderedReadingTakesLargeObjects) {
    constexpr int members = 200000;
    std::string text = "{";
    for (int id = members - 1; id >= 0; --id) text += "\"" + std::to_string(id) + "\": " + std::to_string(id) + ",";
    text.back() = '}';
    const nlohmann::ordered_json document = readOrderedJson(text);
    ASSERT_EQ(document.size(), static_cast<size_t>(members));
    int expected = members - 1;
    for (const auto& [key, value] : document.items()) {
        ASSERT_EQ(key, std::to_string(expected));
        ASSERT_EQ(value, expected);
        --expected;
    }
}

}  // namespace
}  // namespace sonalith
