// What the user saves into the set while it is repaired is there afterwards with its latest
// content: saves by path, and saves through a folder of the set that a program holds open (its
// working folder), made at every step of a repair, and at every step before a kill and after it.
// A repair that moved a folder of the user's aside, or put a copy in its place, would leave the
// held-open program saving into a folder that is no longer the set's; one that removed a file of
// the user's would lose what was saved into it before.
#include "Platform/Base/StepHook.hpp"
#include "SetReplacementFixture.hpp"
#include "Support/GuardedCall.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::kVadBundle;
using downloadtest::readFile;
using downloadtest::SetReplacementTest;
using downloadtest::UserEntry;

// Where the user saves while the set is repaired: folders of their own, one of them inside a
// folder of the bundle, the set's top level (held open too) and the bundle folder the renames go
// into. A folder
// held open is saved into by path too, so that the path and the held-open folder must stay one.
struct SavePlace {
    std::string folder;  // relative to the set; empty for its top level
    std::string prefix;  // of the names saved there, which no other entry of the set starts with
    bool isHeldOpen;
};

std::vector<SavePlace> savePlaces() {
    return {
        {"mine", "held-", true},
        {kVadBundle + "/weights/userdir", "held-", true},
        // A shell opened in the set folder itself, which a repair must never move either.
        {"", "shell-", true},
        {"mine", "path-", false},
        {"notes", "path-", false},
        {"", "top-", false},
        {kVadBundle, "user-", false},
    };
}

fs::path folderOfPlace(const fs::path& set, const SavePlace& place) {
    return place.folder.empty() ? set : set / place.folder;
}

bool isSavedName(const std::string& name) {
    const auto places = savePlaces();
    return std::any_of(places.begin(), places.end(), [&](const SavePlace& place) { return name.starts_with(place.prefix); });
}

bool writeWholeSave(const std::string& path, const std::string& text, int flags) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (file < 0) return false;
    const bool isWritten = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    ::close(file);
    errno = error;
    return isWritten;
}

// One round of what an editor and a logger do, by names relative to `folder` ("." for a
// program's working folder): a save that writes a temporary file and renames it over the
// document, a new file, and a line appended to a log. What failed, or nothing.
std::string saveRoundIn(const std::string& folder, const std::string& prefix, unsigned round) {
    const std::string n = std::to_string(round);
    const auto at = [&](const std::string& name) { return folder + "/" + prefix + name; };
    const auto failed = [&](const std::string& what, const std::string& name) {
        return "round " + n + ": cannot " + what + " " + at(name) + ": " + std::strerror(errno);
    };
    if (!writeWholeSave(at("doc.txt.tmp"), "version " + n, O_TRUNC)) return failed("write", "doc.txt.tmp");
    if (::rename(at("doc.txt.tmp").c_str(), at("doc.txt").c_str()) != 0) return failed("rename over", "doc.txt");
    if (!writeWholeSave(at("new-" + n + ".txt"), "new " + n, O_EXCL)) return failed("make", "new-" + n + ".txt");
    if (!writeWholeSave(at("log.txt"), "line " + n + "\n", O_APPEND)) return failed("append to", "log.txt");
    return {};
}

// What a place holds after `rounds` rounds of saves.
std::map<std::string, std::string> savesAfter(const std::string& prefix, unsigned rounds) {
    std::map<std::string, std::string> files;
    std::string log;
    for (unsigned round = 1; round <= rounds; ++round) {
        files[prefix + "new-" + std::to_string(round) + ".txt"] = "new " + std::to_string(round);
        log += "line " + std::to_string(round) + "\n";
    }
    if (rounds > 0) {
        files[prefix + "doc.txt"] = "version " + std::to_string(rounds);
        files[prefix + "log.txt"] = log;
    }
    return files;
}

// The entries of `folder` whose names start with `prefix`, as they stand.
std::map<std::string, std::string> savesIn(const fs::path& folder, const std::string& prefix) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        if (name.starts_with(prefix)) found[name] = it->is_regular_file(typeError) ? readFile(it->path()) : "<not a file>";
    }
    return found;
}

bool sendWhole(int channel, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t count = ::send(channel, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

bool receiveWhole(int channel, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    for (std::size_t received = 0; received < size;) {
        const ssize_t count = ::recv(channel, bytes + received, size - received, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        received += static_cast<std::size_t>(count);
    }
    return true;
}

// The saving program: enters `folder` once, then makes a round of saves there for each round
// number it is sent, by relative names, and answers with what failed (an empty line when nothing
// did). Round 0 ends it.
[[noreturn]] void serveHeldOpenSaves(const fs::path& folder, const std::string& prefix, int channel) {
    // A copy of a descriptor of the test's (a registry connection, say) would keep it open after
    // the test closes it.
    ::close_range(3, static_cast<unsigned>(channel) - 1, 0);
    ::close_range(static_cast<unsigned>(channel) + 1, ~0u, 0);
    const std::string cannotEnter =
        ::chdir(folder.c_str()) == 0 ? "" : "cannot enter " + folder.string() + ": " + std::strerror(errno);
    for (std::uint32_t round = 0; receiveWhole(channel, &round, sizeof round) && round != 0;) {
        const std::string outcome = cannotEnter.empty() ? saveRoundIn(".", prefix, round) : cannotEnter;
        if (!sendWhole(channel, (outcome + "\n").data(), outcome.size() + 1)) break;
    }
    _exit(0);
}

// A program whose working folder is a folder of the set, saving there when told to: a child
// process, so that the folder is held open by a process of its own for as long as it runs. Told
// over a socket pair and waited for, so each round is whole before the repair goes on.
class HeldOpenSaver {
public:
    HeldOpenSaver(const fs::path& folder, const std::string& prefix) : folder_(folder) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("cannot make a socket pair");
        child_ = ::fork();
        if (child_ < 0) throw std::runtime_error("cannot start the saving program");
        if (child_ == 0) {
            ::close(pair[0]);
            serveHeldOpenSaves(folder, prefix, pair[1]);
        }
        ::close(pair[1]);
        channel_ = pair[0];
    }

    // Every copy of the channel (a forked run holds one too) stays open until its holder ends, so
    // the program is told to end rather than left to see the channel close.
    ~HeldOpenSaver() {
        const std::uint32_t end = 0;
        sendWhole(channel_, &end, sizeof end);
        ::close(channel_);
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    HeldOpenSaver(const HeldOpenSaver&) = delete;
    HeldOpenSaver& operator=(const HeldOpenSaver&) = delete;

    std::string save(unsigned round) const {
        const auto round32 = static_cast<std::uint32_t>(round);
        if (!sendWhole(channel_, &round32, sizeof round32)) return "the program saving in " + folder_.string() + " is gone";
        std::string reply;
        for (char c = 0; receiveWhole(channel_, &c, 1);) {
            if (c == '\n') return reply;
            reply += c;
        }
        return "the program saving in " + folder_.string() + " ended";
    }

private:
    fs::path folder_;
    pid_t child_ = -1;
    int channel_ = -1;
};

// What the user has done so far, in memory shared with forked children: a round a run made
// before its kill still counts, and a save that failed there is still seen.
struct SaveLedger {
    unsigned rounds;
    char firstFailure[512];
};

// The user at work in the set: each round makes every place's saves, the held-open folders'
// first, then by path.
class SavingUser {
public:
    explicit SavingUser(fs::path set) : set_(std::move(set)) {
        void* shared = ::mmap(nullptr, sizeof(SaveLedger), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) throw std::runtime_error("cannot map the save ledger");
        ledger_ = new (shared) SaveLedger{};
        // A fork waits until the local registry has served every connection, and one this
        // process holds idle would keep it waiting until the connection times out.
        net::closeIdleConnections();
        for (const SavePlace& place : savePlaces()) {
            if (place.isHeldOpen) holders_.push_back(std::make_unique<HeldOpenSaver>(folderOfPlace(set_, place), place.prefix));
        }
    }

    ~SavingUser() {
        holders_.clear();
        ::munmap(ledger_, sizeof(SaveLedger));
    }

    SavingUser(const SavingUser&) = delete;
    SavingUser& operator=(const SavingUser&) = delete;

    void saveRound() {
        const unsigned round = ++ledger_->rounds;
        for (const auto& holder : holders_) note(holder->save(round));
        for (const SavePlace& place : savePlaces()) {
            if (!place.isHeldOpen) note(saveRoundIn(folderOfPlace(set_, place).string(), place.prefix, round));
        }
    }

    unsigned rounds() const { return ledger_->rounds; }
    std::string firstFailure() const { return ledger_->firstFailure; }

private:
    void note(const std::string& failure) {
        if (failure.empty() || ledger_->firstFailure[0] != '\0') return;
        const std::size_t size = std::min(failure.size(), sizeof ledger_->firstFailure - 1);
        std::memcpy(ledger_->firstFailure, failure.data(), size);
        ledger_->firstFailure[size] = '\0';
    }

    fs::path set_;
    SaveLedger* ledger_ = nullptr;
    std::vector<std::unique_ptr<HeldOpenSaver>> holders_;
};

// A round of saves at every step passed in this process, until the object goes.
class SavesAtEveryStep {
public:
    explicit SavesAtEveryStep(SavingUser& user) { setStepHook([&user] { user.saveRound(); }); }
    ~SavesAtEveryStep() { setStepHook(nullptr); }
    SavesAtEveryStep(const SavesAtEveryStep&) = delete;
    SavesAtEveryStep& operator=(const SavesAtEveryStep&) = delete;
};

class SetReplacementSaveTest : public SetReplacementTest {
protected:
    void layOutForSaves() {
        placeDamagedSetWithUserFiles();
        fs::create_directories(repoFolder / "notes");
    }

    // Every entry of the user's in the set but what the user saved while it was repaired.
    std::map<std::string, UserEntry> entriesBesidesSaves() const {
        auto entries = userEntries();
        std::erase_if(entries, [](const auto& entry) { return isSavedName(fs::path(entry.first).filename().string()); });
        return entries;
    }

    // The registry's files in place, nothing of the repair left, every save there with its latest
    // content and nothing else of the user's changed.
    void expectRepairedWithEverySave(const SavingUser& user, const std::map<std::string, UserEntry>& before) {
        EXPECT_EQ(setFiles(repoFolder), bundleFiles);
        EXPECT_FALSE(fs::exists(fs::symlink_status(repoFolder / SetReplacement::markerName)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
        EXPECT_EQ(user.firstFailure(), "");
        for (const SavePlace& place : savePlaces()) {
            SCOPED_TRACE("saves " + std::string(place.isHeldOpen ? "through the held-open " : "by path into ") +
                         (place.folder.empty() ? "the set's top level" : place.folder));
            EXPECT_EQ(savesIn(folderOfPlace(repoFolder, place), place.prefix), savesAfter(place.prefix, user.rounds()));
        }
        EXPECT_EQ(entriesBesidesSaves(), before);
    }
};

TEST_F(SetReplacementSaveTest, whatTheUserSavesAtAnyStepIsThere) {
    layOutForSaves();
    const auto before = entriesBesidesSaves();
    SavingUser user(repoFolder);
    {
        const SavesAtEveryStep saves(user);
        EXPECT_EQ(load().size(), 1u);
    }
    EXPECT_GE(user.rounds(), 10u) << "too few steps for the saves to meet every part of the repair";
    expectRepairedWithEverySave(user, before);
}

// The run is killed at each step in turn, the user having saved at every step before; the user
// saves once more, and the load after it finishes the repair while the user goes on saving.
TEST_F(SetReplacementSaveTest, whatTheUserSavedIsThereAfterAKill) {
    unsigned killedWithTheRecord = 0;
    for (unsigned killAt = 1;; ++killAt) {
        SCOPED_TRACE("killed at step " + std::to_string(killAt));
        removeTree(models);
        layOutForSaves();
        const auto before = entriesBesidesSaves();
        SavingUser user(repoFolder);
        const fs::path folder = models;
        const std::string outcome = testsupport::outcomeKilledAtStep(
            killAt, [folder] { ModelHub::loadModels(Repo::vad, {kVadBundle}, folder, ml::ComputeUnits::cpuOnly); },
            [&user] { user.saveRound(); });
        if (outcome == "returned") break;
        ASSERT_EQ(outcome, testsupport::kKilledOutcome);
        ASSERT_EQ(user.rounds(), killAt);
        killedWithTheRecord += fs::exists(repoFolder / SetReplacement::markerName) ? 1 : 0;

        user.saveRound();
        {
            const SavesAtEveryStep saves(user);
            EXPECT_EQ(load().size(), 1u);
        }
        expectRepairedWithEverySave(user, before);
        if (HasFailure()) return;
    }
    EXPECT_GE(killedWithTheRecord, bundleFiles.size()) << "a kill fell after each rename";
}

}  // namespace
}  // namespace sonalith
