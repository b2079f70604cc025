// What the set's replacement refuses, keeping the set as it is: a foreign entry at the
// replacement's place, a carry-over that fails, a fetch that brought less or other than listed, a
// folder where the set keeps a file, and a set in a container image's lower layer.
#include "SetReplacementFixture.hpp"
#include "Sonalith/Shared/Download/RepositoryLock.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/UnprivilegedUser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::entriesBelow;
using downloadtest::kVadBundle;
using downloadtest::readFile;
using downloadtest::SetReplacementTest;
using downloadtest::whatStandsAt;
using downloadtest::writeFile;
using ::testing::HasSubstr;
using ::testing::StrEq;
using testsupport::folderContent;

// What stands at the replacement's place without its marker is somebody else's: it is never
// taken as the new set nor removed, and the damaged set stays as it is.
struct ForeignCase {
    const char* name;
    std::function<void(const fs::path& place, const fs::path& elsewhere)> make;
};

class SetReplacementForeignTest : public SetReplacementTest, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(SetReplacementForeignTest, isNeverTakenNorRemoved) {
    placeDamagedSetWithUserFiles();
    GetParam().make(replacement, scratch);
    const auto setBefore = entriesBelow(repoFolder, userPaths());
    const std::string foreignBefore = whatStandsAt(replacement);

    const std::string refusal = replacement.string() + " is in the way of the replacement and was not made by it: move it away";
    EXPECT_THAT([&] { load(); }, ::testing::ThrowsMessage<SetReplacementError>(StrEq(refusal)));
    EXPECT_EQ(setFiles(repoFolder), damagedSet());
    EXPECT_EQ(entriesBelow(repoFolder, userPaths()), setBefore);
    EXPECT_EQ(whatStandsAt(replacement), foreignBefore);
    EXPECT_THAT(captured.standardError, HasSubstr("Keeping " + repoFolder.string() + " as it is: " + refusal));
    EXPECT_EQ(requestsFor(kVadBundle + "/model.mil"), 0u);

    fs::remove_all(replacement);
    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
    expectNothingBeside();
}

INSTANTIATE_TEST_SUITE_P(
    Places, SetReplacementForeignTest,
    ::testing::Values(
        // A whole set the user put there: taking it would swap in a set nobody checked.
        ForeignCase{"aUsersSet",
                    [](const fs::path& place, const fs::path&) {
                        writeFile(place / kVadBundle / "model.mil", "the user's");
                        writeFile(place / kVadBundle / "coremldata.bin", "the user's");
                    }},
        ForeignCase{"anEmptyFolder", [](const fs::path& place, const fs::path&) { fs::create_directories(place); }},
        ForeignCase{"aFile", [](const fs::path& place, const fs::path&) { writeFile(place, "a file"); }},
        ForeignCase{"aLinkToAFolderWithAMarker",
                    [](const fs::path& place, const fs::path& elsewhere) {
                        writeFile(elsewhere / "target" / SetReplacement::markerName, "");
                        fs::create_symlink(elsewhere / "target", place);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// A carry-over that cannot link an entry (here: its path would pass the system's limit in the
// replacement's longer folder name) refuses the replacement, keeps the old set byte for byte and
// leaves only what the next one resumes from.
TEST_F(SetReplacementTest, aCarryOverThatFailsKeepsTheSetAndNamesTheReason) {
    placeDamagedSetWithUserFiles();
    fs::path deep = repoFolder / "deep";
    const std::size_t limit = PATH_MAX - 1 - std::string(".replacement").size() + 4;
    while (deep.string().size() + 1 + 200 + 1 + 16 < limit) deep /= std::string(200, 'd');
    const fs::path longest = deep / std::string(limit - deep.string().size() - 1, 'f');
    writeFile(longest, "far down");
    const auto before = folderContent(repoFolder);

    EXPECT_THAT([&] { load(); }, ::testing::ThrowsMessage<SetReplacementError>(::testing::StartsWith("cannot carry ")));
    EXPECT_THAT(captured.standardError, HasSubstr("over into the replacement: File name too long"));
    EXPECT_EQ(folderContent(repoFolder), before);
    EXPECT_EQ(folderContent(replacement), fetchedWithMarker());

    fs::remove_all(repoFolder / "deep");
    writeFile(repoFolder / "mine" / "note3.txt", "edited");
    registry.clearRequests();
    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(readFile(repoFolder / "mine" / "note3.txt"), "edited");
    EXPECT_EQ(registry.fileRequestCount(Repo(Repo::vad).remotePath()), 0u);
    expectNothingBeside();
}

// What the fetch brought is checked before anything of the old set is touched: a listed file that
// is missing, at another size than listed, or something else than a file refuses the
// replacement, and the old set stays byte for byte.
struct FetchedFileCase {
    const char* name;
    std::function<void(const fs::path& file, const std::string& content, const fs::path& elsewhere)> place;
};

class SetReplacementIncompleteTest : public SetReplacementTest, public ::testing::WithParamInterface<FetchedFileCase> {
protected:
    RepositoryListing listing() const {
        RepositoryListing listing;
        for (const auto& [path, content] : bundleFiles) {
            listing.files.push_back({kVadBundle + "/" + path, static_cast<std::int64_t>(content.size())});
            listing.relativePaths.push_back(kVadBundle + "/" + path);
        }
        return listing;
    }
};

TEST_P(SetReplacementIncompleteTest, isRefusedAndTheSetKept) {
    placeDamagedSetWithUserFiles();
    const auto before = folderContent(repoFolder);
    const std::string odd = kVadBundle + "/model.mil";
    const auto fetch = [&](const fs::path& into) {
        for (const auto& [path, content] : bundleFiles) {
            const fs::path file = into / kVadBundle / path;
            if (kVadBundle + "/" + path == odd) {
                fs::create_directories(file.parent_path());
                GetParam().place(file, content, root / "elsewhere");
            } else {
                writeFile(file, content);
            }
        }
    };
    const RepositoryLock lock(repoFolder);
    EXPECT_THAT([&] { downloadtest::captureInto(captured, [&] { SetReplacement::replace(repoFolder, listing(), fetch); }); },
                ::testing::ThrowsMessage<SetReplacementError>(
                    StrEq("the replacement is missing " + odd + " or holds it at another size than listed")));
    EXPECT_EQ(folderContent(repoFolder), before);
    EXPECT_TRUE(fs::exists(replacement / SetReplacement::markerName));
}

INSTANTIATE_TEST_SUITE_P(
    Fetched, SetReplacementIncompleteTest,
    ::testing::Values(
        FetchedFileCase{"missing", [](const fs::path&, const std::string&, const fs::path&) {}},
        FetchedFileCase{"shorter",
                        [](const fs::path& file, const std::string& content, const fs::path&) {
                            writeFile(file, content.substr(0, content.size() - 1));
                        }},
        FetchedFileCase{"longer",
                        [](const fs::path& file, const std::string& content, const fs::path&) {
                            writeFile(file, content + "x");
                        }},
        FetchedFileCase{"aFolder",
                        [](const fs::path& file, const std::string& content, const fs::path&) {
                            writeFile(file / "inside", content);
                        }},
        FetchedFileCase{"aLinkToTheFile",
                        [](const fs::path& file, const std::string& content, const fs::path& elsewhere) {
                            writeFile(elsewhere / "model.mil", content);
                            fs::create_symlink(elsewhere / "model.mil", file);
                        }},
        // A link's own size is the length of the text it holds: this one's is the listed size.
        FetchedFileCase{"aLinkOfTheListedSize",
                        [](const fs::path& file, const std::string& content, const fs::path& elsewhere) {
                            writeFile(elsewhere / "model.mil", content);
                            const std::string shortest = (elsewhere / "model.mil").string();
                            ASSERT_GE(content.size(), shortest.size());
                            const std::string slashes(content.size() - shortest.size() + 1, '/');
                            fs::create_symlink(elsewhere.string() + slashes + "model.mil", file);
                            struct stat status {};
                            ASSERT_EQ(::lstat(file.c_str(), &status), 0);
                            ASSERT_EQ(status.st_size, static_cast<off_t>(content.size()));
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder where the set keeps a file (a listed file, a transfer's leftover of one, the marker) is
// not that file but somebody's own: the replacement is refused, naming it, instead of letting it
// go with the old set. Once it is moved away, the set is replaced and the folder comes along.
struct FilePlaceCase {
    const char* name;
    std::string place;  // inside the set
};

class SetReplacementFolderAtAFilesPlaceTest : public SetReplacementTest,
                                              public ::testing::WithParamInterface<FilePlaceCase> {};

TEST_P(SetReplacementFolderAtAFilesPlaceTest, isRefusedAndKept) {
    placeDamagedSetWithUserFiles();
    const fs::path place = repoFolder / GetParam().place;
    fs::remove(place);
    writeFile(place / "notes.txt", "the user's own folder");
    const auto before = folderContent(repoFolder);

    const std::string refusal = "cannot carry " + place.string() +
                                " over into the replacement: a folder stands where the set keeps a file: move it away";
    EXPECT_THAT([&] { load(); }, ::testing::ThrowsMessage<SetReplacementError>(StrEq(refusal)));
    EXPECT_EQ(folderContent(repoFolder), before);
    EXPECT_EQ(folderContent(replacement), fetchedWithMarker());

    fs::rename(place, repoFolder / "moved away");
    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
    EXPECT_EQ(readFile(repoFolder / "moved away" / "notes.txt"), "the user's own folder");
    expectNothingBeside();
}

INSTANTIATE_TEST_SUITE_P(
    Places, SetReplacementFolderAtAFilesPlaceTest,
    ::testing::Values(FilePlaceCase{"aListedFile", kVadBundle + "/metadata.json"},
                      FilePlaceCase{"aPartialTransfer", kVadBundle + "/model.mil.partial"},
                      FilePlaceCase{"aPartialTransfersValidator", kVadBundle + "/model.mil.partial.etag"},
                      FilePlaceCase{"theMarker", SetReplacement::markerName}),
    [](const auto& info) { return std::string(info.param.name); });

// Mounts an overlay at `merged` in a mount namespace of this process's own, with `lower` as the
// lower layer that cannot be changed (as a container image's) and no redirects, so that a folder
// of that layer cannot be renamed. Throws "cannot mount an overlay: <reason>".
void mountOverlay(const fs::path& lower, const fs::path& layers, const fs::path& merged) {
    fs::create_directories(layers / "upper");
    fs::create_directories(layers / "work");
    fs::create_directories(merged);
    const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (layers / "upper").string() +
                                ",workdir=" + (layers / "work").string() + ",redirect_dir=off";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
        throw std::runtime_error(std::string("cannot mount an overlay: ") + std::strerror(errno));
    }
}

// A set in an overlay's lower layer, as a container image holds it: its folder cannot move, so no
// replacement can ever be swapped in. The refusal says why and what to do, the set stays as it
// is, and the copy goes at once instead of waiting beside the set for a swap that cannot come.
TEST_F(SetReplacementTest, aSetInAContainerImagesLowerLayerIsKeptAndItsCopyRemoved) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "mounting an overlay needs root";
    const std::string folderName = Repo(Repo::vad).folderName();
    repoFolder = root / "lower" / "Models" / folderName;
    placeDamagedSetWithUserFiles();
    const auto before = folderContent(repoFolder);
    models = root / "merged" / "Models";
    repoFolder = models / folderName;
    replacement = SetReplacement::replacementFolder(repoFolder);

    const fs::path report = root / "report";
    net::closeIdleConnections();
    const std::string outcome = testsupport::outcomeInChild([&] {
        mountOverlay(root / "lower", root / "layers", root / "merged");
        std::string error = "none";
        try {
            load();
        } catch (const std::exception& thrown) {
            error = thrown.what();
        }
        std::string beside;
        for (const auto& entry : fs::directory_iterator(models)) beside += entry.path().filename().string() + "\n";
        writeFile(report / "error", error);
        writeFile(report / "beside", beside);
        writeFile(report / "set", folderContent(repoFolder) == before ? "as it was" : "changed");
        writeFile(report / "warnings", captured.standardError);
    });
    if (outcome.starts_with("cannot mount an overlay")) GTEST_SKIP() << outcome;
    ASSERT_EQ(outcome, "returned");
    EXPECT_EQ(readFile(report / "error"),
              "cannot swap the replacement in: " + repoFolder.string() +
                  " is on a file system that cannot swap it in place, as a container image's lower layer is: copy the "
                  "set folder to a place of its own, or remove it so that it is fetched anew");
    EXPECT_EQ(readFile(report / "set"), "as it was");
    EXPECT_EQ(readFile(report / "beside"), folderName + "\n");
    EXPECT_THAT(readFile(report / "warnings"), ::testing::Not(HasSubstr("Cannot ")));
    EXPECT_EQ(requestsFor(kVadBundle + "/model.mil"), 1u) << "the copy was fetched before the swap was tried";
}

}  // namespace
}  // namespace sonalith
