#include "Sonalith/Diarizer/Clustering/SpeakerTypes.hpp"
#include "Sonalith/Diarizer/Core/DiarizationCodingError.hpp"
#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"

#include "Support/DeepJson.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace sonalith {
namespace {

// One record kind: a valid encoding of it, and its decoder.
struct DeepRecordCase {
    const char* name;
    std::function<std::string()> encoded;
    std::function<void(std::string_view)> decode;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DeepRecordCase& record, std::ostream* os) { *os << record.name; }

class RecordDepthTest : public ::testing::TestWithParam<DeepRecordCase> {};

// A valid record with a key it does not read in front: that key's value nested far past any
// real record. Building the tree copied the deep value recursively and overflowed the stack.
std::string withDeepIgnoredKey(const std::string& record, int depth) {
    return "{\"ignored\": " + testsupport::nestedArrays(depth) + ", " + record.substr(1);
}

TEST_P(RecordDepthTest, deepNestingUnderAnIgnoredKeyIsMalformed) {
    const std::string text = withDeepIgnoredKey(GetParam().encoded(), testsupport::stackBreakingDepth);
    EXPECT_THAT([&] { GetParam().decode(text); },
                ::testing::ThrowsMessage<DiarizationCodingError>(::testing::StrEq(
                    std::string("cannot read ") + GetParam().name +
                    ": [json.exception.parse_error.101] parse error: nested deeper than 512 levels")));
}

TEST_P(RecordDepthTest, nestingWithinTheLimitIsPassedOver) {
    EXPECT_NO_THROW(GetParam().decode(withDeepIgnoredKey(GetParam().encoded(), 511)));
}

const float recordDepthEmbedding[] = {0.6f, 0.8f};

INSTANTIATE_TEST_SUITE_P(
    Records, RecordDepthTest,
    ::testing::Values(
        DeepRecordCase{"Speaker",
                       [] {
                           Speaker speaker(SpeakerFields{.id = "1", .name = "Ann"});
                           speaker.rawEmbeddings.emplace_back(UUID(), recordDepthEmbedding, SpeakerTimestamp{});
                           return speaker.toJson();
                       },
                       [](std::string_view text) { (void)Speaker::fromJson(text); }},
        DeepRecordCase{"RawEmbedding",
                       [] { return RawEmbedding(UUID(), recordDepthEmbedding, SpeakerTimestamp{}).toJson(); },
                       [](std::string_view text) { (void)RawEmbedding::fromJson(text); }},
        DeepRecordCase{"PipelineTimings", [] { return PipelineTimings(1, 2, 3, 4, 5, 6).toJson(); },
                       [](std::string_view text) { (void)PipelineTimings::fromJson(text); }},
        DeepRecordCase{"ChunkEmbedding",
                       [] { return ChunkEmbedding{.speakerId = "S1", .embedding256 = {0.5f}, .rho128 = {0.25}}.toJson(); },
                       [](std::string_view text) { (void)ChunkEmbedding::fromJson(text); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
