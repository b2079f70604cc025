/*
 * Checks that each KokoroAneError factory sets the matching kind and builds its what() text
 * exactly. It also checks that the fields carried beside the message keep the values they were
 * given.
 */
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace sonalith {
namespace {

using KokoroErrorKind = KokoroAneError::Kind;

struct KokoroErrorCase {
    const char* name;
    // Stored as a function so each case constructs its error inside the test body.
    std::function<KokoroAneError()> make;
    KokoroErrorKind kind;
    std::string message;
};

class KokoroAneErrorTest : public ::testing::TestWithParam<KokoroErrorCase> {};

TEST_P(KokoroAneErrorTest, describesItselfExactly) {
    const KokoroAneError error = GetParam().make();
    EXPECT_EQ(error.kind, GetParam().kind);
    // Compared as a whole string, so any wording change in a factory breaks its case.
    EXPECT_EQ(std::string(error.what()), GetParam().message);
}

// Paths print as given, spaces and non-ASCII included. phonemeSequenceTooLong adds a fixed maximum
// of 510 that is not passed in. predictionFailed appends the wrapped exception's what(), and
// acousticFramesExceedCap puts both numbers into the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, KokoroAneErrorTest,
    ::testing::Values(
        KokoroErrorCase{"modelNotLoaded", [] { return KokoroAneError::modelNotLoaded("vocab.json"); }, KokoroErrorKind::modelNotLoaded,
                    "KokoroAne model 'vocab.json' not loaded. Call initialize() first."},
        KokoroErrorCase{"downloadFailed", [] { return KokoroAneError::downloadFailed("HTTP 404"); }, KokoroErrorKind::downloadFailed,
                    "KokoroAne download failed: HTTP 404"},
        KokoroErrorCase{"vocabMissingPrintsTheDecodedPath",
                    [] { return KokoroAneError::vocabMissing("/tmp/my models/v\u00e9/vocab.json"); }, KokoroErrorKind::vocabMissing,
                    "KokoroAne vocab.json not found at /tmp/my models/v\u00e9/vocab.json."},
        KokoroErrorCase{"vocabParseFailed", [] { return KokoroAneError::vocabParseFailed("/m/vocab.json", "not an object"); },
                    KokoroErrorKind::vocabParseFailed, "KokoroAne vocab.json at /m/vocab.json is malformed: not an object"},
        KokoroErrorCase{"voicePackMissing", [] { return KokoroAneError::voicePackMissing("/m/voices/zf 001.bin"); },
                    KokoroErrorKind::voicePackMissing, "KokoroAne voice pack not found at /m/voices/zf 001.bin."},
        KokoroErrorCase{"invalidVoicePack", [] { return KokoroAneError::invalidVoicePack("size 12"); }, KokoroErrorKind::invalidVoicePack,
                    "KokoroAne voice pack is invalid: size 12"},
        KokoroErrorCase{"phonemeSequenceTooLongNamesTheFixedMaximum",
                    [] { return KokoroAneError::phonemeSequenceTooLong(600); }, KokoroErrorKind::phonemeSequenceTooLong,
                    "KokoroAne phoneme sequence has 600 characters (max 510)."},
        KokoroErrorCase{"inputProcessingFailed", [] { return KokoroAneError::inputProcessingFailed("Japanese text"); },
                    KokoroErrorKind::inputProcessingFailed, "KokoroAne input processing failed: Japanese text"},
        KokoroErrorCase{"acousticFramesExceedCap", [] { return KokoroAneError::acousticFramesExceedCap(2150, 2000); },
                    KokoroErrorKind::acousticFramesExceedCap,
                    "KokoroAne PostAlbert produced T_a=2150 frames > MAX_FRAMES=2000. Chunk the input."},
        KokoroErrorCase{"predictionFailedCarriesTheUnderlyingMessage",
                    [] { return KokoroAneError::predictionFailed("vocoder", std::runtime_error("shape mismatch")); },
                    KokoroErrorKind::predictionFailed, "KokoroAne stage 'vocoder' failed: shape mismatch"},
        KokoroErrorCase{"unexpectedOutputShapeEndsWithTheGotText",
                    [] { return KokoroAneError::unexpectedOutputShape("albert", "[1, 512, 768]", "[1, 3]"); },
                    KokoroErrorKind::unexpectedOutputShape,
                    "KokoroAne stage 'albert' returned unexpected shape (expected [1, 512, 768], got [1, 3])."},
        KokoroErrorCase{"audioConversionFailed", [] { return KokoroAneError::audioConversionFailed("empty"); },
                    KokoroErrorKind::audioConversionFailed, "KokoroAne audio conversion failed: empty"}),
    [](const auto& info) { return std::string(info.param.name); });

// count, cap and path are readable directly, so callers need not parse the message, and path
// compares as a filesystem path.
TEST(KokoroAneErrorFieldsTest, keepsTheValuesItWasMadeWith) {
    const KokoroAneError frames = KokoroAneError::acousticFramesExceedCap(2150, 2000);
    EXPECT_EQ(frames.count, 2150);
    EXPECT_EQ(frames.cap, 2000);
    const KokoroAneError vocab = KokoroAneError::vocabMissing("/a b/vocab.json");
    EXPECT_EQ(vocab.path, std::filesystem::path("/a b/vocab.json"));
}

}  // namespace
}  // namespace sonalith
