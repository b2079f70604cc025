#include "Sonalith/Diarizer/DiarizationDER.hpp"

#include "Support/NonFiniteValues.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>
#include <vector>

namespace sonalith {
namespace {

using testsupport::kInfinity;
using testsupport::kNaN;

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Segments = std::vector<DERSpeakerSegment>;
using Mapping = std::map<std::string, std::string>;

struct ScoreCase {
    const char* name;
    Segments ref;
    Segments hyp;
    double collar;
    DERResult expected;
};
void PrintTo(const ScoreCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes

class DiarizationDERScoreTest : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(DiarizationDERScoreTest, scoresAtHalfSecondFrames) {
    const ScoreCase& testCase = GetParam();
    const DERResult result = DiarizationDER::compute(testCase.ref, testCase.hyp, 0.5, testCase.collar);
    EXPECT_DOUBLE_EQ(result.der, testCase.expected.der);
    EXPECT_DOUBLE_EQ(result.confusion, testCase.expected.confusion);
    EXPECT_DOUBLE_EQ(result.falseAlarm, testCase.expected.falseAlarm);
    EXPECT_DOUBLE_EQ(result.miss, testCase.expected.miss);
    EXPECT_DOUBLE_EQ(result.totalRefSpeech, testCase.expected.totalRefSpeech);
    EXPECT_EQ(result.mapping, testCase.expected.mapping);
}

const Segments twoTurnsRef{{"A", 0, 2}, {"B", 2, 4}};

INSTANTIATE_TEST_SUITE_P(
    Cases, DiarizationDERScoreTest,
    ::testing::Values(
        ScoreCase{"bothEmpty", {}, {}, 0, {}},
        ScoreCase{"falseAlarmWithoutReference", {}, {{"x", 0, 2}}, 0, {.falseAlarm = 2.0}},
        ScoreCase{"missWithoutHypothesis", {{"A", 0, 2}}, {}, 0, {.der = 1.0, .miss = 2.0, .totalRefSpeech = 2.0}},
        ScoreCase{"perfect", twoTurnsRef, {{"x", 0, 2}, {"y", 2, 4}}, 0,
                  {.totalRefSpeech = 4.0, .mapping = Mapping{{"x", "A"}, {"y", "B"}}}},
        // Frames 0, 3, 4, 7 and 8 fall in the collar; frames 1, 2, 5 and 6 are scored.
        ScoreCase{"collar", twoTurnsRef, {{"x", 0, 2}, {"y", 2, 4}}, 1.0,
                  {.totalRefSpeech = 2.0, .mapping = Mapping{{"x", "A"}, {"y", "B"}}}},
        // x and y overlap A equally; the tie goes to the hypothesis speaker met first.
        ScoreCase{"tieFirstX", {{"A", 0, 4}}, {{"x", 0, 2}, {"y", 2, 4}}, 0,
                  {.der = 0.5, .confusion = 2.0, .totalRefSpeech = 4.0, .mapping = Mapping{{"x", "A"}}}},
        ScoreCase{"tieFirstY", {{"A", 0, 4}}, {{"y", 2, 4}, {"x", 0, 2}}, 0,
                  {.der = 0.5, .confusion = 2.0, .totalRefSpeech = 4.0, .mapping = Mapping{{"y", "A"}}}},
        // Empty and reversed segments mark nothing, but B and z are still speakers: z stays unmapped.
        ScoreCase{"emptyAndReversedSegments", {{"A", 0, 1}, {"B", 1, 1}, {"B", 3, 2}}, {{"x", 0, 1}, {"z", 2, 2}}, 0,
                  {.totalRefSpeech = 1.0, .mapping = Mapping{{"x", "A"}}}},
        // [0.2, 0.6) covers frame 0 only: ⌈0.4 − 0.5⌉ = 0 to ⌈1.2 − 0.5⌉ = 1.
        ScoreCase{"roundedFrames", {{"A", 0.2, 0.6}}, {}, 0, {.der = 1.0, .miss = 0.5, .totalRefSpeech = 0.5}},
        // A never overlapping pair is not mapped although the assignment pairs them.
        ScoreCase{"noOverlapNoMapping", {{"A", 0, 1}}, {{"x", 2, 3}}, 0,
                  {.der = 2.0, .falseAlarm = 1.0, .miss = 1.0, .totalRefSpeech = 1.0}},
        // Overlapping speech: two reference speakers at once against one hypothesis speaker.
        ScoreCase{"overlappedReference", {{"A", 0, 2}, {"B", 0, 2}}, {{"x", 0, 2}}, 0,
                  {.der = 0.5, .miss = 2.0, .totalRefSpeech = 4.0, .mapping = Mapping{{"x", "A"}}}},
        // A not-a-number time marks nothing and does not raise the last frame.
        ScoreCase{"notANumberTimes", {{"A", 0, 1}, {"A", kNaN, 5}}, {{"x", 0, kNaN}}, 0,
                  {.der = 1.0, .miss = 1.0, .totalRefSpeech = 1.0}},
        // The best mapping maximises total overlap, not each speaker's own best.
        ScoreCase{"globalOptimum", {{"A", 0, 3}, {"B", 3, 5}}, {{"x", 0, 2}, {"x", 3, 5}, {"y", 2, 3}}, 0,
                  {.der = 0.4, .confusion = 2.0, .totalRefSpeech = 5.0,
                   .mapping = Mapping{{"x", "B"}, {"y", "A"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    Segments ref;
    double frameStep;
    double collar;
    std::string message;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes

class DiarizationDERRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DiarizationDERRefusalTest, refusesWithAClearError) {
    const RefusalCase& testCase = GetParam();
    EXPECT_THAT([&] { (void)DiarizationDER::compute(testCase.ref, {}, testCase.frameStep, testCase.collar); },
                ThrowsMessage<std::invalid_argument>(StrEq(testCase.message)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiarizationDERRefusalTest,
    ::testing::Values(
        RefusalCase{"zeroStep", {}, 0, 0, "frameStep must be a finite number above 0 (got 0.0)"},
        RefusalCase{"negativeStep", {}, -0.01, 0, "frameStep must be a finite number above 0 (got -0.01)"},
        RefusalCase{"notANumberStep", {}, kNaN, 0, "frameStep must be a finite number above 0 (got nan)"},
        RefusalCase{"infiniteStep", {}, kInfinity, 0, "frameStep must be a finite number above 0 (got inf)"},
        RefusalCase{"negativeCollar", {}, 0.5, -0.25, "collar must be 0 or greater (got -0.25)"},
        RefusalCase{"notANumberCollar", {}, 0.5, kNaN, "collar must be 0 or greater (got nan)"},
        RefusalCase{"infiniteTime", {{"A", 0, kInfinity}}, 0.5, 0,
                    "segment times must not be infinite (got inf for speaker \"A\")"},
        RefusalCase{"beyondFrameIndex", {{"A", 0, 1e300}}, 0.5, 0,
                    "the recording ends at 1e+300 s, beyond the 64-bit frame index at a step of 0.5 s"},
        RefusalCase{"gridTooLarge", {{"A", 0, 1e9}}, 0.5, 0,
                    "activity grids of 2000000001 frames × 1 speakers exceed 1073741824 cells; choose a longer "
                    "frameStep"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiarizationDERTest, scoresOneHourAtTenMillisecondSteps) {
    // Two speakers alternate every 10 s for an hour; the hypothesis shifts every turn by 1 s.
    Segments ref;
    Segments hyp;
    for (int turn = 0; turn < 360; ++turn) {
        const double start = turn * 10.0;
        ref.push_back({turn % 2 ? "B" : "A", start, start + 10});
        hyp.push_back({turn % 2 ? "s2" : "s1", start + 1, start + 11});
    }
    const DERResult result = DiarizationDER::compute(ref, hyp, 0.01, 0.5);
    EXPECT_EQ(result.mapping, (Mapping{{"s1", "A"}, {"s2", "B"}}));
    // Of every 10 s turn, 0.5 s of collar goes at each end; about 0.75 s is confused, the first
    // turn's lead-in is missed and the last turn's tail is a false alarm outside the reference.
    EXPECT_NEAR(result.totalRefSpeech, 3600 - 360 * 0.5 - 0.25 - 0.25, 1.0);
    EXPECT_GT(result.confusion, 200.0);
    EXPECT_LT(result.der, 0.1);
}

TEST(DERSpeakerSegmentTest, equalityAndHashTreatSignedZerosAlikeAndNotANumberAsUnequal) {
    const DERSpeakerSegment positive{"A", 0.0, 1.0};
    const DERSpeakerSegment negative{"A", -0.0, 1.0};
    EXPECT_EQ(positive, negative);
    EXPECT_EQ(std::hash<DERSpeakerSegment>{}(positive), std::hash<DERSpeakerSegment>{}(negative));
    const DERSpeakerSegment withNan{"A", kNaN, 1.0};
    EXPECT_FALSE(withNan == withNan);
    EXPECT_NE(positive, (DERSpeakerSegment{"B", 0.0, 1.0}));
    const std::unordered_set<DERSpeakerSegment> set{positive, negative, {"A", 0.0, 2.0}};
    EXPECT_EQ(set.size(), 2U);
}

}  // namespace
}  // namespace sonalith
