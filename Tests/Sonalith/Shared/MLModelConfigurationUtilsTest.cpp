/*
 * Checks where models are stored by default and what the default model configuration holds. Each
 * directory case sets HOME and XDG_DATA_HOME through scoped environment values. It then expects
 * defaultModelsDirectory to return the data folder followed by Sonalith/Models, with the repo's
 * folder name appended when a repo is given.
 */
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

#include "Support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace sonalith {
namespace {

using EnvironmentValue = testsupport::ScopedEnvironment;

struct DirectoryCase {
    const char* name;
    const char* dataHome;  // null: unset
    std::optional<Repo> repo;
    const char* expected;
};

class DefaultModelsDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(DefaultModelsDirectory, liesUnderTheUsersDataFolder) {
    // HOME is fixed so that the fallback path in the expected values is known.
    EnvironmentValue home("HOME", "/home/user");
    EnvironmentValue dataHome("XDG_DATA_HOME", GetParam().dataHome);
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(GetParam().repo), std::filesystem::path(GetParam().expected));
}

// Only an absolute XDG_DATA_HOME is used. "data" and "./data" fall back to HOME/.local/share, just
// like an unset or empty value. A repo adds one folder, such as parakeet-tdt-0.6b-v3 or
// parakeet-ja.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultModelsDirectory,
    ::testing::Values(DirectoryCase{"dataHome", "/data", std::nullopt, "/data/Sonalith/Models"},
                      DirectoryCase{"dataHomeWithRepo", "/data", Repo::parakeetV3, "/data/Sonalith/Models/parakeet-tdt-0.6b-v3"},
                      DirectoryCase{"unsetDataHome", nullptr, std::nullopt, "/home/user/.local/share/Sonalith/Models"},
                      DirectoryCase{"emptyDataHome", "", Repo::parakeetJa, "/home/user/.local/share/Sonalith/Models/parakeet-ja"},
                      DirectoryCase{"relativeDataHome", "data", std::nullopt, "/home/user/.local/share/Sonalith/Models"},
                      DirectoryCase{"dotRelativeDataHome", "./data", Repo::parakeetV3,
                                    "/home/user/.local/share/Sonalith/Models/parakeet-tdt-0.6b-v3"}),
    [](const auto& info) { return std::string(info.param.name); });

// defaultConfiguration passes the given compute units through, turns on low-precision accumulation
// on the GPU, and sets no function name.
TEST(MLModelConfigurationUtils, defaultConfigurationKeepsTheComputeUnits) {
    const ml::ModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(configuration.computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_FALSE(configuration.functionName.has_value());
}

}  // namespace
}  // namespace sonalith
