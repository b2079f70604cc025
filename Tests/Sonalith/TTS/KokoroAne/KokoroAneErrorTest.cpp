#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace sonalith {
namespace {

using Kind = KokoroAneError::Kind;

struct MessageCase {
    const char* name;
    std::function<KokoroAneError()> make;
    Kind kind;
    std::string message;
};

class KokoroAneErrorTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(KokoroAneErrorTest, describesItselfExactly) {
    const KokoroAneError error = GetParam().make();
    EXPECT_EQ(error.kind, GetParam().kind);
    EXPECT_EQ(std::string(error.what()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KokoroAneErrorTest,
    ::testing::Values(
        MessageCase{"modelNotLoaded", [] { return KokoroAneError::modelNotLoaded("vocab.json"); }, Kind::modelNotLoaded,
                    "KokoroAne model 'vocab.json' not loaded. Call initialize() first."},
        MessageCase{"downloadFailed", [] { return KokoroAneError::downloadFailed("HTTP 404"); }, Kind::downloadFailed,
                    "KokoroAne download failed: HTTP 404"},
        MessageCase{"vocabMissingPrintsTheDecodedPath",
                    [] { return KokoroAneError::vocabMissing("/tmp/my models/v\u00e9/vocab.json"); }, Kind::vocabMissing,
                    "KokoroAne vocab.json not found at /tmp/my models/v\u00e9/vocab.json."},
        MessageCase{"vocabParseFailed", [] { return KokoroAneError::vocabParseFailed("/m/vocab.json", "not an object"); },
                    Kind::vocabParseFailed, "KokoroAne vocab.json at /m/vocab.json is malformed: not an object"},
        MessageCase{"voicePackMissing", [] { return KokoroAneError::voicePackMissing("/m/voices/zf 001.bin"); },
                    Kind::voicePackMissing, "KokoroAne voice pack not found at /m/voices/zf 001.bin."},
        MessageCase{"invalidVoicePack", [] { return KokoroAneError::invalidVoicePack("size 12"); }, Kind::invalidVoicePack,
                    "KokoroAne voice pack is invalid: size 12"},
        MessageCase{"phonemeSequenceTooLongNamesTheFixedMaximum",
                    [] { return KokoroAneError::phonemeSequenceTooLong(600); }, Kind::phonemeSequenceTooLong,
                    "KokoroAne phoneme sequence has 600 characters (max 510)."},
        MessageCase{"inputProcessingFailed", [] { return KokoroAneError::inputProcessingFailed("Japanese text"); },
                    Kind::inputProcessingFailed, "KokoroAne input processing failed: Japanese text"},
        MessageCase{"acousticFramesExceedCap", [] { return KokoroAneError::acousticFramesExceedCap(2150, 2000); },
                    Kind::acousticFramesExceedCap,
                    "KokoroAne PostAlbert produced T_a=2150 frames > MAX_FRAMES=2000. Chunk the input."},
        MessageCase{"predictionFailedCarriesTheUnderlyingMessage",
                    [] { return KokoroAneError::predictionFailed("vocoder", std::runtime_error("shape mismatch")); },
                    Kind::predictionFailed, "KokoroAne stage 'vocoder' failed: shape mismatch"},
        MessageCase{"unexpectedOutputShapeEndsWithTheGotText",
                    [] { return KokoroAneError::unexpectedOutputShape("albert", "[1, 512, 768]", "[1, 3]"); },
                    Kind::unexpectedOutputShape,
                    "KokoroAne stage 'albert' returned unexpected shape (expected [1, 512, 768], got [1, 3])."},
        MessageCase{"audioConversionFailed", [] { return KokoroAneError::audioConversionFailed("empty"); },
                    Kind::audioConversionFailed, "KokoroAne audio conversion failed: empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KokoroAneErrorFieldsTest, keepsTheValuesItWasMadeWith) {
    const KokoroAneError frames = KokoroAneError::acousticFramesExceedCap(2150, 2000);
    EXPECT_EQ(frames.count, 2150);
    EXPECT_EQ(frames.cap, 2000);
    const KokoroAneError vocab = KokoroAneError::vocabMissing("/a b/vocab.json");
    EXPECT_EQ(vocab.path, std::filesystem::path("/a b/vocab.json"));
}

}  // namespace
}  // namespace sonalith
