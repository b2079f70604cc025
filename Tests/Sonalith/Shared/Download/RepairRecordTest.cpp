/*
 * Round-trips RepairRecord through text() and parse(). It also checks that parse yields nothing
 * for any prefix of a record, for a record with one field altered, for an older line-based marker,
 * and for a record whose token or staging key is missing. fullRecord fills every field with
 * awkward values, and expectSame compares two records field by field, with identities compared
 * through their text().
 */
#include "Sonalith/Shared/Download/RepairRecord.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace sonalith {
namespace {

// Device and birth time are fixed, so records differ only by inode. hasBirth=false leaves the
// birth fields unset, so that both forms of identity get round-tripped.
EntryIdentity identity(std::uint64_t inode, bool hasBirth = true) {
    EntryIdentity made;
    made.device = 2049;
    made.inode = inode;
    if (hasBirth) {
        made.birthSeconds = 1700000000;
        made.birthNanoseconds = 123456789;
    }
    return made;
}

RepairRecord fullRecord() {
    RepairRecord record;
    record.token = "feedc0de";
    record.staging = identity(11);
    record.isSealed = true;
    record.replacedLink = identity(12, false);
    // The paths hold a space, a percent sign, a newline and UTF-8 bytes, and the sizes include 0
    // and -1, so the text form has to carry each of them back unchanged.
    record.listed = {{"a.mlmodelc/model.mil", 120},
                     {"with space/and%percent/line\nbreak", 0},
                     {"unlisted-size.json", -1},
                     {"\xC3\xA9t\xC3\xA9.bin", 7}};
    // The modes are octal: 0555 is 365 in decimal, which is why the altered-field table searches
    // for "userMode": 365. The first entry's relative path is empty.
    record.opened = {{"", identity(13), 0555, 0755}, {"a.mlmodelc", identity(14, false), 0500, 0700}};
    return record;
}

void expectSame(const RepairRecord& read, const RepairRecord& written) {
    EXPECT_EQ(read.token, written.token);
    EXPECT_EQ(read.staging.text(), written.staging.text());
    EXPECT_EQ(read.isSealed, written.isSealed);
    // ASSERT rather than EXPECT, so the test stops before dereferencing replacedLink when only one
    // side has it.
    ASSERT_EQ(read.replacedLink.has_value(), written.replacedLink.has_value());
    if (read.replacedLink) {
        EXPECT_EQ(read.replacedLink->text(), written.replacedLink->text());
    }
    ASSERT_EQ(read.listed.size(), written.listed.size());
    for (std::size_t i = 0; i < read.listed.size(); ++i) {
        EXPECT_EQ(read.listed[i].relative, written.listed[i].relative);
        EXPECT_EQ(read.listed[i].size, written.listed[i].size);
    }
    ASSERT_EQ(read.opened.size(), written.opened.size());
    for (std::size_t i = 0; i < read.opened.size(); ++i) {
        EXPECT_EQ(read.opened[i].relative, written.opened[i].relative);
        EXPECT_EQ(read.opened[i].identity.text(), written.opened[i].identity.text());
        EXPECT_EQ(read.opened[i].userMode, written.opened[i].userMode);
        EXPECT_EQ(read.opened[i].openedMode, written.opened[i].openedMode);
    }
}

TEST(RepairRecordTest, whatIsWrittenReadsBackWhole) {
    const RepairRecord written = fullRecord();
    const auto read = RepairRecord::parse(written.text());
    ASSERT_TRUE(read.has_value());
    expectSame(*read, written);

    // This record has only a token and a staging identity without a birth time, with no
    // replacedLink and no listed or opened entries, and it must still round-trip.
    RepairRecord bare;
    bare.token = "0";
    bare.staging = identity(5, false);
    const auto readBare = RepairRecord::parse(bare.text());
    ASSERT_TRUE(readBare.has_value());
    expectSame(*readBare, bare);
}

TEST(RepairRecordTest, tokensDiffer) { EXPECT_NE(RepairRecord::newToken(), RepairRecord::newToken()); }

// A record cut short at any byte, another format or a changed line is no record: what acts on it
// must never act on a part of one.
TEST(RepairRecordTest, anyPartOfARecordIsNone) {
    const std::string text = fullRecord().text();
    // Only the line end may go: up to the object's last brace, it is whole.
    for (std::size_t length = 0; length <= text.rfind('}'); ++length) {
        // At length == text.rfind('}'), the cut keeps everything but the closing brace, which is
        // the longest prefix that must still fail.
        EXPECT_FALSE(RepairRecord::parse(text.substr(0, length)).has_value()) << "cut to " << length << " bytes";
    }
}

struct OtherText {
    const char* name;
    const char* from;
    const char* to;
};

class RepairRecordOtherTextTest : public ::testing::TestWithParam<OtherText> {};

TEST_P(RepairRecordOtherTextTest, isNone) {
    std::string text = fullRecord().text();
    const std::size_t at = text.find(GetParam().from);
    // Stops with the whole record printed when `from` is absent, so every row is known to have
    // altered the text.
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, std::string(GetParam().from).size(), GetParam().to);
    EXPECT_FALSE(RepairRecord::parse(text).has_value()) << text;
}

// 4096 is 010000 in octal, one past 07777, the highest mode a record takes. "moreAfterTheEnd" adds
// a second closing brace after the object. "notAnObject" swaps the opening brace for a bracket.
// "noFiles" renames the files key, so the listing disappears.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepairRecordOtherTextTest,
    ::testing::Values(OtherText{"anotherFormat", "\"format\": \"sonalith-set-repair\"", "\"format\": \"other\""},
                      OtherText{"anotherVersion", "\"version\": 1", "\"version\": 2"},
                      OtherText{"anEmptyToken", "\"token\": \"feedc0de\"", "\"token\": \"\""},
                      OtherText{"aStagingThatIsNoIdentity", "\"staging\": \"2049 11", "\"staging\": \"x 11"},
                      OtherText{"aSealedThatIsNoBoolean", "\"sealed\": true", "\"sealed\": \"yes\""},
                      OtherText{"aModePastTheBits", "\"userMode\": 365", "\"userMode\": 4096"},
                      OtherText{"aSizeThatIsNoNumber", "\"size\": 120", "\"size\": \"120\""},
                      OtherText{"anEmptyFileName", "\"path\": \"unlisted-size.json\"", "\"path\": \"\""},
                      OtherText{"noFiles", "\"files\":", "\"filez\":"},
                      OtherText{"moreAfterTheEnd", "\n}\n", "\n}}\n"},
                      OtherText{"notAnObject", "{\n \"note\"", "[\n \"note\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A record in the older plain-text form is rejected outright, not read as a partial record.
TEST(RepairRecordTest, anEarlierVersionsMarkerIsNone) {
    EXPECT_FALSE(RepairRecord::parse("A model set being fetched to replace the folder beside it; the next load finishes or "
                                     "clears it.\nreplaces: 2049 11\nend\n")
                     .has_value());
}

TEST(RepairRecordTest, aRecordWithoutTokenOrStagingIsNone) {
    const std::string text = fullRecord().text();
    // Renaming the key keeps the text well-formed but drops the field. `key` is a fresh string on
    // each pass, so replace can use key.size().
    for (const std::string key : {"\"token\": ", "\"staging\": "}) {
        std::string without = text;
        const std::size_t at = without.find(key);
        ASSERT_NE(at, std::string::npos);
        without.replace(at, key.size(), "\"other\": ");
        EXPECT_FALSE(RepairRecord::parse(without).has_value()) << without;
    }
}

}  // namespace
}  // namespace sonalith
