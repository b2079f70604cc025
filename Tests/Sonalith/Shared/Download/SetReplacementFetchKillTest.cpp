// A repair killed while it fetches the registry's copy, at every step of the transfers, and then
// the next load of the set, one hub call per bundle as a set's loader makes them (the whole bundle
// first): the repair resumes the fetch, never fetches again a file it had whole before the kill,
// continues a file cut short from its size, and leaves nothing beside the set.
#include "DownloadTestSupport.hpp"
#include "Platform/Base/TreeRemoval.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/FileDownloader.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/Download/SetReplacement.hpp"
#include "Sonalith/Shared/Download/WholeSetLoad.hpp"
#include "Support/GuardedCall.hpp"
#include "VadHubFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::readFile;
using downloadtest::writeFile;
using testsupport::LocalRegistry;

const std::string kWholeBundle(ModelNames::Diarizer::segmentationFile);
const std::string kDamagedBundle(ModelNames::Diarizer::embeddingFile);

// What a kill left of one listed file in the staging folder.
struct LeftOfFile {
    bool isWhole = false;
    std::uintmax_t partialBytes = 0;  // of a transfer cut short, with its validator beside it
};

class SetReplacementFetchKillTest : public downloadtest::RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        const auto tiny = downloadtest::tinyBundleFiles(scratch);
        for (const auto& [path, content] : tiny) files[kWholeBundle + "/" + path] = content;
        for (const auto& [path, content] : tiny) files[kDamagedBundle + "/" + path] = content;
        // Large enough to arrive in several pieces (a transfer hands over at most 16 KiB at a
        // time), so that a kill can cut its transfer short.
        std::string padding(40 * 1024, '\0');
        for (std::size_t i = 0; i < padding.size(); ++i) padding[i] = static_cast<char>('a' + i % 23);
        files[kDamagedBundle + "/weights/padding.bin"] = padding;
        for (const auto& [path, content] : files) registry.addFile(remote(), path, content);
        models = scratch / "Models";
        repoFolder = models / Repo(Repo::diarizer).folderName();
        staging = SetReplacement::replacementFolder(repoFolder);
    }

    static std::string remote() { return Repo(Repo::diarizer).remotePath(); }

    // Both bundles, the second without its marker file, so that it fails to load.
    void layOutDamagedSet() {
        removeTree(models);
        for (const auto& [path, content] : files) {
            if (path != kDamagedBundle + "/coremldata.bin") writeFile(repoFolder / path, content);
        }
    }

    std::string loadKilledAt(unsigned step) const {
        net::closeIdleConnections();
        const fs::path folder = models;
        return testsupport::outcomeKilledAtStep(step, [folder] {
            ModelHub::loadModels(Repo::diarizer, {kDamagedBundle}, folder, ml::ComputeUnits::cpuOnly);
        });
    }

    // The whole set, as its loader loads it: one hub call per bundle, the bundle that loads first.
    std::string loadBundleByBundle() const {
        net::closeIdleConnections();
        const fs::path folder = models;
        const fs::path set = repoFolder;
        return testsupport::outcomeInChild([folder, set] {
            loadWholeSet(set, [&](SetLoadRound& round) {
                for (const std::string& bundle : {kWholeBundle, kDamagedBundle}) {
                    ModelHub::loadModels(Repo::diarizer, {bundle}, folder, ml::ComputeUnits::cpuOnly);
                    round.confirmSameSet();
                }
            });
        });
    }

    // Each listed file ("<bundle>/<path>") as the staging folder holds it: in its bundle folder,
    // or in the bundle's own staging folder while the bundle is incomplete.
    std::map<std::string, LeftOfFile> leftInStaging() const {
        std::map<std::string, LeftOfFile> left;
        for (const auto& [listed, content] : files) {
            const std::string bundle = listed.substr(0, listed.find('/'));
            const std::string path = listed.substr(bundle.size() + 1);
            LeftOfFile& file = left[listed];
            for (const fs::path& folder : {staging / bundle, staging / (bundle + ".staging")}) {
                const fs::path place = folder / path;
                const fs::path partial = FileDownloader::partialFileFor(place);
                std::error_code error;
                if (fs::file_size(place, error) == content.size() && !error) file.isWhole = true;
                const auto bytes = fs::file_size(partial, error);
                if (error) continue;
                // All of it, checked, is whole even before it is put in its place.
                if (bytes == content.size()) {
                    file.isWhole = true;
                } else if (fs::exists(FileDownloader::validatorFileFor(partial))) {
                    file.partialBytes = bytes;
                }
            }
        }
        return left;
    }

    std::vector<LocalRegistry::RecordedRequest> requestsFor(const std::string& file) const {
        std::vector<LocalRegistry::RecordedRequest> found;
        for (const auto& request : registry.requests()) {
            if (request.path == LocalRegistry::filePath(remote(), file)) found.push_back(request);
        }
        return found;
    }

    void expectRepairedWithNothingBeside() {
        for (const auto& [path, content] : files) {
            const fs::path place = repoFolder / path;
            EXPECT_TRUE(fs::exists(place) && readFile(place) == content) << place;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(repoFolder / SetReplacement::markerName)));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(models)) names.push_back(entry.path().filename().string());
        EXPECT_THAT(names, ::testing::ElementsAre(Repo(Repo::diarizer).folderName()));
    }

    std::map<std::string, std::string> files;  // as the registry lists them, by their place in the set
    fs::path models;
    fs::path repoFolder;
    fs::path staging;
};

TEST_F(SetReplacementFetchKillTest, aRepairKilledAtAnyStepOfItsFetchIsResumedByTheNextLoad) {
    int killsWithWholeFiles = 0;
    int killsWithAFileCutShort = 0;
    for (unsigned killAt = 1;; ++killAt) {
        SCOPED_TRACE("killed at step " + std::to_string(killAt));
        layOutDamagedSet();
        const std::string outcome = loadKilledAt(killAt);
        if (outcome == "returned") break;
        ASSERT_EQ(outcome, testsupport::kKilledOutcome);
        const auto left = leftInStaging();
        registry.clearRequests();

        ASSERT_EQ(loadBundleByBundle(), "returned");
        expectRepairedWithNothingBeside();
        bool hadWhole = false;
        bool hadCutShort = false;
        for (const auto& [file, state] : left) {
            const auto requests = requestsFor(file);
            if (state.isWhole) {
                hadWhole = true;
                EXPECT_THAT(requests, ::testing::IsEmpty()) << file << " was fetched whole before the kill";
            } else if (state.partialBytes > 0) {
                hadCutShort = true;
                ASSERT_FALSE(requests.empty()) << file;
                const auto range = requests.front().headers.find("range");
                ASSERT_NE(range, requests.front().headers.end()) << file << " was fetched again from its start";
                EXPECT_EQ(range->second, "bytes=" + std::to_string(state.partialBytes) + "-") << file;
            }
        }
        killsWithWholeFiles += hadWhole ? 1 : 0;
        killsWithAFileCutShort += hadCutShort ? 1 : 0;
        if (HasFailure()) break;
    }
    EXPECT_GE(killsWithWholeFiles, 10);
    EXPECT_GE(killsWithAFileCutShort, 2);
}

}  // namespace
}  // namespace sonalith
