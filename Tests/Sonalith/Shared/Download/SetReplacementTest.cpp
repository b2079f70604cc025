#include "Sonalith/Shared/Download/SetReplacement.hpp"

#include "Platform/Base/EntryIdentity.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Platform/Base/TreeRemoval.hpp"
#include "SetEntries.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/RepositoryLock.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/UnprivilegedUser.hpp"
#include "VadHubFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::entriesBelow;
using downloadtest::kVadBundle;
using downloadtest::readFile;
using downloadtest::writeFile;
using ::testing::HasSubstr;
using ::testing::StrEq;
using testsupport::folderContent;

// What stands at `path`, as far as a run must leave it as it found it: which entry it is, and a
// folder's content, a file's bytes, or a link's target and the content it leads to.
std::string whatStandsAt(const fs::path& path) {
    const auto identity = EntryIdentity::of(path);
    if (!identity) return "nothing";
    const auto contentAt = [](const fs::path& at) {
        if (fs::is_regular_file(at)) return "a file holding \"" + readFile(at) + "\"";
        if (!fs::is_directory(at)) return std::string("neither a file nor a folder");
        std::string text = "a folder holding";
        for (const auto& [name, content] : folderContent(at)) text += " {" + name + ": " + content + "}";
        return text;
    };
    const std::string shown = identity->text() + ": ";
    if (fs::is_symlink(fs::symlink_status(path))) {
        return shown + "a link to " + fs::read_symlink(path).string() + ", leading to " + contentAt(path);
    }
    return shown + contentAt(path);
}

void makeSocket(const fs::path& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    ASSERT_LT(name.size(), sizeof address.sun_path);
    std::copy(name.begin(), name.end(), address.sun_path);
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << name;
    ::close(descriptor);
}

class SetReplacementTest : public downloadtest::VadHubFixture {
protected:
    void SetUp() override {
        VadHubFixture::SetUp();
        serveVad();
        // Short, so that a socket's path fits in its address.
        root = fs::path("/tmp") / ("sr" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        models = root;
        fs::remove_all(models);
        repoFolder = models / Repo(Repo::vad).folderName();
        replacement = SetReplacement::replacementFolder(repoFolder);
    }

    void TearDown() override {
        std::error_code ignored;
        removeTree(root, ignored);
        VadHubFixture::TearDown();
    }

    // A set whose bundle lost its marker file, with the user's own things at every depth: in a
    // folder of their own, inside the bundle and inside a folder of the bundle, of every type.
    void placeDamagedSetWithUserFiles() {
        placeLocally(repoFolder, false);
        for (int i = 0; i < 40; ++i) writeFile(repoFolder / "mine" / ("note" + std::to_string(i) + ".txt"), "note " + std::to_string(i));
        writeFile(repoFolder / "notes.txt", "the user's own file");
        writeFile(repoFolder / kVadBundle / "my-notes.txt", "inside the bundle");
        writeFile(repoFolder / kVadBundle / "weights" / "userdir" / "x", "deep inside the bundle");
        testsupport::makeFifo(repoFolder / "mine" / "pipe");
        makeSocket(repoFolder / "mine" / "sock");
        fs::create_symlink("notes.txt", repoFolder / "mine" / "link");
        fs::create_symlink("nowhere", repoFolder / "mine" / "dangling");
        fs::create_directories(repoFolder / "mine" / "empty");
        fs::permissions(repoFolder / "mine" / "empty", fs::perms{0750});
        // A transfer's leftover of a listed file has its replacement in the new set.
        writeFile(repoFolder / kVadBundle / "model.mil.partial", "half");
    }

    std::vector<std::string> userPaths() const {
        std::vector<std::string> paths = {"mine", "notes.txt", kVadBundle + "/my-notes.txt", kVadBundle + "/weights/userdir",
                                          kVadBundle + "/weights/userdir/x", "mine/pipe", "mine/sock", "mine/link",
                                          "mine/dangling", "mine/empty"};
        for (int i = 0; i < 40; ++i) paths.push_back("mine/note" + std::to_string(i) + ".txt");
        return paths;
    }

    // The set's files as the registry serves them, and as the damaged copy holds them.
    std::map<std::string, std::string> setFiles(const fs::path& folder) const {
        std::map<std::string, std::string> files;
        for (const auto& [path, content] : bundleFiles) {
            const fs::path local = folder / kVadBundle / path;
            if (fs::exists(local)) files[path] = readFile(local);
        }
        return files;
    }

    std::map<std::string, std::string> damagedSet() const {
        auto files = bundleFiles;
        files.erase("coremldata.bin");
        return files;
    }

    // Nothing of a replacement stays beside the set: no replacement folder, no hidden folder.
    void expectNothingBeside() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(models)) names.push_back(entry.path().filename().string());
        EXPECT_THAT(names, ::testing::ElementsAre(Repo(Repo::vad).folderName()));
        EXPECT_FALSE(fs::exists(repoFolder / SetReplacement::markerName));
    }

    // The set as the registry serves it, with the replacement's marker: all that a replacement
    // folder keeps for the next run once a run failed after fetching.
    std::map<std::string, std::string> fetchedWithMarker() {
        placeLocally(scratch / "served");
        auto content = folderContent(scratch / "served");
        content[SetReplacement::markerName] = readFile(replacement / SetReplacement::markerName);
        return content;
    }

    static inline int counter = 0;
    fs::path root;
    fs::path replacement;
};

TEST_F(SetReplacementTest, everythingBeyondTheListingComesAlongAsTheSameFiles) {
    placeDamagedSetWithUserFiles();
    const auto before = entriesBelow(repoFolder, userPaths());
    ASSERT_EQ(before.size(), userPaths().size());

    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
    EXPECT_EQ(entriesBelow(repoFolder, userPaths()), before);
    EXPECT_EQ(readFile(repoFolder / kVadBundle / "weights" / "userdir" / "x"), "deep inside the bundle");
    EXPECT_FALSE(fs::exists(repoFolder / kVadBundle / "model.mil.partial"));
    expectNothingBeside();
}

// What an earlier, failed run left in its own replacement folder: the listed files it fetched
// (one cut short), and part of the user's files as they were then.
TEST_F(SetReplacementTest, aLeftoverOfItsOwnIsOnlyAResumeSource) {
    placeDamagedSetWithUserFiles();
    fs::create_directories(replacement / kVadBundle);
    writeFile(replacement / SetReplacement::markerName, "");
    writeFile(replacement / kVadBundle / "coremldata.bin", bundleFiles.at("coremldata.bin"));
    writeFile(replacement / kVadBundle / "model.mil", bundleFiles.at("model.mil").substr(1));
    for (int i = 0; i < 7; ++i) writeFile(replacement / "mine" / ("note" + std::to_string(i) + ".txt"), "stale");
    writeFile(replacement / "mine" / "gone.txt", "removed by the user since");
    // Since then the user edited a file.
    writeFile(repoFolder / "mine" / "note3.txt", "edited");

    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
    EXPECT_EQ(readFile(repoFolder / "mine" / "note3.txt"), "edited");
    EXPECT_EQ(readFile(repoFolder / "mine" / "note0.txt"), "note 0");
    EXPECT_FALSE(fs::exists(repoFolder / "mine" / "gone.txt"));
    EXPECT_EQ(requestsFor(kVadBundle + "/coremldata.bin"), 0u) << "a file at its listed size resumes";
    EXPECT_EQ(requestsFor(kVadBundle + "/model.mil"), 1u);
    expectNothingBeside();
}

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
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// A replacement killed right after its swap leaves the new set holding the marker and the old set
// beside it; a download of the set finishes it first, as a load does.
TEST_F(SetReplacementTest, aDownloadFinishesAReplacementKilledAfterItsSwap) {
    const auto placeDamagedSet = [&] {
        fs::remove_all(models);
        placeLocally(repoFolder, false);
        writeFile(repoFolder / "notes.txt", "the user's own file");
    };
    bool isSwapped = false;
    for (unsigned killAt = 1; !isSwapped; ++killAt) {
        placeDamagedSet();
        net::closeIdleConnections();
        ASSERT_EQ(testsupport::outcomeKilledAtStep(killAt, [&] {
                      ModelHub::loadModels(Repo::vad, {kVadBundle}, models, ml::ComputeUnits::cpuOnly);
                  }),
                  testsupport::kKilledOutcome)
            << "killed at step " << killAt;
        isSwapped = fs::exists(repoFolder / SetReplacement::markerName);
    }
    ASSERT_EQ(setFiles(replacement), damagedSet()) << "the old set waits beside the new one";

    registry.clearRequests();
    downloadtest::captureInto(captured, [&] { ModelHub::download(Repo::vad, models); });
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
    EXPECT_EQ(readFile(repoFolder / "notes.txt"), "the user's own file");
    EXPECT_EQ(registry.fileRequestCount(Repo(Repo::vad).remotePath()), 0u);
    expectNothingBeside();
}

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

// A run killed while it made its replacement folder leaves it under a hidden name, with its
// marker at most; the next run removes such a folder, and only such a one.
TEST_F(SetReplacementTest, aReplacementFolderNeverPlacedIsRemovedWhenItHoldsNothingElse) {
    placeDamagedSetWithUserFiles();
    const fs::path unplaced = models / ("." + replacement.filename().string() + ".Ab12Cd");
    const fs::path empty = models / ("." + replacement.filename().string() + ".Ef34Gh");
    const fs::path other = models / ("." + replacement.filename().string() + ".Ij56Kl");
    writeFile(unplaced / SetReplacement::markerName, "");
    fs::create_directories(empty);
    writeFile(other / SetReplacement::markerName, "");
    writeFile(other / "theirs.txt", "not the replacement's");

    EXPECT_EQ(load().size(), 1u);
    EXPECT_FALSE(fs::exists(unplaced));
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_EQ(readFile(other / "theirs.txt"), "not the replacement's");
    EXPECT_TRUE(fs::exists(other / SetReplacement::markerName));
}

TEST_F(SetReplacementTest, clearingTheCacheRemovesOnlyWhatAReplacementMade) {
    writeFile(repoFolder / "a.bin", "x");
    writeFile(replacement / "theirs.txt", "somebody else's");
    ModelHub::clearCache(Repo::vad, models);
    EXPECT_FALSE(fs::exists(repoFolder));
    EXPECT_EQ(readFile(replacement / "theirs.txt"), "somebody else's");

    writeFile(repoFolder / "a.bin", "x");
    fs::remove_all(replacement);
    writeFile(replacement / SetReplacement::markerName, "");
    writeFile(replacement / "fetched.bin", "y");
    ModelHub::clearCache(Repo::vad, models);
    EXPECT_FALSE(fs::exists(repoFolder));
    EXPECT_FALSE(fs::exists(replacement));
}

// What a refused replacement fetched waits beside the set for the next attempt; once the set
// loads without it, repaired by hand or removed and fetched anew, it goes.
TEST_F(SetReplacementTest, theCopyARefusedReplacementLeftGoesOnceTheSetLoadsWithoutIt) {
    placeDamagedSetWithUserFiles();
    const fs::path usersFolder = repoFolder / kVadBundle / "model.mil.partial";
    fs::remove(usersFolder);
    writeFile(usersFolder / "notes.txt", "the user's own folder");
    EXPECT_THROW(load(), SetReplacementError);
    ASSERT_TRUE(fs::exists(replacement / SetReplacement::markerName));

    writeFile(repoFolder / kVadBundle / "coremldata.bin", bundleFiles.at("coremldata.bin"));
    registry.clearRequests();
    testing::LogRecorder log("DownloadUtils");
    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(registry.requestCount(), 0u);
    expectNothingBeside();
    EXPECT_EQ(readFile(usersFolder / "notes.txt"), "the user's own folder");
    EXPECT_THAT(log.take(), ::testing::Contains("INFO Removed " + replacement.string() + ": " + repoFolder.string() +
                                                " loads without it"));

    fs::remove(repoFolder / kVadBundle / "coremldata.bin");
    EXPECT_THROW(load(), SetReplacementError);
    ASSERT_TRUE(fs::exists(replacement / SetReplacement::markerName));
    fs::remove_all(repoFolder);
    EXPECT_EQ(load().size(), 1u);
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
    expectNothingBeside();
}

// Only a copy of this user's own, with a marker of its own, goes once the set loads; anything else
// at the replacement's place stays as it is, and the load succeeds all the same. Each load runs as
// the desktop user.
struct BesideCase {
    const char* name;
    std::function<void(const fs::path& place, const fs::path& elsewhere)> make;
    const char* givenToRoot;  // inside the place, made root's after the rest went to the desktop user
    bool isOurs;
};

class SetReplacementUnusedCopyTest : public SetReplacementTest, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(SetReplacementUnusedCopyTest, goesOnlyWhenItIsOurs) {
    if (GetParam().givenToRoot != nullptr && !testsupport::isRoot()) GTEST_SKIP() << "needs an entry of another user";
    placeLocally(repoFolder);
    GetParam().make(replacement, root / "elsewhere");
    testsupport::handToUnprivilegedUser(root);
    if (GetParam().givenToRoot != nullptr) {
        ASSERT_EQ(::lchown((replacement / GetParam().givenToRoot).c_str(), 0, 0), 0);
    }
    const std::string before = whatStandsAt(replacement);

    net::closeIdleConnections();
    EXPECT_EQ(testsupport::outcomeAsUnprivilegedUser([&] {
                  ModelHub::loadModels(Repo::vad, {kVadBundle}, models, ml::ComputeUnits::cpuOnly);
              }),
              "returned");
    if (GetParam().isOurs) {
        expectNothingBeside();
    } else {
        EXPECT_EQ(whatStandsAt(replacement), before);
    }
    EXPECT_EQ(setFiles(repoFolder), bundleFiles);
}

void writeMarker(const fs::path& folder) { writeFile(folder / SetReplacement::markerName, "ours"); }

INSTANTIATE_TEST_SUITE_P(
    Leftovers, SetReplacementUnusedCopyTest,
    ::testing::Values(
        BesideCase{"aWholeCopy",
                   [](const fs::path& place, const fs::path&) {
                       writeMarker(place);
                       writeFile(place / kVadBundle / "model.mil", "fetched");
                   },
                   nullptr, true},
        BesideCase{"aCopyCutShort",
                   [](const fs::path& place, const fs::path&) {
                       writeMarker(place);
                       writeFile(place / kVadBundle / "model.mil.partial", "half");
                   },
                   nullptr, true},
        BesideCase{"aFolderWithoutTheMarker",
                   [](const fs::path& place, const fs::path&) { writeFile(place / kVadBundle / "model.mil", "theirs"); },
                   nullptr, false},
        BesideCase{"anEmptyFolder", [](const fs::path& place, const fs::path&) { fs::create_directories(place); },
                   nullptr, false},
        BesideCase{"aMarkerThatIsAFolder",
                   [](const fs::path& place, const fs::path&) {
                       fs::create_directories(place / SetReplacement::markerName);
                   },
                   nullptr, false},
        BesideCase{"aMarkerThatIsALink",
                   [](const fs::path& place, const fs::path& elsewhere) {
                       writeMarker(elsewhere);
                       fs::create_directories(place);
                       fs::create_symlink(elsewhere / SetReplacement::markerName, place / SetReplacement::markerName);
                   },
                   nullptr, false},
        BesideCase{"aMarkerThatIsAFifo",
                   [](const fs::path& place, const fs::path&) {
                       fs::create_directories(place);
                       testsupport::makeFifo(place / SetReplacement::markerName);
                   },
                   nullptr, false},
        BesideCase{"aLinkToACopy",
                   [](const fs::path& place, const fs::path& elsewhere) {
                       writeMarker(elsewhere);
                       fs::create_symlink(elsewhere, place);
                   },
                   nullptr, false},
        BesideCase{"aCopyInAFolderOfAnotherUser",
                   [](const fs::path& place, const fs::path&) {
                       writeMarker(place);
                       fs::permissions(place, fs::perms::all);
                   },
                   ".", false},
        BesideCase{"aCopyWithAMarkerOfAnotherUser", [](const fs::path& place, const fs::path&) { writeMarker(place); },
                   SetReplacement::markerName, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The copy's removal killed at any step leaves it ours (its marker in it) or gone, never a folder
// in the replacement's place that a later replacement would take for somebody else's; the next
// load that succeeds finishes the removal.
TEST_F(SetReplacementTest, aKillWhileTheUnusedCopyGoesLeavesItOursOrGone) {
    int kills = 0;
    for (unsigned killAt = 1;; ++killAt) {
        SCOPED_TRACE("killed at step " + std::to_string(killAt));
        removeTree(models);
        placeLocally(repoFolder);
        writeMarker(replacement);
        placeLocally(replacement);
        writeFile(replacement / "notes" / "a.txt", "carried over before a kill");
        const std::string outcome = testsupport::outcomeKilledAtStep(killAt, [&] {
            ModelHub::loadModels(Repo::vad, {kVadBundle}, models, ml::ComputeUnits::cpuOnly);
        });
        if (outcome == "returned") break;
        ASSERT_EQ(outcome, testsupport::kKilledOutcome);
        ++kills;
        EXPECT_TRUE(!fs::exists(fs::symlink_status(replacement)) || fs::exists(replacement / SetReplacement::markerName));

        EXPECT_EQ(load().size(), 1u);
        expectNothingBeside();
        if (HasFailure()) break;
    }
    EXPECT_GE(kills, 4);
}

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

// A log line names the models folder escaped, so a folder name cannot forge a line.
TEST_F(SetReplacementTest, logLinesShowTheFolderEscaped) {
    models = models / "line\nbreak";
    repoFolder = models / Repo(Repo::vad).folderName();
    replacement = SetReplacement::replacementFolder(repoFolder);
    placeLocally(repoFolder, false);
    fs::create_directories(replacement);
    EXPECT_THROW(load(), SetReplacementError);
    EXPECT_THAT(captured.standardError, HasSubstr("line\\x0Abreak"));
    std::istringstream lines(captured.standardError);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("[")) << line;
}

// Each line a replacement logs names its folders escaped: a case puts a line break in the models
// folder's name and makes the replacement log one kind of line, which must show it as "\x0A";
// no message holds a line break and every line on standard error starts with "[". The run is
// made as the desktop user; a case that needs it to fail on an entry of another user is root's.
struct LogScene {
    fs::path repoFolder;
    fs::path replacement;
    std::map<std::string, std::string> bundleFiles;

    void placeSet(const fs::path& folder, bool isWhole) const {
        for (const auto& [path, content] : bundleFiles) {
            if (isWhole || path != "coremldata.bin") writeFile(folder / kVadBundle / path, content);
        }
    }
    // A replacement killed after its swap: the new set holds the marker, which names the old set
    // waiting beside it when `isRecorded`.
    void placeSwappedSets(bool isRecorded = true) const {
        placeSet(repoFolder, true);
        placeSet(replacement, false);
        const std::string record = isRecorded ? "replaces: " + EntryIdentity::of(replacement)->text() + "\n" : "";
        writeFile(repoFolder / SetReplacement::markerName, "ours\n" + record);
    }
    static void writeMarker(const fs::path& folder) { writeFile(folder / SetReplacement::markerName, "ours"); }
};

struct LogLineCase {
    const char* name;
    std::function<void(const LogScene&)> arrange;
    std::string lineStart;  // the level's word and the message's words before the folder
    bool namesTheReplacement;
    std::string lineGoesOn;  // what follows the folder; empty: the line ends with it
    const char* givenToRoot = nullptr;  // inside the models folder
    std::function<void(const LogScene&)> beforeTheLoad = {};  // in the process that loads
};

class SetReplacementLogLineTest : public SetReplacementTest, public ::testing::WithParamInterface<LogLineCase> {};

std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
    return parts;
}

std::string withBreaksShown(const fs::path& path) {
    std::string shown;
    for (const char c : path.string()) shown += c == '\n' ? std::string("\\x0A") : std::string(1, c);
    return shown;
}

TEST_P(SetReplacementLogLineTest, showsTheFolderEscaped) {
    if (GetParam().givenToRoot != nullptr && !testsupport::isRoot()) GTEST_SKIP() << "needs an entry of another user";
    models = root / "line\nbreak";
    repoFolder = models / Repo(Repo::vad).folderName();
    replacement = SetReplacement::replacementFolder(repoFolder);
    const LogScene scene{repoFolder, replacement, bundleFiles};
    GetParam().arrange(scene);
    testsupport::handToUnprivilegedUser(root);
    if (GetParam().givenToRoot != nullptr) {
        ASSERT_EQ(::lchown((models / GetParam().givenToRoot).c_str(), 0, 0), 0);
    }

    const fs::path report = root / "report";
    net::closeIdleConnections();
    EXPECT_EQ(testsupport::outcomeAsUnprivilegedUser([&] {
                  if (GetParam().beforeTheLoad) GetParam().beforeTheLoad(scene);
                  testing::LogRecorder log("DownloadUtils");
                  try {
                      load();
                  } catch (const std::exception&) {
                  }
                  std::string lines;
                  for (const auto& line : log.lines()) lines += line + '\0';
                  writeFile(report / "lines", lines);
                  writeFile(report / "standard error", captured.standardError);
              }),
              "returned");

    const std::vector<std::string> lines = splitAt(readFile(report / "lines"), '\0');
    const fs::path named = GetParam().namesTheReplacement ? replacement : repoFolder;
    const std::string expected = GetParam().lineStart + withBreaksShown(named) + GetParam().lineGoesOn;
    if (GetParam().lineGoesOn.empty()) {
        EXPECT_THAT(lines, ::testing::Contains(expected));
    } else {
        EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(expected)));
    }
    for (const auto& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    for (const auto& line : splitAt(readFile(report / "standard error"), '\n')) EXPECT_TRUE(line.starts_with("[")) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SetReplacementLogLineTest,
    ::testing::Values(
        LogLineCase{"resuming",
                    [](const LogScene& scene) {
                        scene.placeSet(scene.repoFolder, false);
                        LogScene::writeMarker(scene.replacement);
                    },
                    "INFO Resuming the replacement in ", true, ""},
        LogLineCase{"swapped", [](const LogScene& scene) { scene.placeSet(scene.repoFolder, false); },
                    "INFO Swapped the replacement in for ", false, ""},
        LogLineCase{"finishing", [](const LogScene& scene) { scene.placeSwappedSets(); },
                    "INFO Finishing the replacement of ", false, ""},
        LogLineCase{"removedAnEntryOfTheOldSet", [](const LogScene& scene) { scene.placeSwappedSets(); },
                    "DEBUG Removed ", true, "/"},
        LogLineCase{"removedTheUnusedCopy",
                    [](const LogScene& scene) {
                        scene.placeSet(scene.repoFolder, true);
                        LogScene::writeMarker(scene.replacement);
                    },
                    "INFO Removed ", true, ": "},
        LogLineCase{"cannotClear",
                    [](const LogScene& scene) {
                        scene.placeSet(scene.repoFolder, false);
                        writeFile(scene.repoFolder / "notes.txt", "the user's own file");
                    },
                    "WARN Cannot clear ", true, " yet: ", nullptr,
                    // Once the carry-over began, something else takes the replacement folder's
                    // place, and the carry-over fails.
                    [](const LogScene& scene) {
                        setStepHook([replacement = scene.replacement] {
                            if (!fs::exists(replacement / "notes.txt")) return;
                            fs::rename(replacement, replacement.string() + ".moved");
                            writeFile(replacement, "a file in its place");
                            throw std::runtime_error("stopped in the carry-over");
                        });
                    }},
        LogLineCase{"clearingTheMarker", [](const LogScene& scene) { scene.placeSwappedSets(false); },
                    "INFO Clearing the marker in ", false, ": it does not name "},
        LogLineCase{"cannotRemoveTheReplacedSet",
                    [](const LogScene& scene) {
                        writeFile(scene.replacement / "theirs" / "x", "another user's");
                        scene.placeSwappedSets();
                    },
                    "WARN ", true, " is the copy of ", "silero-vad.replacement/theirs"},
        LogLineCase{"cannotRemoveTheMarker",
                    [](const LogScene& scene) {
                        scene.placeSwappedSets();
                        writeFile(scene.repoFolder.parent_path() / "prepared" / "theirs" / "x", "another user's");
                    },
                    "WARN Cannot remove ", false, std::string("/") + SetReplacement::markerName + ": ",
                    "prepared/theirs",
                    // Once the old set is gone, a folder holding an entry of another user takes the
                    // marker's place.
                    [](const LogScene& scene) {
                        setStepHook([scene] {
                            const fs::path marker = scene.repoFolder / SetReplacement::markerName;
                            if (fs::exists(scene.replacement) || !fs::is_regular_file(marker)) return;
                            fs::remove(marker);
                            fs::rename(scene.repoFolder.parent_path() / "prepared", marker);
                        });
                    }},
        LogLineCase{"cannotRemoveTheUnusedCopy",
                    [](const LogScene& scene) {
                        scene.placeSet(scene.repoFolder, true);
                        LogScene::writeMarker(scene.replacement);
                        writeFile(scene.replacement / "theirs" / "x", "another user's");
                    },
                    "WARN Cannot remove ", true, " yet: ", "silero-vad.replacement/theirs"}),
    [](const auto& info) { return std::string(info.param.name); });

// The replacement killed after each change it makes on disk (each file fetched, each entry
// carried over, the marker's record of the old set, the new folder's mode and times, the swap,
// each entry of the old set removed, the marker) leaves the old set or the new one whole under the
// set's name, with the user's files and the set folder's mode and times; the next load finishes
// the job. The set folder forbids writing, so that the marker's removal must open it and close it.
TEST_F(SetReplacementTest, aKillAtAnyStepLeavesASetWholeAndTheNextLoadFinishes) {
    std::ostringstream table;
    bool wasKilledAfterTheSwap = false;
    bool wasKilledWithTheOldSetRecorded = false;
    int kills = 0;
    for (unsigned killAt = 1;; ++killAt) {
        SCOPED_TRACE("killed at step " + std::to_string(killAt));
        removeTree(models);
        placeDamagedSetWithUserFiles();
        fs::permissions(repoFolder, fs::perms{0550});
        const auto userBefore = entriesBelow(repoFolder, userPaths());
        const auto setFolderBefore = downloadtest::folderLook(repoFolder);
        net::closeIdleConnections();
        const std::string outcome = testsupport::outcomeKilledAtStep(killAt, [&] {
            AppLogger::setObserver([&](AppLogger::Level, std::string_view, std::string_view message) {
                writeFile(scratch / "last line", std::string(message.substr(0, 60)));
            });
            ModelHub::loadModels(Repo::vad, {kVadBundle}, models, ml::ComputeUnits::cpuOnly);
        });
        if (outcome == "returned") break;
        ASSERT_EQ(outcome, testsupport::kKilledOutcome);
        ++kills;

        const auto set = setFiles(repoFolder);
        const bool isNew = set == bundleFiles;
        EXPECT_TRUE(isNew || set == damagedSet());
        EXPECT_EQ(entriesBelow(repoFolder, userPaths()), userBefore);
        EXPECT_EQ(downloadtest::folderLook(repoFolder), setFolderBefore);
        const bool hasMarker = fs::exists(repoFolder / SetReplacement::markerName);
        wasKilledAfterTheSwap = wasKilledAfterTheSwap || hasMarker;
        wasKilledWithTheOldSetRecorded = wasKilledWithTheOldSetRecorded ||
                                         readFile(replacement / SetReplacement::markerName).find("\nreplaces: ") != std::string::npos;
        table << killAt << "\t" << readFile(scratch / "last line") << "\t" << (isNew ? "new" : "old")
              << (hasMarker ? "+marker" : "") << "\t" << (fs::exists(replacement) ? "replacement folder left" : "-") << "\n";

        EXPECT_EQ(load().size(), 1u);
        EXPECT_EQ(setFiles(repoFolder), bundleFiles);
        EXPECT_EQ(entriesBelow(repoFolder, userPaths()), userBefore);
        EXPECT_EQ(downloadtest::folderLook(repoFolder), setFolderBefore);
        expectNothingBeside();
        if (HasFailure()) break;
    }
    EXPECT_GT(kills, static_cast<int>(userPaths().size()));
    EXPECT_TRUE(wasKilledAfterTheSwap);
    EXPECT_TRUE(wasKilledWithTheOldSetRecorded);
    std::cout << "step\tlast log line\tset left\tbeside it\n" << table.str();
}

}  // namespace
}  // namespace sonalith
