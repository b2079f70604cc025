#pragma once

#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/Supertonic3ModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace sonalith::testing {

// The tiny Supertonic-3 repository, written once per suite and served by a local registry, a
// fresh home folder (so the synthesis cache starts empty) and a fresh cache root per test.
class Supertonic3RegistryTest : public ::testing::Test {
protected:
    static constexpr const char* kRepository = "Quenwave/supertonic-3-coreml";

    static void SetUpTestSuite() {
        repositoryFolder_ = std::make_unique<testsupport::TemporaryDirectory>();
        testsupport::writeSupertonic3Repository(repositoryFolder_->path());
    }
    static void TearDownTestSuite() { repositoryFolder_.reset(); }

    void SetUp() override { registry_.addFolder(kRepository, repositoryFolder_->path()); }

    static const std::filesystem::path& repository() { return repositoryFolder_->path(); }
    std::filesystem::path base() const { return root_.path(); }
    std::filesystem::path modelFolder() const { return root_.path() / "supertonic-3"; }
    std::filesystem::path homeModels() const { return home_.path() / ".cache" / "sonalith" / "Models"; }
    // The whole repository copied into the cache root, as a finished download leaves it.
    void placeRepository() const {
        std::filesystem::copy(repository(), modelFolder(), std::filesystem::copy_options::recursive);
    }
    static std::string filePath(const std::string& path) {
        return testsupport::LocalRegistry::filePath(kRepository, path);
    }

    static inline std::unique_ptr<testsupport::TemporaryDirectory> repositoryFolder_;
    testsupport::LocalRegistry registry_;
    testsupport::ScopedRegistryUse registryUse_{registry_};
    testsupport::TemporaryDirectory home_;
    testsupport::ScopedEnvironment homeVariable_{"HOME", home_.path().string()};
    testsupport::TemporaryDirectory root_;
};

}  // namespace sonalith::testing
