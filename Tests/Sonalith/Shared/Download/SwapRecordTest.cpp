// The record a replacement keeps in its marker: what it writes it reads back whole, names of any
// bytes included, and anything else (cut short, another line, a record written twice) is no
// record at all, so that it proves nothing.
#include "Sonalith/Shared/Download/SwapRecord.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonalith {
namespace {

// Builds a record with each optional part used: a folder look, a listed size of -1, and carried
// entries whose identity has its last two fields either empty or set.
SwapRecord aRecord() {
    SwapRecord record{EntryIdentity{7, 42, 1700000000, 5}, FolderLook{0555, {1700000001, 6}, {1700000002, 7}}, {}, {}};
    record.listed = {{"bundle.mlmodelc/model.mil", 123}, {"config.json", -1}};
    // This name holds a line break and a literal %20, so writing must escape both and reading must
    // restore the name unchanged.
    record.carried.emplace("mine/a note\nwith a line break%20.txt", CarriedEntry{EntryIdentity{7, 43, std::nullopt, std::nullopt}, {5, 9}});
    record.carried.emplace("notes.txt", CarriedEntry{EntryIdentity{7, 44, 1700000003, 0}, {6, 0}});
    return record;
}

TEST(SwapRecordTest, whatIsWrittenReadsBackWhole) {
    const SwapRecord written = aRecord();
    const std::string text = written.markerText("A note for whoever finds it.\n");
    // A raw line break from a name would end a line early and split the record in two.
    ASSERT_EQ(text.find("line break\n"), std::string::npos) << "a name's line break must not split the record";
    const auto read = SwapRecord::parse(text);
    ASSERT_TRUE(read);
    // Identities are compared through their text form.
    EXPECT_EQ(read->oldSet.text(), written.oldSet.text());
    ASSERT_TRUE(read->setFolderLook);
    EXPECT_EQ(read->setFolderLook->mode, 0555u);
    EXPECT_EQ(read->setFolderLook->accessed.tv_sec, 1700000001);
    EXPECT_EQ(read->setFolderLook->modified.tv_nsec, 7);
    ASSERT_EQ(read->listed.size(), 2u);
    EXPECT_EQ(read->listed[0].relative, "bundle.mlmodelc/model.mil");
    EXPECT_EQ(read->listed[1].size, -1);
    ASSERT_EQ(read->carried.size(), 2u);
    const auto& odd = read->carried.at("mine/a note\nwith a line break%20.txt");
    // With both trailing fields empty, the text holds just the first two numbers.
    EXPECT_EQ(odd.identity.text(), "7 43");
    EXPECT_EQ(odd.modified.tv_sec, 5);
    // With both fields set, the text is '7 44 1700000003.0': the last two joined by a dot.
    EXPECT_EQ(read->carried.at("notes.txt").identity.text(), "7 44 1700000003.0");
}

TEST(SwapRecordTest, anythingElseIsNoRecord) {
    const std::string whole = aRecord().markerText("note\n");
    // Everything after the first line, the note, so the record's lines arrive with nothing before
    // them.
    const std::string body = whole.substr(whole.find('\n') + 1);
    // Hand-written texts use a note line, 'replaces:', 'listed:', 'carried:' and 'look:' lines and
    // a closing 'end', each bent so that parsing must refuse it.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"the note alone", "note\n"},
        {"cut short before its end", whole.substr(0, whole.size() - 4)},
        {"cut short inside a line", whole.substr(0, whole.size() / 2)},
        {"no old set", "note\nlisted: a 1\nend\n"},
        {"the old set twice", "note\nreplaces: 1 2\nreplaces: 1 2\nend\n"},
        {"a line of another kind", "note\nreplaces: 1 2\nremoves: everything\nend\n"},
        {"an unreadable old set", "note\nreplaces: the folder beside\nend\n"},
        {"a place recorded twice", "note\nreplaces: 1 2\ncarried: a 1.0 1 3\ncarried: a 1.0 1 4\nend\n"},
        {"a bad escape", "note\nreplaces: 1 2\nlisted: a%2 1\nend\n"},
        {"a bare space in a name", "note\nreplaces: 1 2\nlisted: a b 1\nend\n"},
        {"a mode past its bits", "note\nreplaces: 1 2\nlook: 17777 1.0 1.0\nend\n"},
        {"more after its end", whole + "listed: b 2\n"},
        {"an earlier version's", "note\nreplaces: 1 2\n"},
        {"no note", body},
    };
    // Each case must fail to parse; the failure message names the case.
    for (const auto& c : cases) EXPECT_FALSE(SwapRecord::parse(c.text)) << c.name;
}

}  // namespace
}  // namespace sonalith
