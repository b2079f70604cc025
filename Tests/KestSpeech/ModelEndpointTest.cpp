/*
 * Table test for kest::isAcceptedModelEndpoint; each case gives an endpoint string and whether it
 * must be accepted. Accepted endpoints use a lowercase https scheme and a non-empty host, which
 * may be bracketed IPv6. The host may have a port that is all digits or empty, and the path is
 * /api/local-models/hub, where a valid percent escape counts as its character. Rejected endpoints
 * include those with user info, a query or fragment (even an empty one), a trailing slash, a
 * space, a broken escape, or no scheme or authority.
 */
#include "KestSpeech/ModelEndpoint.hpp"

#include <gtest/gtest.h>

namespace {

// name becomes the test-name suffix; accepted is the expected result of the check.
struct EndpointCase {
    const char* name;
    const char* endpoint;
    bool accepted;
};

class ModelEndpointTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ModelEndpointTest, acceptsOnlyTheHubPathOverHttps) {
    // The endpoint is streamed into the failure message so that a failing case shows its string.
    EXPECT_EQ(kest::isAcceptedModelEndpoint(GetParam().endpoint), GetParam().accepted) << GetParam().endpoint;
}

// Near misses sit beside the accepted forms. "emptyPort" passes while "nonDigitPort" fails.
// "otherPath" stops one segment short. "badEscape" has only one hex digit after '%'.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, ModelEndpointTest,
    ::testing::Values(
        EndpointCase{"plain", "https://models.example.com/api/local-models/hub", true},
        EndpointCase{"withPort", "https://127.0.0.1:8443/api/local-models/hub", true},
        EndpointCase{"emptyPort", "https://host:/api/local-models/hub", true},
        EndpointCase{"ipv6", "https://[::1]:9000/api/local-models/hub", true},
        EndpointCase{"percentEncodedPath", "https://h/api/local%2Dmodels/hub", true},
        EndpointCase{"http", "http://h/api/local-models/hub", false},
        EndpointCase{"capitalScheme", "HTTPS://h/api/local-models/hub", false},
        EndpointCase{"trailingSlash", "https://h/api/local-models/hub/", false},
        EndpointCase{"bareQuery", "https://h/api/local-models/hub?", false},
        EndpointCase{"query", "https://h/api/local-models/hub?a=1", false},
        EndpointCase{"bareFragment", "https://h/api/local-models/hub#", false},
        EndpointCase{"user", "https://u@h/api/local-models/hub", false},
        EndpointCase{"emptyUser", "https://@h/api/local-models/hub", false},
        EndpointCase{"userAndPassword", "https://u:p@h/api/local-models/hub", false},
        EndpointCase{"emptyHost", "https:///api/local-models/hub", false},
        EndpointCase{"noAuthority", "https:/api/local-models/hub", false},
        EndpointCase{"otherPath", "https://h/api/local-models", false},
        EndpointCase{"nonDigitPort", "https://h:x/api/local-models/hub", false},
        EndpointCase{"space", "https://h/api/local models/hub", false},
        EndpointCase{"badEscape", "https://h/api/local%2models/hub", false},
        EndpointCase{"empty", "", false},
        EndpointCase{"noScheme", "//h/api/local-models/hub", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
