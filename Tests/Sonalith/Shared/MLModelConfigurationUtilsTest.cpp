#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace sonalith {
namespace {

// Sets or unsets one variable for the test's lifetime.
class EnvironmentValue {
public:
    EnvironmentValue(const char* name, const char* value) : name_(name) {
        if (const char* current = std::getenv(name)) previous_ = current;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~EnvironmentValue() { previous_ ? setenv(name_.c_str(), previous_->c_str(), 1) : unsetenv(name_.c_str()); }

private:
    std::string name_;
    std::optional<std::string> previous_;
};

struct DirectoryCase {
    const char* name;
    const char* dataHome;  // null: unset
    std::optional<Repo> repo;
    const char* expected;
};

class DefaultModelsDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(DefaultModelsDirectory, liesUnderTheUsersDataFolder) {
    EnvironmentValue home("HOME", "/home/user");
    EnvironmentValue dataHome("XDG_DATA_HOME", GetParam().dataHome);
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(GetParam().repo), std::filesystem::path(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultModelsDirectory,
    ::testing::Values(DirectoryCase{"dataHome", "/data", std::nullopt, "/data/Sonalith/Models"},
                      DirectoryCase{"dataHomeWithRepo", "/data", Repo::parakeetV3, "/data/Sonalith/Models/parakeet-tdt-0.6b-v3"},
                      DirectoryCase{"unsetDataHome", nullptr, std::nullopt, "/home/user/.local/share/Sonalith/Models"},
                      DirectoryCase{"emptyDataHome", "", Repo::parakeetJa, "/home/user/.local/share/Sonalith/Models/parakeet-ja"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MLModelConfigurationUtils, defaultConfigurationKeepsTheComputeUnits) {
    const ml::ModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(configuration.computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_FALSE(configuration.functionName.has_value());
}

}  // namespace
}  // namespace sonalith
