/*
 * Exercises speaker enrollment on a diarizer built on the fixture's tiny streaming bundle, using
 * tone audio whose placement decides which output slot hears it. Every enrollment goes through the
 * fixture's enroll helper, which records the pipeline's log lines. The tests can then check the
 * returned speaker, the timeline, the streaming state and the exact INFO or WARN text together.
 * One parameterised suite covers what happens when the matched slot already carries a name.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerDiarizerTestSupport.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using sortformertest::framesOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Two seconds of slot `slot` speaking (frames 2 to 20).
std::vector<float> voiceOf(int slot) { return testsupport::sortformerToneAudio(32000, {framesOf(slot, 2, 20)}); }

// SetUp gives each test a freshly initialised diarizer, so no enrollment carries over from one
// test to the next.
class SortformerEnrollmentTest : public sortformertest::SortformerDiarizerFixture {
protected:
    void SetUp() override { diarizer = readyDiarizer(); }

    std::shared_ptr<DiarizerSpeaker> enroll(const std::vector<float>& audio, std::optional<std::string> name,
                                            bool overwrite = false) {
        std::shared_ptr<DiarizerSpeaker> speaker;
        // The capture replaces `lines` on every call, so assertions after an enroll see only that
        // call's log output.
        lines = testing::logLinesDuring("SortformerDiarizerPipeline",
                                        [&] { speaker = diarizer->enrollSpeaker(audio, std::nullopt, name, overwrite); });
        return speaker;
    }

    std::unique_ptr<SortformerDiarizer> diarizer;
    std::vector<std::string> lines;
};

TEST_F(SortformerEnrollmentTest, namesTheSlotTheVoiceLandsInAndClearsTheRest) {
    const auto speaker = enroll(voiceOf(2), "Ada");
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(speaker->index(), 2);
    EXPECT_EQ(speaker->name(), "Ada");
    // Enrollment names a slot but adds no segments, timeline frames or processed frames, while its
    // audio stays in the streaming state, as the positive FIFO length shows.
    const auto timeline = diarizer->timeline();
    EXPECT_FALSE(timeline->hasSegments());
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_EQ(timeline->speakers().size(), 1u);
    const auto state = diarizer->state();
    EXPECT_GT(state.fifoLength, 0);
    EXPECT_THAT(lines, Contains("INFO Enrolled speaker named 'Ada' with 32000 samples (2.0s), spkcache=" +
                                std::to_string(state.spkcacheLength) + ", fifo=" + std::to_string(state.fifoLength)));

    // A whole recording right after keeps the enrolled speaker; after streaming it does not.
    diarizer->processComplete(voiceOf(2), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(diarizer->timeline()->speakers().at(2)->name(), "Ada");
    diarizer->process(voiceOf(1), std::nullopt);
    diarizer->processComplete(voiceOf(1), std::nullopt, std::nullopt, true, {});
    EXPECT_FALSE(diarizer->timeline()->speakers().contains(2));
}

// One row of expectations: the name already on slot 2 (or none), the name given, whether
// overwriting is allowed, whether a speaker comes back, the name slot 2 ends with, and the warning
// text.
struct OverwriteCase {
    const char* name;
    std::optional<std::string> existing;
    std::string given;
    bool overwrite;
    bool enrolled;
    std::optional<std::string> finalName;
    const char* warning;  // a part of the one warning expected, or empty for none
};
// By name: the test framework would otherwise print the case's bytes, padding included, which
// memory checkers report as reads of uninitialised memory.
void PrintTo(const OverwriteCase& c, std::ostream* out) { *out << c.name; }
class SortformerEnrollmentOverwriteTest : public SortformerEnrollmentTest,
                                          public ::testing::WithParamInterface<OverwriteCase> {};

TEST_P(SortformerEnrollmentOverwriteTest, aNamedSlotIsOverwrittenOnlyWhenAllowed) {
    const OverwriteCase& c = GetParam();
    // Slot 2 is seeded before enrolling because voiceOf(2) lands there; with no name the slot
    // exists but stays unnamed.
    diarizer->timeline()->upsertSpeaker(c.existing, 2);
    const auto speaker = enroll(voiceOf(2), c.given, c.overwrite);
    EXPECT_EQ(speaker != nullptr, c.enrolled);
    EXPECT_EQ(diarizer->timeline()->speakers().at(2)->name(), c.finalName);
    std::vector<std::string> warnings;
    // Only WARN lines are gathered, so the INFO line a successful enrollment writes cannot break
    // the no-warning case.
    for (const auto& line : lines) {
        if (line.starts_with("WARN")) warnings.push_back(line);
    }
    if (std::string(c.warning).empty()) {
        EXPECT_THAT(warnings, IsEmpty());
    } else {
        EXPECT_THAT(warnings, Contains(HasSubstr(c.warning)));
    }
    // Whether refused or accepted, enrollment leaves no frames on the timeline.
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
}
// Without permission the slot keeps its name even when it equals the given one; with permission
// the new name wins but still warns; an unnamed slot takes the name with no warning at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortformerEnrollmentOverwriteTest,
    ::testing::Values(
        OverwriteCase{"refused", "Bob", "Ada", false, false, "Bob",
                      "Failed to enroll speaker named 'Ada': diarizer matched existing speaker 'Bob' at index 2 and "
                      "overwritingAssignedSpeakerName=false"},
        OverwriteCase{"sameNameStillRefused", "Ada", "Ada", false, false, "Ada", "matched existing speaker 'Ada'"},
        OverwriteCase{"overwritten", "Bob", "Ada", true, true, "Ada",
                      "Newly-enrolled speaker named 'Ada' will overwrite the old one named Bob at index 2"},
        OverwriteCase{"unnamedSlotTakesTheName", std::nullopt, "Ada", false, true, "Ada", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Slot 2 speaks frames 2 to 15 and slot 1 only frames 17 to 19, so slot 2 is enrolled; slot 1,
// heard only during enrollment, is removed, while Carol on slot 3, set beforehand, stays, leaving
// two speakers.
TEST_F(SortformerEnrollmentTest, speakersSeenOnlyDuringEnrolmentAreDropped) {
    diarizer->timeline()->upsertSpeaker("Carol", 3);
    const auto audio = testsupport::sortformerToneAudio(32000, {framesOf(2, 2, 15), framesOf(1, 17, 19)});
    const auto speaker = enroll(audio, std::nullopt);
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(speaker->index(), 2);
    EXPECT_FALSE(speaker->name().has_value());
    const auto speakers = diarizer->timeline()->speakers();
    EXPECT_EQ(speakers.size(), 2u);
    EXPECT_TRUE(speakers.contains(3));
    EXPECT_FALSE(speakers.contains(1));
    EXPECT_THAT(lines, Contains(HasSubstr("INFO Enrolled speaker (no name) with 32000 samples")));
}

// Slot 3 speaks frames 2 to 9 and slot 1 frames 11 to 18, eight frames each, so neither has more
// and the tie goes to slot 1.
TEST_F(SortformerEnrollmentTest, equalShareGoesToTheLowerSlot) {
    const auto audio = testsupport::sortformerToneAudio(32000, {framesOf(3, 2, 9), framesOf(1, 11, 18)});
    const auto speaker = enroll(audio, "Ada");
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(speaker->index(), 1);
}

TEST_F(SortformerEnrollmentTest, emptySilentAndShortRecordingsEnrolNobody) {
    EXPECT_EQ(enroll({}, std::nullopt), nullptr);
    EXPECT_THAT(lines, Contains("WARN Failed to enroll speaker (no name) because no speech detected"));

    // The silent recording returns no speaker, yet its log holds both the no-speech warning and an
    // INFO Enrolled line.
    EXPECT_EQ(enroll(std::vector<float>(32000, 0.0f), "Ada"), nullptr);
    EXPECT_THAT(lines, Contains("WARN Failed to enroll speaker named 'Ada' because no speech detected"));
    EXPECT_THAT(lines, Contains(HasSubstr("INFO Enrolled speaker named 'Ada'")));

    const auto voice = voiceOf(2);
    // 16,679 samples is one short of the diarizer's first chunk: process() on those samples
    // returns nothing, and one more sample produces output.
    EXPECT_EQ(enroll(std::vector<float>(voice.begin(), voice.begin() + 16679), "Ada"), nullptr);
    EXPECT_THAT(lines, Contains("WARN Failed to enroll speaker named 'Ada': not enough audio was provided. Please "
                                "provide at least 1.04 seconds of speech."));
    // The short recording left nothing behind: the next stream needs its own full first chunk.
    EXPECT_FALSE(diarizer->process(std::span<const float>(voice).first(16679), std::nullopt).has_value());
    EXPECT_TRUE(diarizer->process(std::span<const float>(voice).subspan(16679, 1), std::nullopt).has_value());
}

}  // namespace
}  // namespace sonalith
