/*
 * Test base that writes the tiny Pocket TTS repository once per suite into a temporary folder,
 * registers that folder with a local registry before each test, and gives each test its own empty
 * base folder. The path helpers name where the pack and the english language root are expected to
 * land under that base.
 */
#pragma once

#include "Support/LocalRegistry.hpp"
#include "Support/PocketTtsModelSet.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace sonalith::testing {

// The tiny Pocket TTS repository served by a local registry, and an empty base folder for the
// synthesis cache of each test.
class PocketTtsRegistryTest : public ::testing::Test {
protected:
    static constexpr const char* kRepository = "Quenwave/pocket-tts-coreml";

    // The repository is written once for all tests of the suite; SetUp then only points the
    // registry at the existing folder.
    static void SetUpTestSuite() {
        repositoryFolder_ = std::make_unique<testsupport::TemporaryDirectory>();
        testsupport::writePocketTtsRepository(repositoryFolder_->path());
    }
    static void TearDownTestSuite() { repositoryFolder_.reset(); }

    void SetUp() override { registry_.addFolder(kRepository, repositoryFolder_->path()); }

    std::filesystem::path base() const { return base_.path(); }
    std::filesystem::path packFolder() const { return base_.path() / "Models" / "pocket-tts"; }
    // The language root follows the v2.1/<language> layout, with english fixed.
    std::filesystem::path languageRoot() const { return packFolder() / "v2.1" / "english"; }
    static std::string filePath(const std::string& path) {
        return testsupport::LocalRegistry::filePath(kRepository, path);
    }

    static inline std::unique_ptr<testsupport::TemporaryDirectory> repositoryFolder_;
    testsupport::LocalRegistry registry_;
    // Declared after registry_, so it is constructed after the registry it refers to and destroyed
    // before it.
    testsupport::ScopedRegistryUse registryUse_{registry_};
    testsupport::TemporaryDirectory base_;
};

}  // namespace sonalith::testing
