// The set's replacement killed at any of its steps, and the lines it logs: a kill leaves one whole
// set under the set's name and the next load or download finishes the job; every line shows the
// folders it names escaped.
#include "SetReplacementFixture.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/UnprivilegedUser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using downloadtest::entriesBelow;
using downloadtest::kVadBundle;
using downloadtest::readFile;
using downloadtest::SetReplacementTest;
using downloadtest::writeFile;
using downloadtest::writeMarker;
using ::testing::HasSubstr;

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
    std::function<std::string(const EntryIdentity&)> swappedMarker;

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
        writeFile(repoFolder / SetReplacement::markerName,
                  isRecorded ? swappedMarker(*EntryIdentity::of(replacement)) : std::string("ours\n"));
    }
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
    const LogScene scene{repoFolder, replacement, bundleFiles,
                         [this](const EntryIdentity& oldSet) { return swappedMarker(oldSet); }};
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
                        writeMarker(scene.replacement);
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
                        writeMarker(scene.replacement);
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
        LogLineCase{"notAReplacementOfOurs",
                    [](const LogScene& scene) {
                        scene.placeSet(scene.repoFolder, true);
                        writeFile(scene.replacement / "mine.txt", "the user's own folder");
                    },
                    "WARN ", true, " is not a replacement this service made, so it is left as it is; "},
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
                        writeMarker(scene.replacement);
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
    bool wasKilledWithTheSetFolderOpened = false;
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
        const bool hasMarker = fs::exists(repoFolder / SetReplacement::markerName);
        // Killed while the set folder is opened to take the marker out, it has its owner's write
        // permission added, and nothing else changed; the next load gives it its look back.
        const auto look = downloadtest::folderLook(repoFolder);
        const auto openedForTheMarker =
            downloadtest::FolderLook{setFolderBefore.mode | S_IRWXU, setFolderBefore.modifiedNanoseconds};
        wasKilledWithTheSetFolderOpened = wasKilledWithTheSetFolderOpened || look == openedForTheMarker;
        EXPECT_TRUE(look == setFolderBefore || (hasMarker && look == openedForTheMarker)) << look;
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
    EXPECT_TRUE(wasKilledWithTheSetFolderOpened);
    std::cout << "step\tlast log line\tset left\tbeside it\n" << table.str();
}

}  // namespace
}  // namespace sonalith
