#include "Platform/Net/Url.hpp"

#include <gtest/gtest.h>

namespace sonalith::net {
namespace {

struct ParseCase {
    const char* name;
    const char* text;
    bool parses;
    const char* scheme;
    const char* host;
    int effectivePort;
    const char* user;
};

class UrlParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParseTest, takesApartOrRefuses) {
    const auto& c = GetParam();
    const auto url = Url::parse(c.text);
    ASSERT_EQ(url.has_value(), c.parses);
    if (!c.parses) return;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->effectivePort(), c.effectivePort);
    EXPECT_EQ(url->user, c.user);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlParseTest,
    ::testing::Values(
        ParseCase{"httpsDefaultPort", "https://registry.example/api", true, "https", "registry.example", 443, ""},
        ParseCase{"httpDefaultPort", "http://registry.example/", true, "http", "registry.example", 80, ""},
        ParseCase{"explicitPort", "https://127.0.0.1:8443/x", true, "https", "127.0.0.1", 8443, ""},
        ParseCase{"upperCaseHost", "HTTPS://Registry.Example", true, "https", "registry.example", 443, ""},
        ParseCase{"withUser", "http://alice:secret@proxy.local:3128", true, "http", "proxy.local", 3128, "alice"},
        ParseCase{"noScheme", "/Quenwave/x/resolve/main/a", false, "", "", 0, ""},
        ParseCase{"empty", "", false, "", "", 0, ""},
        ParseCase{"space", "https://registry.example/a b", false, "", "", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UrlOriginTest, comparesSchemeHostAndEffectivePort) {
    const auto base = *Url::parse("https://registry.example");
    EXPECT_TRUE(base.sameOrigin(*Url::parse("https://registry.example:443/api/models/a/b")));
    EXPECT_FALSE(base.sameOrigin(*Url::parse("http://registry.example/api")));
    EXPECT_FALSE(base.sameOrigin(*Url::parse("https://registry.example:8443/api")));
    EXPECT_FALSE(base.sameOrigin(*Url::parse("https://cdn.registry.example/api")));
}

TEST(PercentEncodeTest, encodesEverySegmentAndKeepsSeparators) {
    EXPECT_EQ(percentEncodePathSegment("a b?#%/.."), "a%20b%3F%23%25%2F..");
    EXPECT_EQ(percentEncodePath("Encoder.mlmodelc/weights/weight.bin"), "Encoder.mlmodelc/weights/weight.bin");
    EXPECT_EQ(percentEncodePath("dir with space/ü.json"), "dir%20with%20space/%C3%BC.json");
    EXPECT_EQ(percentEncodePath("a~b_c-d"), "a~b_c-d");
}

}  // namespace
}  // namespace sonalith::net
