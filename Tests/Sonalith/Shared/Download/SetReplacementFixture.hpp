#pragma once

#include "Platform/Base/EntryIdentity.hpp"
#include "Platform/Base/TreeRemoval.hpp"
#include "SetEntries.hpp"
#include "Sonalith/Shared/Download/SetReplacement.hpp"
#include "VadHubFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace sonalith::downloadtest {

namespace fs = std::filesystem;

// What stands at `path`, as far as a run must leave it as it found it: which entry it is, and a
// folder's content, a file's bytes, or a link's target and the content it leads to.
inline std::string whatStandsAt(const fs::path& path) {
    const auto identity = EntryIdentity::of(path);
    if (!identity) return "nothing";
    const auto contentAt = [](const fs::path& at) {
        if (fs::is_regular_file(at)) return "a file holding \"" + readFile(at) + "\"";
        if (!fs::is_directory(at)) return std::string("neither a file nor a folder");
        std::string text = "a folder holding";
        for (const auto& [name, content] : testsupport::folderContent(at)) text += " {" + name + ": " + content + "}";
        return text;
    };
    const std::string shown = identity->text() + ": ";
    if (fs::is_symlink(fs::symlink_status(path))) {
        return shown + "a link to " + fs::read_symlink(path).string() + ", leading to " + contentAt(path);
    }
    return shown + contentAt(path);
}

inline void makeSocket(const fs::path& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    ASSERT_LT(name.size(), sizeof address.sun_path);
    std::copy(name.begin(), name.end(), address.sun_path);
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << name;
    ::close(descriptor);
}

// The marker a replacement of ours keeps in its folder.
inline void writeMarker(const fs::path& folder) { writeFile(folder / SetReplacement::markerName, "ours"); }

// A models folder of its own under /tmp, with the voice-activity set in it and the place of its
// replacement beside it.
class SetReplacementTest : public VadHubFixture {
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
        auto content = testsupport::folderContent(scratch / "served");
        content[SetReplacement::markerName] = readFile(replacement / SetReplacement::markerName);
        return content;
    }

    static inline int counter = 0;
    fs::path root;
    fs::path replacement;
};

}  // namespace sonalith::downloadtest
