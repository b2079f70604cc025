#pragma once

#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ParakeetModelSet.hpp"

#include <filesystem>

namespace sonalith::parakeettest {

// Generated sets written once per test program into one models directory.
class GeneratedSets {
public:
    static GeneratedSets& shared();

    const std::filesystem::path& modelsDirectory() const { return directory_.path(); }
    std::filesystem::path folder(testsupport::ParakeetSetVersion version);
    // The set loaded straight from its bundles (no model hub).
    AsrModels models(testsupport::ParakeetSetVersion version);

private:
    testsupport::TemporaryDirectory directory_;
};

AsrModelVersion engineVersion(testsupport::ParakeetSetVersion version);

// A copy of `variable`'s value that is put back when the object goes away.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value);  // null value: unset
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace sonalith::parakeettest
