#pragma once

#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedRegistryUse.hpp"
#include "Support/StyleTTS2ModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace sonalith::testing {

inline constexpr const char* kStyleTTS2NotInitialized =
    "StyleTTS2 manager has not been initialized. Call initialize() first.";

// The tiny StyleTTS2 repository and the Kokoro assets it reads, written once per test program
// and served by a local registry; a fresh home (empty synthesis cache) and models root per test.
class StyleTTS2RegistryTest : public ::testing::Test {
protected:
    static constexpr const char* kRepository = "Quenwave/StyleTTS-2-coreml";
    static constexpr const char* kKokoro = "Quenwave/kokoro-82m-coreml";

    void SetUp() override {
        registry_.addFolder(kRepository, folders().repository.path());
        registry_.addFolder(kKokoro, folders().kokoro.path());
    }

    std::filesystem::path root() const { return root_.path(); }
    std::filesystem::path modelFolder() const { return root_.path() / "styletts2"; }
    std::filesystem::path homeModels() const { return home_.path() / ".cache" / "sonalith" / "Models"; }
    static std::filesystem::path repositoryModels() { return folders().repository.path() / "iteration_3" / "compiled"; }
    static std::string filePath(const std::string& path) {
        return testsupport::LocalRegistry::filePath(kRepository, "iteration_3/compiled/" + path);
    }
    // The eight default bundles (and the buckets) already in the models root.
    void placeModels() const {
        std::filesystem::copy(repositoryModels(), modelFolder(), std::filesystem::copy_options::recursive);
    }

    testsupport::LocalRegistry registry_;
    testsupport::ScopedRegistryUse registryUse_{registry_};
    testsupport::TemporaryDirectory home_;
    testsupport::ScopedEnvironment homeVariable_{"HOME", home_.path().string()};
    testsupport::ScopedEnvironment ciVariable_{"CI", nullptr};
    testsupport::TemporaryDirectory root_;

private:
    struct Folders {
        Folders() {
            testsupport::writeStyleTTS2Repository(repository.path());
            testsupport::writeStyleTTS2KokoroAssets(kokoro.path());
        }
        testsupport::TemporaryDirectory repository;
        testsupport::TemporaryDirectory kokoro;
    };
    static const Folders& folders() {
        static const Folders written;
        return written;
    }
};

}  // namespace sonalith::testing
