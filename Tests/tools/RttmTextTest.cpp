// The RTTM text every diarization tool prints, on turns written by hand.
#include "common/RttmText.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace sonalith::tools {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One file-id case: name labels the test, audioFile goes in and fileId is the expected second RTTM
// field.
struct FileIdCase {
    const char* name;
    std::filesystem::path audioFile;
    std::string fileId;
};

void PrintTo(const FileIdCase& c, std::ostream* out) { *out << c.name; }

class RttmFileIdTest : public ::testing::TestWithParam<FileIdCase> {};

TEST_P(RttmFileIdTest, keepsTheFieldsSplittableOnWhitespace) {
    // The file id is one field of a whitespace-separated line, so anything a reader could split on
    // must become '_'.
    EXPECT_EQ(rttmFileId(GetParam().audioFile), GetParam().fileId);
}

// Only the stem is kept: the folder is ignored and only the last extension is dropped. Each
// control character and each byte that is not UTF-8 becomes one '_', while printable text after a
// control character stays. Letters outside ASCII are kept. A path with no file name gives <NA>.
INSTANTIATE_TEST_SUITE_P(
    Names, RttmFileIdTest,
    ::testing::Values(FileIdCase{"plain", "recordings/meeting.wav", "meeting"},
                      FileIdCase{"withoutExtension", "meeting", "meeting"},
                      FileIdCase{"onlyTheLastExtension", "take.2.flac", "take.2"},
                      FileIdCase{"spaceInTheFolderOnly", "my recordings/meeting.wav", "meeting"},
                      FileIdCase{"spaces", "meeting 1 of 2.wav", "meeting_1_of_2"},
                      FileIdCase{"tabAndLineBreaks", "a\tb\nc\rd.wav", "a_b_c_d"},
                      // U+00A0, U+3000 and U+2028 split a line in readers that know Unicode.
                      FileIdCase{"unicodeSpaces", "a\u00A0b\u3000c\u2028d.wav", "a_b_c_d"},
                      FileIdCase{"controlCharacters", "a\x1b[1mb\x1f.wav", "a_[1mb_"},
                      FileIdCase{"bytesThatAreNotUtf8", "a\xff\xfe" "b.wav", "a__b"},
                      FileIdCase{"otherLettersKept", "réunion-会議.wav", "réunion-会議"},
                      FileIdCase{"noFileName", "recordings/", "<NA>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RttmTextTest, writesOneLinePerTurnInTimeOrderWithSpeakersNumberedAsTheyFirstSpeak) {
    // Given out of time order, with engine labels that do not match the order of first speech.
    const RttmReport report = rttmReport("calls/call 7.wav", {{"Speaker 2", 5.0, 6.5},
                                                               {"Speaker 0", 0.25, 2.0},
                                                               {"Speaker 2", 1.5, 3.0},
                                                               {"Speaker 1", 7.0, 9.0}});
    // Turns are sorted by onset, and the fifth field is the duration (2.0 - 0.25 = 1.750).
    // "Speaker 0" speaks first and becomes spk1, "Speaker 2" becomes spk2 and "Speaker 1" becomes
    // spk3. "call 7.wav" gives the id call_7.
    EXPECT_EQ(report.turns,
              "SPEAKER call_7 1 0.250 1.750 <NA> <NA> spk1 <NA> <NA>\n"
              "SPEAKER call_7 1 1.500 1.500 <NA> <NA> spk2 <NA> <NA>\n"
              "SPEAKER call_7 1 5.000 1.500 <NA> <NA> spk2 <NA> <NA>\n"
              "SPEAKER call_7 1 7.000 2.000 <NA> <NA> spk3 <NA> <NA>\n");
    // The summary gives each speaker's total in spk order: spk2 is 1.5 + 1.5 = 3.000.
    EXPECT_EQ(report.summary, "speaker spk1 1.750\nspeaker spk2 3.000\nspeaker spk3 2.000\n");
}

// Onset and end are rounded to the millisecond once each, so the onset plus the duration is where
// the turn ends; the summary adds the printed durations.
TEST(RttmTextTest, roundsOnsetAndEndSoTheDurationEndsTheTurnWhereItEnds) {
    const RttmReport report = rttmReport("a.wav", {{"S1", 1.0004, 2.0006}, {"S1", 3.0006, 4.0004}});
    // 1.0004 rounds to 1.000 and 2.0006 to 2.001, giving 1.001. 3.0006 rounds to 3.001 and 4.0004
    // to 4.000, giving 0.999.
    EXPECT_EQ(report.turns,
              "SPEAKER a 1 1.000 1.001 <NA> <NA> spk1 <NA> <NA>\n"
              "SPEAKER a 1 3.001 0.999 <NA> <NA> spk1 <NA> <NA>\n");
    // 1.001 + 0.999 = 2.000: the printed durations add up, not the raw spans.
    EXPECT_EQ(report.summary, "speaker spk1 2.000\n");
}

TEST(RttmTextTest, keepsTheEnginesOrderForTurnsThatStartAndEndTogether) {
    const RttmReport report = rttmReport("a.wav", {{"B", 1.0, 2.0}, {"A", 1.0, 2.0}, {"A", 0.5, 2.0}});
    // The two turns from 1.0 to 2.0 keep the engine's order B then A. A is still spk1 because its
    // turn at 0.5 is the first in time.
    EXPECT_EQ(report.turns,
              "SPEAKER a 1 0.500 1.500 <NA> <NA> spk1 <NA> <NA>\n"
              "SPEAKER a 1 1.000 1.000 <NA> <NA> spk2 <NA> <NA>\n"
              "SPEAKER a 1 1.000 1.000 <NA> <NA> spk1 <NA> <NA>\n");
}

TEST(RttmTextTest, saysSoWhenNoOneSpoke) {
    const RttmReport report = rttmReport("a.wav", {});
    // No turns give no lines, and the summary says so instead of being empty.
    EXPECT_EQ(report.turns, "");
    EXPECT_EQ(report.summary, "no speech found\n");
}

TEST(RttmTextTest, writesLongRecordingsInWholeMilliseconds) {
    // 86399.9996 rounds up to 86400.000, and 90000 - 86400 = 3600.000. Large times stay
    // fixed-point with three decimals.
    EXPECT_EQ(rttmReport("a.wav", {{"S1", 86399.9996, 90000.0}}).turns,
              "SPEAKER a 1 86400.000 3600.000 <NA> <NA> spk1 <NA> <NA>\n");
}

// One turn that must be refused, with the exact invalid_argument text.
struct RefusedTurnCase {
    const char* name;
    SpeakerTurn turn;
    std::string message;
};

void PrintTo(const RefusedTurnCase& c, std::ostream* out) { *out << c.name; }

class RttmRefusedTurnTest : public ::testing::TestWithParam<RefusedTurnCase> {};

TEST_P(RttmRefusedTurnTest, refusesATurnAScorerCouldNotRead) {
    // A valid turn comes first, so one bad turn refuses the whole report. The message quotes the
    // speaker and both times as given.
    EXPECT_THAT([] { rttmReport("a.wav", {{"S1", 0.0, 1.0}, GetParam().turn}); },
                ThrowsMessage<std::invalid_argument>(StrEq(GetParam().message)));
}

// NaN fails every comparison, and infinity lies above any bound; both are refused as out of range.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// An end before the start has its own reason. Every other case falls outside 0 to 1e+12 seconds:
// -0.5, NaN at either end, infinity and 2e12.
INSTANTIATE_TEST_SUITE_P(
    Turns, RttmRefusedTurnTest,
    ::testing::Values(
        RefusedTurnCase{"endsBeforeItStarts", {"Speaker 1", 2.5, 2.25},
                        "cannot write the turn of speaker \"Speaker 1\" from 2.5 to 2.25 seconds: "
                        "it ends before it starts"},
        RefusedTurnCase{"startsBeforeTheRecording", {"S2", -0.5, 1.0},
                        "cannot write the turn of speaker \"S2\" from -0.5 to 1.0 seconds: "
                        "a time must be from 0 to 1e+12 seconds"},
        RefusedTurnCase{"startIsNotANumber", {"S2", kNan, 1.0},
                        "cannot write the turn of speaker \"S2\" from nan to 1.0 seconds: "
                        "a time must be from 0 to 1e+12 seconds"},
        RefusedTurnCase{"endIsNotANumber", {"S2", 1.0, kNan},
                        "cannot write the turn of speaker \"S2\" from 1.0 to nan seconds: "
                        "a time must be from 0 to 1e+12 seconds"},
        RefusedTurnCase{"endlessTurn", {"S2", 1.0, kInfinity},
                        "cannot write the turn of speaker \"S2\" from 1.0 to inf seconds: "
                        "a time must be from 0 to 1e+12 seconds"},
        RefusedTurnCase{"pastAnyRecording", {"S2", 1.0, 2e12},
                        "cannot write the turn of speaker \"S2\" from 1.0 to 2e+12 seconds: "
                        "a time must be from 0 to 1e+12 seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::tools
