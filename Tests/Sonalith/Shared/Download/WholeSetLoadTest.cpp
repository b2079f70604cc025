#include "Sonalith/Shared/Download/WholeSetLoad.hpp"

#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Support/TestFiles.hpp"
#include "VadHubFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryDirectory;

// Puts a new folder in the set's place as the hub does: made beside it, then swapped in, so the
// old one still exists when the new one is made and the two cannot share an inode.
void replaceFolder(const fs::path& folder) {
    const fs::path made = folder.string() + ".new";
    const fs::path old = folder.string() + ".old";
    fs::create_directory(made);
    fs::rename(folder, old);
    fs::rename(made, folder);
    fs::remove_all(old);
}

// What a round's hub call `call` (1 to 3) does to the set in round `round`, before the round
// looks at it again.
struct RoundCase {
    const char* name;
    std::function<void(const fs::path& set, int round, int call)> hubCall;
    int rounds;             // rounds run
    bool isLoaded;          // false: the load ends with the set-kept-changing error
    bool isInstalled = true;  // the set is there before the load
};

void PrintTo(const RoundCase& c, std::ostream* out) { *out << c.name; }

class WholeSetLoadTest : public ::testing::TestWithParam<RoundCase> {
protected:
    fs::path set() const { return models.path() / "set"; }
    TemporaryDirectory models;
};

TEST_P(WholeSetLoadTest, loadsAgainUntilNoCallFindsTheSetReplaced) {
    if (GetParam().isInstalled) fs::create_directory(set());
    int rounds = 0;
    int finished = 0;
    auto load = [&] {
        loadWholeSet(set(), [&](SetLoadRound& round) {
            ++rounds;
            for (int call = 1; call <= 3; ++call) {
                GetParam().hubCall(set(), rounds, call);
                round.confirmSameSet();
            }
            ++finished;
        });
    };
    if (GetParam().isLoaded) {
        load();
        EXPECT_EQ(finished, 1);
    } else {
        EXPECT_THAT(load, ::testing::ThrowsMessage<DownloadError>(::testing::StrEq(
                              "Model set " + set().string() + " was replaced on disk during each of 3 loads")));
        EXPECT_EQ(finished, 0);
    }
    EXPECT_EQ(rounds, GetParam().rounds);
}

// The hub call that does `action` in the rounds before `untilRound`.
std::function<void(const fs::path&, int, int)> atCall(int which, int untilRound,
                                                      std::function<void(const fs::path&)> action) {
    return [=](const fs::path& set, int round, int call) {
        if (call == which && round < untilRound) action(set);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeSetLoadTest,
    ::testing::Values(
        RoundCase{"untouched", [](const fs::path&, int, int) {}, 1, true},
        RoundCase{"aFileRewrittenInside",
                  atCall(2, 4, [](const fs::path& set) { testsupport::writeFile(set / "vocab.json", "{}"); }), 1, true},
        RoundCase{"fetchedByTheFirstCall", atCall(1, 2, [](const fs::path& set) { fs::create_directory(set); }), 1,
                  true, false},
        RoundCase{"replacedByTheFirstCall", atCall(1, 2, replaceFolder), 2, true},
        RoundCase{"replacedByALaterCall", atCall(2, 2, replaceFolder), 2, true},
        RoundCase{"replacedByTheLastCall", atCall(3, 2, replaceFolder), 2, true},
        RoundCase{"replacedInTwoRounds", atCall(2, 3, replaceFolder), 3, true},
        RoundCase{"replacedInEveryRound", atCall(2, 4, replaceFolder), 3, false},
        // A set that is gone cannot be shown to be the one the round began with.
        RoundCase{"removed", atCall(2, 2, [](const fs::path& set) { fs::remove_all(set); }), 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A link in the set's place is followed: the folder it leads to is the set.
TEST(WholeSetLoadLinkTest, aLinkLeadingElsewhereIsAnotherSet) {
    TemporaryDirectory models;
    const fs::path set = models.path() / "set";
    fs::create_directory(models.path() / "a");
    fs::create_directory(models.path() / "b");
    fs::create_directory_symlink(models.path() / "a", set);
    int rounds = 0;
    loadWholeSet(set, [&](SetLoadRound& round) {
        round.confirmSameSet();
        if (++rounds == 1) {
            fs::remove(set);
            fs::create_directory_symlink(models.path() / "b", set);
        }
        round.confirmSameSet();
    });
    EXPECT_EQ(rounds, 2);

    // The link itself made anew, leading to the same folder: the same set.
    rounds = 0;
    loadWholeSet(set, [&](SetLoadRound& round) {
        round.confirmSameSet();
        if (++rounds == 1) {
            fs::rename(set, models.path() / "old-link");
            fs::create_directory_symlink(models.path() / "b", set);
        }
        round.confirmSameSet();
    });
    EXPECT_EQ(rounds, 1);
}

// A repair puts the registry's files in place inside the set's folder, which keeps its identity:
// a file renamed over one that a hub call of the round read before is another set's. A change
// beside what was read, or a read of what the user changed before it, is not; nor is a file of
// the user's saved into a bundle folder, which no load reads.
struct InPlaceCase {
    const char* name;
    std::function<void(const fs::path& set)> betweenCalls;
    int rounds;
};

void PrintTo(const InPlaceCase& c, std::ostream* out) { *out << c.name; }

class WholeSetLoadInPlaceTest : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(WholeSetLoadInPlaceTest, aRoundEndsOnlyWhenWhatItReadChanged) {
    TemporaryDirectory models;
    const fs::path set = models.path() / "set";
    testsupport::writeFile(set / "Encoder.mlmodelc" / "coremldata.bin", "marker");
    testsupport::writeFile(set / "Encoder.mlmodelc" / "model.mil",
                           "w = const()[val = tensor<fp16, [4]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), "
                           "offset = uint64(64)))];\n"
                           "e = const()[val = tensor<fp16, [4]>(BLOBFILE(path = string(\"@model_path/embeddings.bin\"), "
                           "offset = uint64(64)))];");
    testsupport::writeFile(set / "Encoder.mlmodelc" / "weights" / "weight.bin", "old weights");
    testsupport::writeFile(set / "Encoder.mlmodelc" / "embeddings.bin", "old embeddings");
    testsupport::writeFile(set / "Decoder.mlmodelc" / "model.mil", "old program");
    int rounds = 0;
    loadWholeSet(set, [&](SetLoadRound& round) {
        SetLoadRound::noteRead(set / "Encoder.mlmodelc");
        round.confirmSameSet();
        if (++rounds == 1) GetParam().betweenCalls(set);
        SetLoadRound::noteRead(set / "Decoder.mlmodelc");
        round.confirmSameSet();
    });
    EXPECT_EQ(rounds, GetParam().rounds);
}

void renameOver(const fs::path& file, const std::string& content) {
    testsupport::writeFile(file.string() + ".new", content);
    fs::rename(file.string() + ".new", file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeSetLoadInPlaceTest,
    ::testing::Values(
        InPlaceCase{"aFileRenamedOverOneRead",
                    [](const fs::path& set) { renameOver(set / "Encoder.mlmodelc" / "weights" / "weight.bin", "new weights"); },
                    2},
        // Wherever in the bundle the program keeps a weight file, a load reads it.
        InPlaceCase{"aWeightFileOutsideTheWeightsFolderRenamedOver",
                    [](const fs::path& set) { renameOver(set / "Encoder.mlmodelc" / "embeddings.bin", "new embeddings"); }, 2},
        InPlaceCase{"aProgramRewrittenInPlace",
                    [](const fs::path& set) { std::ofstream(set / "Encoder.mlmodelc" / "model.mil", std::ios::app) << "\n"; },
                    2},
        InPlaceCase{"theMarkerRenamedOver",
                    [](const fs::path& set) { renameOver(set / "Encoder.mlmodelc" / "coremldata.bin", "marker"); }, 2},
        InPlaceCase{"aBundleReplacedWhole",
                    [](const fs::path& set) {
                        fs::copy(set / "Encoder.mlmodelc", set / "Encoder.new", fs::copy_options::recursive);
                        fs::remove_all(set / "Encoder.mlmodelc");
                        fs::rename(set / "Encoder.new", set / "Encoder.mlmodelc");
                    },
                    2},
        // A load reads a description that it did not find before.
        InPlaceCase{"aFileTheLoadReadsAddedToABundleRead",
                    [](const fs::path& set) { testsupport::writeFile(set / "Encoder.mlmodelc" / "metadata.json", "{}"); }, 2},
        InPlaceCase{"aFileOfTheUsersAddedToABundleRead",
                    [](const fs::path& set) { testsupport::writeFile(set / "Encoder.mlmodelc" / "notes.txt", "mine"); }, 1},
        InPlaceCase{"anEditorSaveInABundleRead",
                    [](const fs::path& set) {
                        testsupport::writeFile(set / "Encoder.mlmodelc" / "notes.txt", "mine");
                        renameOver(set / "Encoder.mlmodelc" / "notes.txt", "mine, edited");
                    },
                    1},
        InPlaceCase{"aFileOfTheUsersBesideTheBundles",
                    [](const fs::path& set) { testsupport::writeFile(set / "notes.txt", "mine"); }, 1},
        // Read after it changed: the round holds the new one alone.
        InPlaceCase{"aBundleNotReadYet",
                    [](const fs::path& set) { renameOver(set / "Decoder.mlmodelc" / "model.mil", "new program"); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A program of the user's that saves into a bundle folder while a set loads in several hub calls
// changes nothing a load reads: the round loads. Each hub call reports its progress between its
// note of the bundle and its load of it, so a save lands there in every call.
class WholeSetLoadBesideTest : public downloadtest::VadHubFixture {
protected:
    void saveNotes() {
        const fs::path bundle = repoFolder / downloadtest::kVadBundle;
        ++saves;
        testsupport::writeFile(bundle / ("notes-" + std::to_string(saves) + ".txt"), "a new file");
        testsupport::writeFile(bundle / ".notes.txt.swp", "saved " + std::to_string(saves));
        fs::rename(bundle / ".notes.txt.swp", bundle / "notes.txt");
    }

    std::size_t loadThroughTheHub() {
        ModelHub::ModelMap loaded;
        downloadtest::captureInto(captured, [&] {
            loaded = ModelHub::loadModels(Repo::vad, {downloadtest::kVadBundle}, models, ml::ComputeUnits::cpuOnly,
                                          std::nullopt, [this](const DownloadProgress&) { saveNotes(); });
        });
        return loaded.size();
    }

    int saves = 0;
};

TEST_F(WholeSetLoadBesideTest, savesIntoABundleFolderLetTheRoundLoad) {
    placeLocally(repoFolder);
    int rounds = 0;
    loadWholeSet(repoFolder, [&](SetLoadRound& round) {
        ++rounds;
        for (int call = 1; call <= 2; ++call) {
            const int savesBefore = saves;
            EXPECT_EQ(loadThroughTheHub(), 1u);
            EXPECT_GT(saves, savesBefore) << "no save while call " << call << " read the set";
            round.confirmSameSet();
        }
    });
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(registry.requestCount(), 0u);
}

// Outside a round, a note is no one's.
TEST(WholeSetLoadInPlaceOutsideTest, aNoteWithoutARoundChangesNothing) {
    TemporaryDirectory models;
    SetLoadRound::noteRead(models.path());
    int rounds = 0;
    loadWholeSet(models.path(), [&](SetLoadRound& round) {
        ++rounds;
        round.confirmSameSet();
    });
    EXPECT_EQ(rounds, 1);
}

TEST(WholeSetLoadErrorTest, anyOtherErrorEndsTheLoadAtOnce) {
    TemporaryDirectory models;
    int rounds = 0;
    EXPECT_THROW(loadWholeSet(models.path(),
                              [&](SetLoadRound&) {
                                  ++rounds;
                                  throw std::runtime_error("decoder did not load");
                              }),
                 std::runtime_error);
    EXPECT_EQ(rounds, 1);
}

}  // namespace
}  // namespace sonalith
