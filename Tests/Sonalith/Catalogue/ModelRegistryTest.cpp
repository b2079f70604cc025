#include "Sonalith/ModelRegistry.hpp"

#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace sonalith {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Saves the variables a test changes and puts them back.
class EnvironmentGuard {
public:
    explicit EnvironmentGuard(std::vector<std::string> names) : names_(std::move(names)) {
        for (const auto& name : names_) {
            const char* value = std::getenv(name.c_str());
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name.c_str());
        }
    }
    ~EnvironmentGuard() {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (saved_[i]) {
                ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(names_[i].c_str());
            }
        }
    }

private:
    std::vector<std::string> names_;
    std::vector<std::optional<std::string>> saved_;
};

class ModelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ModelRegistry::resetBaseURL(); }
    void TearDown() override { ModelRegistry::resetBaseURL(); }
    EnvironmentGuard environment{{"REGISTRY_URL", "MODEL_REGISTRY_URL", "https_proxy", "http_proxy"}};
};

TEST_F(ModelRegistryTest, baseAddressPrecedence) {
    EXPECT_EQ(ModelRegistry::baseURL(), ModelRegistry::publicBaseURL);
    ::setenv("MODEL_REGISTRY_URL", "https://second.example", 1);
    EXPECT_EQ(ModelRegistry::baseURL(), "https://second.example");
    ::setenv("REGISTRY_URL", "https://first.example", 1);
    EXPECT_EQ(ModelRegistry::baseURL(), "https://first.example");
    ModelRegistry::setBaseURL("https://code.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "https://code.example");
}

TEST_F(ModelRegistryTest, presentButEmptyVariableCounts) {
    ::setenv("REGISTRY_URL", "", 1);
    ::setenv("MODEL_REGISTRY_URL", "https://second.example", 1);
    EXPECT_EQ(ModelRegistry::baseURL(), "");
}

TEST_F(ModelRegistryTest, buildsRegistryAddresses) {
    ModelRegistry::setBaseURL("https://registry.example");
    EXPECT_EQ(ModelRegistry::resolveModel("Quenwave/x", "a/b.json"), "https://registry.example/Quenwave/x/resolve/main/a/b.json");
    EXPECT_EQ(ModelRegistry::apiModels("Quenwave/x", "tree/main"), "https://registry.example/api/models/Quenwave/x/tree/main");
    EXPECT_EQ(ModelRegistry::apiDatasets("Quenwave/d", "tree/main"), "https://registry.example/api/datasets/Quenwave/d/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("Quenwave/d", "f.bin"), "https://registry.example/datasets/Quenwave/d/resolve/main/f.bin");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("Quenwave/d"), "https://registry.example/datasets/Quenwave/d/resolve/main");
}

TEST_F(ModelRegistryTest, unparsableAddressThrowsWithTheWholeText) {
    ModelRegistry::setBaseURL("not a url");
    EXPECT_THAT([] { ModelRegistry::resolveModel("Quenwave/x", "a"); },
                ::testing::ThrowsMessage<ModelRegistryError>(
                    ::testing::StrEq("Invalid URL construction: not a url/Quenwave/x/resolve/main/a")));
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("Quenwave/x"), "not a url/datasets/Quenwave/x/resolve/main");
}

TEST_F(ModelRegistryTest, proxyVariablesConfigureHostAndPort) {
    ::setenv("https_proxy", "http://secure-proxy.local:3128", 1);
    ::setenv("http_proxy", "http://plain-proxy.local:8080/ignored", 1);
    const auto settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings.has_value());
    ASSERT_TRUE(settings->httpsProxy.has_value());
    EXPECT_EQ(settings->httpsProxy->host, "secure-proxy.local");
    EXPECT_EQ(settings->httpsProxy->port, 3128);
    ASSERT_TRUE(settings->httpProxy.has_value());
    EXPECT_EQ(settings->httpProxy->host, "plain-proxy.local");
    EXPECT_EQ(settings->httpProxy->port, 8080);
}

TEST_F(ModelRegistryTest, proxyWithoutPortIsIgnoredWithARedactedWarning) {
    ::setenv("https_proxy", "http://alice:s3cret@proxy.local", 1);
    std::optional<net::SessionConfiguration> settings;
    const auto captured = testing::captureStandardStreams([&] { settings = ModelRegistry::configureProxySettings(); });
    EXPECT_FALSE(settings.has_value());
    EXPECT_THAT(captured.standardError, HasSubstr("[WARN] [Sonalith.ModelRegistry] Invalid HTTPS proxy URL: http://***@proxy.local\n"));
    EXPECT_THAT(captured.standardError, Not(HasSubstr("s3cret")));
    EXPECT_EQ(captured.standardOutput, "");
}

TEST(ModelRegistryRedactionTest, hidesOnlyTheUserPart) {
    EXPECT_EQ(ModelRegistry::redactedProxyText("http://u:p@host:1/x@y"), "http://***@host:1/x@y");
    EXPECT_EQ(ModelRegistry::redactedProxyText("u:p@host"), "***@host");
    EXPECT_EQ(ModelRegistry::redactedProxyText("http://host:3128"), "http://host:3128");
}

}  // namespace
}  // namespace sonalith
