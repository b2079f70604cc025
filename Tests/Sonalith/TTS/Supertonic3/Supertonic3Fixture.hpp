#pragma once

#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/Supertonic3ModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace sonalith::testing {

// The voice style the tests speak with, as the tiny set's expected-value helpers number it.
inline constexpr int kM1 = 6;
inline constexpr const char* kSupertonic3NotInitialized =
    "Supertonic3 manager has not been initialized. Call initialize() first.";

// The tiny Supertonic-3 repository, written once per test program, a fresh home folder (so the
// synthesis cache starts empty) and a fresh cache root per test, in offline mode. Tests change
// only their own copies, never the repository.
class Supertonic3FolderTest : public ::testing::Test {
protected:
    static constexpr const char* kRepository = "Quenwave/supertonic-3-coreml";

    Supertonic3FolderTest() { ModelHub::setOfflineMode(true); }
    ~Supertonic3FolderTest() override { ModelHub::setOfflineMode(false); }

    static const std::filesystem::path& repository() {
        static const testsupport::TemporaryDirectory folder;
        static const bool written = (testsupport::writeSupertonic3Repository(folder.path()), true);
        (void)written;
        return folder.path();
    }
    std::filesystem::path base() const { return root_.path(); }
    std::filesystem::path modelFolder() const { return root_.path() / "supertonic-3"; }
    std::filesystem::path homeModels() const { return home_.path() / ".cache" / "sonalith" / "Models"; }
    // The whole repository copied into the cache root, as a finished download leaves it.
    void placeRepository() const {
        std::filesystem::copy(repository(), modelFolder(), std::filesystem::copy_options::recursive);
    }

    testsupport::TemporaryDirectory home_;
    testsupport::ScopedEnvironment homeVariable_{"HOME", home_.path().string()};
    testsupport::TemporaryDirectory root_;
};

// The same with the repository served by a local registry, online.
class Supertonic3RegistryTest : public Supertonic3FolderTest {
protected:
    void SetUp() override { registry_.addFolder(kRepository, repository()); }

    static std::string filePath(const std::string& path) {
        return testsupport::LocalRegistry::filePath(kRepository, path);
    }

    testsupport::LocalRegistry registry_;
    testsupport::ScopedRegistryUse registryUse_{registry_};
};

}  // namespace sonalith::testing
