/*
 * Pins the static helpers of HFClient with parameterised and plain gtest cases: sniffing markup in
 * response bodies, refusing markup where JSON is expected, reading Retry-After and Link headers,
 * choosing the Hugging Face token and where it may be sent, and the offline switch. Each
 * parameterised suite pairs a table of named inputs with one assertion, and the lambda passed to
 * INSTANTIATE_TEST_SUITE_P turns each case name into the test name. The token tests point
 * ModelRegistry at a fixed HTTPS base URL and set the three token variables for the fixture's
 * lifetime, resetting the base URL in TearDown.
 */
#include "Sonalith/Shared/Download/HFClient.hpp"

#include "DownloadTestSupport.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

namespace sonalith {
namespace {

using downloadtest::ScopedEnvironment;

// One sniffing case: the gtest name, the body, and whether looksLikeHTML must call it markup.
struct HtmlCase {
    const char* name;
    std::string body;
    bool html;
};

class LooksLikeHtmlTest : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(LooksLikeHtmlTest, checksTheTrimmedLowerCasedStart) {
    EXPECT_EQ(HFClient::looksLikeHTML(GetParam().body), GetParam().html);
}

// The cases fix the sniffing rules. Leading whitespace is skipped and letter case ignored, so "
// \n<!DOCTYPE HTML>" counts, and "<?xml" counts too, while "<div>" does not. Markup that starts
// only after 600 spaces is missed, which shows that only the first 512 bytes are examined. A body
// whose start is not valid UTF-8 is never called HTML.
INSTANTIATE_TEST_SUITE_P(
    Bodies, LooksLikeHtmlTest,
    ::testing::Values(HtmlCase{"doctype", "  \n<!DOCTYPE HTML><html>", true}, HtmlCase{"html", "<html lang=en>", true},
                      HtmlCase{"xml", "<?xml version='1.0'?>", true}, HtmlCase{"json", "[{\"path\":\"a\"}]", false},
                      HtmlCase{"binary", std::string("\x89PNG\r\n\x1a\n", 8), false},
                      HtmlCase{"otherTag", "<div>", false}, HtmlCase{"empty", "", false},
                      HtmlCase{"markupAfter512", std::string(600, ' ') + "<html>", false},
                      HtmlCase{"invalidUtf8BeforeMarkup", std::string("\xff<html>", 7), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal case: the gtest name, the body, and the exact DownloadError text the body must raise.
struct JsonCase {
    const char* name;
    std::string body;
    std::optional<std::string> message;  // none: accepted
};

class ValidateJsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ValidateJsonTest, refusesMarkup) {
    const auto& c = GetParam();
    if (!c.message) {
        EXPECT_NO_THROW(HFClient::validateJSONResponse(c.body, "weights"));
        return;
    }
    // ThrowsMessage with StrEq checks both the exception type and the whole message, so any change
    // to the prefix or to where the quoted body is cut breaks these cases.
    EXPECT_THAT([&] { HFClient::validateJSONResponse(c.body, "weights"); },
                ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(*c.message)));
}

// The fixed start of every refusal for the resource "weights"; each case appends the start of the
// trimmed body after it.
const std::string kPrefix = "HuggingFace returned HTML instead of JSON for weights (rate limit or server issue): ";

// The refusal here is wider than looksLikeHTML: "<error>" after a line feed and a space is
// refused, and the whitespace is dropped from the quoted part. The quote is cut at 100 characters:
// "<html>" (6) plus 94 'x' out of 200. Invalid UTF-8 after markup leaves only the bare prefix,
// while invalid UTF-8 ahead of "{}" passes.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ValidateJsonTest,
    ::testing::Values(JsonCase{"spacesThenObject", "   {\"a\":1}", std::nullopt},
                      JsonCase{"array", "[]", std::nullopt},
                      JsonCase{"anyTag", "\n <error>busy</error>", kPrefix + "<error>busy</error>"},
                      JsonCase{"longPageCutAt100", "<html>" + std::string(200, 'x'), kPrefix + "<html>" + std::string(94, 'x')},
                      JsonCase{"invalidUtf8Html", std::string("<html>\xff\xfe", 8), kPrefix},
                      JsonCase{"invalidUtf8Binary", std::string("\xff\xfe{}", 4), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds an otherwise empty response that carries one header, so each header parser sees only the
// value under test.
net::HttpResponse responseWith(const std::string& name, const std::string& value) {
    net::HttpResponse response;
    response.headers.add(name, value);
    return response;
}

// Formats a time as an HTTP date in UTC, the form Retry-After may carry; gmtime_r keeps the local
// time zone out, and 64 bytes easily hold the 29-character result, such as "Wed, 21 Oct 2015
// 07:28:00 GMT".
std::string httpDate(std::time_t time) {
    char text[64];
    std::tm parts{};
    gmtime_r(&time, &parts);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// No header gives nothing, and "2.5" is taken as seconds. Header names match in any letter case.
// Negative seconds and a date in the past both clamp to 0. A leading space or a word gives
// nothing. A date 120 s ahead must yield a value between 100 and 120, which leaves slack for the
// clock moving on and for the one-second precision of the date.
TEST(RetryAfterTest, readsSecondsAndDates) {
    EXPECT_EQ(HFClient::retryAfter(net::HttpResponse{}), std::nullopt);
    EXPECT_EQ(HFClient::retryAfter(responseWith("Retry-After", "2.5")), 2.5);
    EXPECT_EQ(HFClient::retryAfter(responseWith("retry-after", "-5")), 0.0);
    EXPECT_EQ(HFClient::retryAfter(responseWith("Retry-After", " 5")), std::nullopt);
    EXPECT_EQ(HFClient::retryAfter(responseWith("Retry-After", "soon")), std::nullopt);
    EXPECT_EQ(HFClient::retryAfter(responseWith("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT")), 0.0);
    const auto later = HFClient::retryAfter(responseWith("Retry-After", httpDate(std::time(nullptr) + 120)));
    ASSERT_TRUE(later.has_value());
    EXPECT_GT(*later, 100.0);
    EXPECT_LE(*later, 120.0);
}

// A Link header value and the absolute URL expected as the next page, or nothing.
struct LinkCase {
    const char* name;
    std::string link;
    std::optional<std::string> next;
};

class NextPageTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(NextPageTest, findsTheNextLink) {
    EXPECT_EQ(HFClient::nextPageURL(responseWith("Link", GetParam().link)), GetParam().next);
}

// rel may be quoted or bare, upper- or lower-case, may list several space-separated values, and
// may follow other parameters such as title. A relative target, or one without a closing '>',
// yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Links, NextPageTest,
    ::testing::Values(
        LinkCase{"onlyPrev", "<https://r.example/p1>; rel=\"prev\"", std::nullopt},
        LinkCase{"prevThenNextQuoted", "<https://r.example/p1>; rel=\"prev\", <https://r.example/p3>; rel=\"next\"",
                 "https://r.example/p3"},
        LinkCase{"unquotedUpperCase", "<https://r.example/p1>; rel=prev, <https://r.example/p3>; REL=NEXT",
                 "https://r.example/p3"},
        LinkCase{"severalRels", "<https://r.example/p2>; rel=\"last next\"", "https://r.example/p2"},
        LinkCase{"relativeTarget", "</p2>; rel=\"next\"", std::nullopt},
        LinkCase{"noClosingBracket", "<https://r.example/p2; rel=\"next\"", std::nullopt},
        LinkCase{"nextWithTitle", "<https://r.example/p2>; title=\"x\"; rel=\"next\"", "https://r.example/p2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets the registry to a fixed HTTPS origin for each test and gives HF_TOKEN no value while the
// two later names are set, so "second" is the first token found.
class TokenTest : public ::testing::Test {
protected:
    void SetUp() override { ModelRegistry::setBaseURL("https://registry.example"); }
    void TearDown() override { ModelRegistry::resetBaseURL(); }

    // Runs a bare request for url through authorize and returns the Authorization header it ended
    // up with, if any.
    std::optional<std::string> authorizationFor(const std::string& url) {
        net::HttpRequest request;
        request.url = url;
        HFClient::authorize(request);
        return request.headers.value("Authorization");
    }

    // Members are built before SetUp and destroyed after TearDown, so these values hold for the
    // whole of each test.
    ScopedEnvironment token1{"HF_TOKEN", std::nullopt};
    ScopedEnvironment token2{"HUGGING_FACE_HUB_TOKEN", "second"};
    ScopedEnvironment token3{"HUGGINGFACEHUB_API_TOKEN", "third"};
};

// An empty HF_TOKEN still wins over the later names: whether the variable is present decides, not
// its content.
TEST_F(TokenTest, firstPresentVariableWinsEvenWhenEmpty) {
    EXPECT_EQ(HFClient::huggingFaceToken(), "second");
    ScopedEnvironment first("HF_TOKEN", "");
    EXPECT_EQ(HFClient::huggingFaceToken(), "");
}

// The token goes only to an https URL whose host and port match the registry. An explicit :443
// matches the default port. Another host, port 8443 or plain http gets no header.
TEST_F(TokenTest, sentOnlyOverHttpsToTheRegistryOrigin) {
    EXPECT_EQ(authorizationFor("https://registry.example/api/models/Quenwave/x/tree/main"), "Bearer second");
    EXPECT_EQ(authorizationFor("https://registry.example:443/Quenwave/x/resolve/main/a"), "Bearer second");
    EXPECT_EQ(authorizationFor("https://cdn.example/Quenwave/x/resolve/main/a"), std::nullopt);
    EXPECT_EQ(authorizationFor("https://registry.example:8443/a"), std::nullopt);
    EXPECT_EQ(authorizationFor("http://registry.example/a"), std::nullopt);
}

// Even when the registry origin itself is plain http, the token is withheld from it.
TEST_F(TokenTest, plainHttpRegistryNeverGetsTheToken) {
    ModelRegistry::setBaseURL("http://registry.example");
    EXPECT_EQ(authorizationFor("http://registry.example/a"), std::nullopt);
}

// The mode is process-wide; the test ends with it switched off, so later tests in the same process
// are not blocked.
TEST(OfflineModeTest, isOneProcessWideSwitch) {
    HFClient::setOfflineMode(true);
    EXPECT_TRUE(HFClient::offlineMode());
    HFClient::setOfflineMode(false);
    EXPECT_FALSE(HFClient::offlineMode());
}

}  // namespace
}  // namespace sonalith
