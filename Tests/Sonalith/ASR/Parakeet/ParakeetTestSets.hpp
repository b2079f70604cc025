#pragma once

#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ParakeetModelSet.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <filesystem>
#include <vector>

namespace sonalith::parakeettest {

// Generated sets written once per test program into one models directory.
class GeneratedSets {
public:
    static GeneratedSets& shared();

    const std::filesystem::path& modelsDirectory() const { return directory_.path(); }
    std::filesystem::path folder(testsupport::ParakeetSetVersion version);
    // The set loaded straight from its bundles (no model hub).
    AsrModels models(testsupport::ParakeetSetVersion version);
    // A set written into `set`, loaded the same way.
    static AsrModels load(const std::filesystem::path& set, testsupport::ParakeetSetVersion version);

private:
    testsupport::TemporaryDirectory directory_;
};

// Frames of the generated sets' test clips: silence, "▁hel", "lo", silence, "▁world".
inline const std::vector<int> kHelloWorldCodes = {0, 100, 101, 0, 102};

AsrModelVersion engineVersion(testsupport::ParakeetSetVersion version);

using testsupport::ScopedEnvironment;

}  // namespace sonalith::parakeettest
