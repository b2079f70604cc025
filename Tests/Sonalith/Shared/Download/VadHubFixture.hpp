/*
 * Test fixture that serves a one-bundle voice-activity set from the local registry and loads it
 * through the hub. Setup builds a tiny bundle once, keeps its files as a map from relative path to
 * bytes, and derives the local models and repo folders. serveVad registers those files with the
 * registry, and placeLocally writes them to disk. load runs the hub over the models folder while
 * capturing output and collecting each progress report.
 */
#pragma once

#include "DownloadTestSupport.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/TestFiles.hpp"

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

namespace sonalith::downloadtest {

namespace fs = std::filesystem;
using testsupport::LocalRegistry;

// A tiny voice-activity set (one bundle) that the local registry serves, loaded through the hub
// from `models`.
inline const std::string kVadBundle(ModelNames::VAD::sileroVadFile);

// The bundle's files, relative to the bundle folder, with their bytes.
inline std::map<std::string, std::string> tinyBundleFiles(const fs::path& workFolder) {
    // One input x of shape 1x4, one add of x to itself giving y, and y as the output.
    testsupport::ModelBundleBuilder builder;
    builder.input("x", "fp32", {1, 4})
        .op("add", {{"x", "x"}, {"y", "x"}}, {{"y", "fp32", {1, 4}}})
        .output("y");
    const fs::path bundle = builder.write(workFolder / "tiny.mlmodelc");
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), bundle).generic_string()] = readFile(entry.path());
    }
    // The bundle on disk is deleted so only the returned map of bytes remains; tests then serve or
    // place it themselves.
    fs::remove_all(bundle);
    return files;
}

class VadHubFixture : public RegistryFixture {
protected:
    // The base setup runs first, before scratch is used below.
    void SetUp() override {
        RegistryFixture::SetUp();
        bundleFiles = tinyBundleFiles(scratch);
        models = scratch / "Models";
        repoFolder = models / Repo(Repo::vad).folderName();
    }

    void serveVad(bool withMarker = true) {
        for (const auto& [path, content] : bundleFiles) {
            // A false withMarker leaves out coremldata.bin, giving a bundle without that file.
            if (!withMarker && path == "coremldata.bin") continue;
            registry.addFile(Repo(Repo::vad).remotePath(), kVadBundle + "/" + path, content);
        }
    }

    void placeLocally(const fs::path& folder, bool withMarker = true) {
        for (const auto& [path, content] : bundleFiles) {
            if (!withMarker && path == "coremldata.bin") continue;
            writeFile(folder / kVadBundle / path, content);
        }
    }

    ModelHub::ModelMap load(std::stop_token stop = {}) {
        ModelHub::ModelMap result;
        downloadtest::captureInto(captured, [&] {
            result = ModelHub::loadModels(Repo::vad, {kVadBundle}, models, ml::ComputeUnits::cpuOnly, std::nullopt,
                                          [this](const DownloadProgress& p) { progress.push_back(p); }, stop);
        });
        return result;
    }

    std::size_t requestsFor(const std::string& pathInRepo) {
        return registry.requestCount(LocalRegistry::filePath(Repo(Repo::vad).remotePath(), pathInRepo));
    }

    std::map<std::string, std::string> bundleFiles;
    fs::path models;
    fs::path repoFolder;
    std::vector<DownloadProgress> progress;
    testing::CapturedStreams captured;
};

}  // namespace sonalith::downloadtest
