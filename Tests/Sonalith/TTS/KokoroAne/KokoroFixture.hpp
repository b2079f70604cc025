/*
 * Gives each Kokoro test a local registry that serves a tiny repository, built once for the whole
 * suite, plus its own home folder and environment. Members are built in declaration order, so
 * registry_ exists before registryUse_ takes it and home_ exists before HOME points at it. They
 * are torn down in reverse, so the environment is restored before the folder goes.
 */
#pragma once

#include "Support/KokoroModelSet.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace sonalith::testing {

// The tiny Kokoro repository served by a local registry, and a fresh home folder (so the
// synthesis cache starts empty) with "CI" unset, for each test.
class KokoroRegistryTest : public ::testing::Test {
protected:
    static constexpr const char* kRepository = "Quenwave/kokoro-82m-coreml";

    // Built once and shared by every test in the suite; each test only registers it with its own
    // registry.
    static void SetUpTestSuite() {
        repositoryFolder_ = std::make_unique<testsupport::TemporaryDirectory>();
        testsupport::writeKokoroRepository(repositoryFolder_->path());
    }
    static void TearDownTestSuite() { repositoryFolder_.reset(); }

    void SetUp() override { registry_.addFolder(kRepository, repositoryFolder_->path()); }

    std::filesystem::path modelsFolder() const { return home_.path() / ".cache" / "sonalith" / "Models"; }
    std::filesystem::path englishFolder() const { return modelsFolder() / "kokoro-82m-coreml" / "ANE"; }
    static std::string filePath(const std::string& path) {
        return testsupport::LocalRegistry::filePath(kRepository, path);
    }

    static inline std::unique_ptr<testsupport::TemporaryDirectory> repositoryFolder_;
    testsupport::LocalRegistry registry_;
    testsupport::ScopedRegistryUse registryUse_{registry_};
    testsupport::TemporaryDirectory home_;
    testsupport::ScopedEnvironment homeVariable_{"HOME", home_.path().string()};
    testsupport::ScopedEnvironment ciVariable_{"CI", nullptr};
};

}  // namespace sonalith::testing
