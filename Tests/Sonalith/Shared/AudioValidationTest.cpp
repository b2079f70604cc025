/*
 * Table-driven tests for AudioValidation: each clip case passes a sample vector to validateAudio
 * and checks its validity flag, its duration and the exact ordered list of issue strings. Each
 * embedding case checks validateEmbedding's yes-or-no answer. The expected durations divide the
 * sample count by 16000, so the clips are read as 16 kHz audio. The clip table walks the edges of
 * each check: one sample under a second, a level on either side of the quiet limit, and a NaN. The
 * NaN's message, with the sample's index, takes the place of the quiet issue even in an all-zero
 * clip.
 */
#include "Sonalith/Shared/AudioValidation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace sonalith {
namespace {

// Builds a 440 Hz tone at a 16 kHz rate whose peak equals amplitude: sample i is amplitude ×
// sin(2π·440·i/16000), computed in double and narrowed to float.
std::vector<float> sine(size_t count, float amplitude) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
    }
    return samples;
}

// Takes the vector by value and returns the modified copy; at() throws std::out_of_range if index
// is past the end rather than writing outside it.
std::vector<float> withNaN(std::vector<float> samples, size_t index) {
    samples.at(index) = std::numeric_limits<float>::quiet_NaN();
    return samples;
}

// These must match validateAudio's messages character for character, since issues are compared as
// whole vectors of strings.
const std::string tooShort = "Audio too short (minimum 1 second)";
const std::string noData = "No audio data";
const std::string tooQuiet = "Audio too quiet or silent";

struct ClipCase {
    const char* name;
    std::vector<float> samples;
    bool isValid;
    float durationSeconds;
    std::vector<std::string> issues;
};

class AudioValidationClipTest : public ::testing::TestWithParam<ClipCase> {};

// The empty case expects all three messages in the order short, no data, quiet, so a change in the
// order of the checks fails here.
TEST_P(AudioValidationClipTest, reportsIssuesInCheckOrder) {
    const AudioValidationResult result = AudioValidation::validateAudio(GetParam().samples);
    EXPECT_EQ(result.isValid, GetParam().isValid);
    // EXPECT_FLOAT_EQ allows a few units in the last place, so a duration such as 15999/16000 need
    // not be bit-identical to the float computed in the table.
    EXPECT_FLOAT_EQ(result.durationSeconds, GetParam().durationSeconds);
    EXPECT_EQ(result.issues, GetParam().issues);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, AudioValidationClipTest,
    ::testing::Values(ClipCase{"empty", {}, false, 0.0F, {tooShort, noData, tooQuiet}},
                      ClipCase{"oneSecondOfSine", sine(16000, 0.5F), true, 1.0F, {}},
                      ClipCase{"oneSampleShort", sine(15999, 0.5F), false, 15999.0F / 16000.0F, {tooShort}},
                      ClipCase{"justBelowQuiet", std::vector<float>(32000, 0.009F), false, 2.0F, {tooQuiet}},
                      ClipCase{"justAboveQuiet", std::vector<float>(32000, 0.011F), true, 2.0F, {}},
                      ClipCase{"nanInLoudAudio", withNaN(sine(32000, 0.5F), 12345), false, 2.0F,
                               {"Audio not finite (sample 12345 is not a finite number)"}},
                      ClipCase{"nanInAShortQuietClip", withNaN(std::vector<float>(100, 0.0F), 7), false, 100.0F / 16000.0F,
                               {tooShort, "Audio not finite (sample 7 is not a finite number)"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct EmbeddingCase {
    const char* name;
    std::vector<float> embedding;
    bool isValid;
};

class AudioValidationEmbeddingTest : public ::testing::TestWithParam<EmbeddingCase> {};

TEST_P(AudioValidationEmbeddingTest, needsAFiniteNonZeroVector) {
    EXPECT_EQ(AudioValidation::validateEmbedding(GetParam().embedding), GetParam().isValid);
}

INSTANTIATE_TEST_SUITE_P(
    Embeddings, AudioValidationEmbeddingTest,
    ::testing::Values(EmbeddingCase{"empty", {}, false},
                      EmbeddingCase{"magnitudeOneSixteenth", std::vector<float>(64, 0.0078125F), false},
                      EmbeddingCase{"magnitudeOneEighth", std::vector<float>(16, 0.03125F), true},
                      EmbeddingCase{"singleValue", {0.2F}, true},
                      EmbeddingCase{"notANumber", {0.5F, std::numeric_limits<float>::quiet_NaN()}, false},
                      EmbeddingCase{"infinite", {0.5F, std::numeric_limits<float>::infinity()}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
