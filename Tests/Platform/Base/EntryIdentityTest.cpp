// What an entry's identity tells apart: the entry itself from one made later at its name.
#include "Platform/Base/EntryIdentity.hpp"

#include "Support/FileSystemWithoutBirthTimes.hpp"
#include "Support/GuardedCall.hpp"
#include "Support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryDirectory;

TEST(EntryIdentity, tellsAnEntryMadeLaterInThePlaceApartAndReadsBackItsText) {
    TemporaryDirectory directory;
    const fs::path place = directory.path() / "old";
    fs::create_directory(place);
    const auto old = EntryIdentity::of(place);
    ASSERT_TRUE(old);
    EXPECT_TRUE(EntryIdentity::of(place)->isSameAs(*old));
    const auto parsed = EntryIdentity::parse(old->text());
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->isSameAs(*old));
    fs::rename(place, directory.path() / "moved");
    EXPECT_TRUE(EntryIdentity::of(directory.path() / "moved")->isSameAs(*old)) << "a rename keeps the entry";
    fs::create_directory(place);
    EXPECT_FALSE(EntryIdentity::of(place)->isSameAs(*old));
    EXPECT_FALSE(EntryIdentity::of(directory.path() / "none"));
    for (const char* text : {"", "1", "1 2 3", "1 2 3.x", "a b", "1 2 ", "-1 2", "1 2 3.4 5"}) {
        EXPECT_FALSE(EntryIdentity::parse(text)) << text;
    }
    EXPECT_TRUE(EntryIdentity::parse("1 2"));
}

const EntryIdentity kBorn{.device = 1, .inode = 2, .birthSeconds = 10, .birthNanoseconds = 5};
const EntryIdentity kUnborn{.device = 1, .inode = 2};

EntryIdentity bornAt(std::int64_t seconds, std::uint32_t nanoseconds) {
    EntryIdentity identity = kBorn;
    identity.birthSeconds = seconds;
    identity.birthNanoseconds = nanoseconds;
    return identity;
}

struct SamenessCase {
    const char* name;
    EntryIdentity other;  // compared with kBorn
    bool isSame;
};

void PrintTo(const SamenessCase& c, std::ostream* out) { *out << c.name; }

class EntryIdentitySamenessTest : public ::testing::TestWithParam<SamenessCase> {};

TEST_P(EntryIdentitySamenessTest, isTheSameOnlyWithTheSameInodeAndNoOtherBirth) {
    EXPECT_EQ(kBorn.isSameAs(GetParam().other), GetParam().isSame);
    EXPECT_EQ(GetParam().other.isSameAs(kBorn), GetParam().isSame);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, EntryIdentitySamenessTest,
    ::testing::Values(SamenessCase{"itself", kBorn, true},
                      SamenessCase{"anotherBirthSecond", bornAt(11, 5), false},
                      SamenessCase{"anotherBirthNanosecond", bornAt(10, 6), false},
                      SamenessCase{"oneWithoutBirth", kUnborn, true},
                      SamenessCase{"anotherInode", {.device = 1, .inode = 3, .birthSeconds = 10, .birthNanoseconds = 5}, false},
                      SamenessCase{"anotherDevice", {.device = 2, .inode = 2, .birthSeconds = 10, .birthNanoseconds = 5}, false}),
    [](const auto& info) { return std::string(info.param.name); });

auto fieldsOf(const EntryIdentity& identity) {
    return std::tuple(identity.device, identity.inode, identity.birthSeconds, identity.birthNanoseconds);
}

TEST(EntryIdentity, readsBackItsTextWithAndWithoutBirth) {
    for (const auto& [identity, text] : {std::pair(kBorn, "1 2 10.5"), std::pair(kUnborn, "1 2"),
                                         std::pair(bornAt(-3, 999999999), "1 2 -3.999999999")}) {
        EXPECT_EQ(identity.text(), text);
        const auto parsed = EntryIdentity::parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(fieldsOf(*parsed), fieldsOf(identity)) << text;
    }
}

bool isBornLater(const EntryIdentity& later, const EntryIdentity& earlier) {
    return std::pair(*later.birthSeconds, *later.birthNanoseconds) > std::pair(*earlier.birthSeconds, *earlier.birthNanoseconds);
}

// A file system stamps births by a clock that moves in ticks, and entries born in one tick share
// a birth time. Makes a folder in `folder` until one is born after `earlier`, and keeps it, so
// that the inode it holds is not free for what is made next.
void waitForABirthAfter(const EntryIdentity& earlier, const fs::path& folder, int keptNumber) {
    const fs::path probe = folder / "probe";
    for (long attempt = 0; attempt < 10'000'000; ++attempt) {
        fs::create_directory(probe);
        if (isBornLater(*EntryIdentity::of(probe), earlier)) {
            fs::rename(probe, folder / ("kept" + std::to_string(keptNumber)));
            return;
        }
        fs::remove(probe);
    }
    FAIL() << "the file system's clock never passed the old birth";
}

// An entry made at a removed one's name may get its inode, as ext4 gives the first free one; only
// the birth time tells them apart then.
TEST(EntryIdentity, tellsAFolderMadeAgainWithTheRemovedOnesInodeApartByItsBirth) {
    TemporaryDirectory directory;
    const fs::path place = directory.path() / "place";
    fs::create_directory(place);
    fs::create_directory(directory.path() / "probes");
    auto old = EntryIdentity::of(place);
    if (!old->birthSeconds) GTEST_SKIP() << "the temporary folder's file system keeps no birth times";
    for (int attempt = 0; attempt < 100; ++attempt) {
        waitForABirthAfter(*old, directory.path() / "probes", attempt);
        if (HasFatalFailure()) return;
        fs::remove(place);
        fs::create_directory(place);
        const auto again = EntryIdentity::of(place);
        if (again->inode == old->inode) {
            EXPECT_FALSE(again->isSameAs(*old)) << old->text() << " and " << again->text();
            return;
        }
        old = again;
    }
    GTEST_SKIP() << "the temporary folder's file system never gave a removed folder's inode to a new one";
}

// Where no birth time is kept, the identity is the device and inode alone, and a folder removed and
// made again at its name is the very same to it: what acts on a leftover must prove it by more.
TEST(EntryIdentity, cannotTellAFolderMadeAgainApartWhereTheFileSystemKeepsNoBirthTimes) {
    TemporaryDirectory directory;
    const fs::path mounted = directory.path() / "mounted";
    fs::create_directory(mounted);
    const std::string outcome = testsupport::outcomeInChild([&] {
        const testsupport::MountAttempt mount =
            testsupport::mountFileSystemWithoutBirthTimes(directory.path() / "image", mounted);
        if (!mount.isMounted) throw std::runtime_error(mount.whyNot);
        const fs::path place = mounted / "place";
        fs::create_directory(place);
        const auto old = EntryIdentity::of(place);
        if (old->birthSeconds) throw std::runtime_error("a birth time where none is kept");
        fs::remove(place);
        fs::create_directory(place);
        const auto again = EntryIdentity::of(place);
        if (again->inode != old->inode) throw std::runtime_error("another inode: " + old->text() + ", " + again->text());
        if (!again->isSameAs(*old)) throw std::runtime_error("told apart: " + old->text() + ", " + again->text());
    });
    if (outcome.starts_with(testsupport::kNoFileSystemWithoutBirthTimes)) GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome, "returned");
}

}  // namespace
}  // namespace sonalith
