/*
 * End-to-end tests of StyleTTS2Manager against the fixture's local registry and test models. They
 * cover the lifecycle: synthesis is refused before initialize and after cleanup, and a second
 * initialize is silent. Output must match testsupport::styletts2ExpectedAudio for the cleaned
 * phoneme tokens and the reference mel's mean, and long phoneme text must be split by
 * PhonemeChunker. Further tests cover where G2P assets and the lexicon are kept and reused
 * offline, and the exact errors for bad references, blank text and a lexicon that cannot be
 * fetched.
 */
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include "Platform/AudioIO/WavFileWriter.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "StyleTTS2Fixture.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <numeric>
#include <ostream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::Pointwise;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using testing::kStyleTTS2NotInitialized;
// IPA for "Hello, world!" with its punctuation spaced out; synthesizeIpa on it must give the same
// samples as synthesize on the plain text.
const std::string kHelloWorld = "h\u0259l\u02c8o\u028a , w\u02c8\u025c\u02d0ld !";

class StyleTTS2ManagerTest : public testing::StyleTTS2RegistryTest {
protected:
    // Half a second of a 220 Hz tone at 24 kHz.
    fs::path referenceWav() const {
        std::vector<float> samples(12000);
        // 0.0576 radians per sample times 24000 samples per second, divided by 2π, is about 220
        // cycles; the amplitude 0.3 keeps every sample well inside ±1.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.0576f * static_cast<float>(i));
        const std::vector<uint8_t> bytes = AudioWAV::data(samples, 24000, false);
        const fs::path file = home_.path() / "reference.wav";
        // Written under home_, so each test reads its own fresh copy.
        testsupport::writeFile(file, std::string(bytes.begin(), bytes.end()));
        return file;
    }
    static float meanOf(const StyleTTS2MelExtractor::Mel& mel) {
        // Summed in double across every mel value before dividing by the count.
        return static_cast<float>(std::accumulate(mel.mel.begin(), mel.mel.end(), 0.0) / static_cast<double>(mel.mel.size()));
    }
    static std::vector<float> expectedFor(const std::string& phonemes, float melMean) {
        // The expected audio depends only on the tokens that StyleTTS2TextCleaner::encode makes
        // from the phonemes and on the reference mel mean.
        return testsupport::styletts2ExpectedAudio(StyleTTS2TextCleaner::encode(phonemes, true), melMean, 0.3f);
    }
};

TEST_F(StyleTTS2ManagerTest, speaksTextFromTheRegistryInTheReferencesStyle) {
    StyleTTS2Manager manager;
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THAT([&] { manager.synthesize("Hello", referenceWav()); }, ThrowsMessage<StyleTTS2Error>(StrEq(kStyleTTS2NotInitialized)));
    EXPECT_THAT([&] { manager.referenceMel(referenceWav()); }, ThrowsMessage<StyleTTS2Error>(StrEq(kStyleTTS2NotInitialized)));
    // Both initialize calls run inside the log capture; the ready line must appear exactly once.
    const auto lines = testing::logLinesDuring("StyleTTS2Manager", [&] {
        manager.initialize();
        manager.initialize();
    });
    EXPECT_THAT(lines, Contains("INFO StyleTTS2 ready (compute units: all)"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO StyleTTS2 ready (compute units: all)"), 1);
    EXPECT_TRUE(manager.isAvailable());

    // referenceMel works only after initialize, as the earlier checks show it throws
    // notInitialized before then.
    const StyleTTS2MelExtractor::Mel mel = manager.referenceMel(referenceWav());
    EXPECT_EQ(mel.frames, 41);
    const std::vector<float> samples = manager.synthesize("Hello, world!", referenceWav(), 0.3f, 0.7f, 7);
    EXPECT_THAT(samples, Pointwise(FloatNear(1e-4f), expectedFor(kHelloWorld, meanOf(mel))));
    EXPECT_EQ(manager.synthesizeIpa(kHelloWorld, referenceWav(), 0.3f, 0.7f, 7), samples);

    // cleanup returns the manager to the same state as before initialize, with the same error on
    // synthesis.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THAT([&] { manager.synthesize("Hello", referenceWav()); }, ThrowsMessage<StyleTTS2Error>(StrEq(kStyleTTS2NotInitialized)));
}

TEST_F(StyleTTS2ManagerTest, longPhonemeTextRunsInChunksJoinedEndToEnd) {
    StyleTTS2Manager manager;
    manager.initialize();
    std::string text, phonemes;
    // Twenty repetitions make the phoneme text longer than 255 characters, so chunking at 255
    // yields exactly two pieces, which the assertion confirms before the audio is compared.
    for (int i = 0; i < 20; ++i) {
        text += "hello world. ";
        // Only the first repetition has no leading space, so the phrases are joined by single
        // spaces.
        phonemes += std::string(i ? " " : "") + "h\u0259l\u02c8o\u028a w\u02c8\u025c\u02d0ld .";
    }
    const std::vector<std::string> chunks = PhonemeChunker::chunk(phonemes, 255);
    ASSERT_EQ(chunks.size(), 2u);
    const float mean = meanOf(manager.referenceMel(referenceWav()));
    std::vector<float> expected = expectedFor(chunks[0], mean);
    const std::vector<float> second = expectedFor(chunks[1], mean);
    expected.insert(expected.end(), second.begin(), second.end());
    // The manager's output must equal the two chunks' expected audio joined with nothing between
    // them.
    EXPECT_THAT(manager.synthesize(text, referenceWav()), Pointwise(FloatNear(1e-4f), expected));
}

// A manager given root() keeps the G2P model and lexicon under root()/kokoro and not under the
// home models folder. After the request count is cleared and offline mode is set, a second manager
// on the same root initialises and speaks with zero registry requests.
TEST_F(StyleTTS2ManagerTest, aCustomDirectoryKeepsItsG2PAssetsAndLexiconAndThenWorksOffline) {
    {
        StyleTTS2Manager manager(root());
        manager.initialize();
    }
    EXPECT_TRUE(fs::exists(root() / "kokoro" / "G2PEncoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(homeModels() / "kokoro" / "G2PEncoder.mlmodelc")) << "read where they were fetched";
    EXPECT_TRUE(fs::exists(root() / "kokoro" / "us_lexicon_cache.json"));
    EXPECT_FALSE(fs::exists(homeModels() / "kokoro" / "us_lexicon_cache.json")) << "read where it was fetched";
    registry_.clearRequests();
    ModelHub::setOfflineMode(true);
    StyleTTS2Manager offline(root());
    offline.initialize();
    EXPECT_FALSE(offline.synthesize("Hello cab", referenceWav()).empty());
    EXPECT_EQ(registry_.requestCount(), 0u);
}

TEST_F(StyleTTS2ManagerTest, aBadLexiconOnlyWarns) {
    // Unparsable lexicon content is placed where the default manager reads it, before initialize
    // runs.
    testsupport::writeFile(homeModels() / "kokoro" / "us_lexicon_cache.json", "{ not json");
    StyleTTS2Manager manager;
    const auto lines = testing::logLinesDuring("StyleTTS2Manager", [&] { manager.initialize(); });
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_THAT(lines, Contains(StartsWith("WARN Lexicon cache load failed (")));
    EXPECT_FALSE(manager.synthesize("cab", referenceWav()).empty());  // through the G2P model
}

// Both synthesize overloads refuse a reference that is not audio, or is missing, with
// unsupportedReferenceAudio.
TEST_F(StyleTTS2ManagerTest, anUnreadableReferenceFailsBeforeAnyStage) {
    StyleTTS2Manager manager;
    manager.initialize();
    testsupport::writeFile(home_.path() / "noise.wav", "not audio");
    EXPECT_THAT([&] { manager.synthesize("Hello", home_.path() / "noise.wav"); },
                ThrowsMessage<StyleTTS2Error>(StartsWith("StyleTTS2 reference audio could not be loaded: ")));
    EXPECT_THAT([&] { manager.synthesize(std::vector<int32_t>{0, 50}, home_.path() / "missing.wav"); },
                ThrowsMessage<StyleTTS2Error>(StartsWith("StyleTTS2 reference audio could not be loaded: ")));
}

// A reference without samples once gave one frame of padding and speech with no error; one with a
// sample too large for its spectrogram failed in a later stage, blamed on that stage. Each is
// refused naming the reference and what is wrong with it.
struct ReferenceCase {
    const char* name;
    // Frames are interleaved, so with two channels each frame holds two consecutive values.
    std::vector<float> samples;  // interleaved frames
    std::string problem;         // what follows the reference's path
    int sampleRateHz = 24000;
    int channelCount = 1;
};

// Lets test output print the case name instead of the whole sample vector.
void PrintTo(const ReferenceCase& c, std::ostream* out) { *out << c.name; }

class StyleTTS2ReferenceTest : public StyleTTS2ManagerTest, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(StyleTTS2ReferenceTest, isRefusedNamingTheReferenceAndTheProblem) {
    StyleTTS2Manager manager;
    manager.initialize();
    const fs::path reference = home_.path() / "reference.wav";
    // Float32 encoding keeps values like 1e30 as written, so the manager sees the exact oversized
    // sample.
    audioio::writeWavFile(reference, GetParam().sampleRateHz, GetParam().channelCount, GetParam().samples,
                          audioio::WavEncoding::float32);
    // The expected text is the fixed prefix, then the reference path, then the case's problem.
    const std::string message = "StyleTTS2 reference audio could not be loaded: " + reference.string() + GetParam().problem;
    EXPECT_THAT([&] { manager.synthesize("Hello", reference); }, ThrowsMessage<StyleTTS2Error>(StrEq(message)));
    EXPECT_THAT([&] { manager.synthesizeIpa(kHelloWorld, reference); }, ThrowsMessage<StyleTTS2Error>(StrEq(message)));
    EXPECT_THAT([&] { manager.referenceMel(reference); }, ThrowsMessage<StyleTTS2Error>(StrEq(message)));
}

// The same tone as referenceWav, with one sample replaced by value.
std::vector<float> toneWithSampleAt(size_t index, float value, size_t length = 12000) {
    std::vector<float> samples(length);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.0576f * static_cast<float>(i));
    samples[index] = value;
    return samples;
}

// In the stereo case the interleaved index 201 is the second channel of frame 100 (201 / 2 rounded
// down), so the message reports sample 100. The 16 kHz cases keep their file numbering even though
// the audio is resampled to 24 kHz.
INSTANTIATE_TEST_SUITE_P(
    References, StyleTTS2ReferenceTest,
    ::testing::Values(ReferenceCase{"noSamples", {}, " holds no audio"},
                      ReferenceCase{"aSampleOf1e30", toneWithSampleAt(100, 1e30f),
                                    " is too loud to analyse: sample 100 is 1e+30"},
                      ReferenceCase{"aSampleOfMinus1e20", toneWithSampleAt(7000, -1e20f),
                                    " is too loud to analyse: sample 7000 is -1e+20"},
                      // Numbered as in the file, never as in the audio resampled to 24 kHz, and
                      // with the value the file holds, not one mixed or interpolated from it.
                      ReferenceCase{"aSampleOf1e30At16kHz", toneWithSampleAt(100, 1e30f, 8000),
                                    " is too loud to analyse: sample 100 is 1e+30", 16000},
                      ReferenceCase{"aSampleOf1e30InTheSecondChannelAt16kHz", toneWithSampleAt(201, 1e30f, 16000),
                                    " is too loud to analyse: sample 100 is 1e+30", 16000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing to say once came back as 10 ms of sound; it is refused whether the manager is ready
// or not.
TEST_F(StyleTTS2ManagerTest, blankTextOrIpaIsRefused) {
    StyleTTS2Manager fresh;
    StyleTTS2Manager ready;
    ready.initialize();
    // A fresh manager gets the empty-text error rather than notInitialized, so blank input is
    // refused before readiness is checked.
    for (StyleTTS2Manager* manager : {&fresh, &ready}) {
        // Both the empty string and whitespace-only text count as blank.
        for (const std::string text : {"", " \t\n"}) {
            EXPECT_THAT([&] { manager->synthesize(text, referenceWav()); },
                        ThrowsMessage<StyleTTS2Error>(StrEq("StyleTTS2 received empty text.")));
            EXPECT_THAT([&] { manager->synthesizeIpa(text, referenceWav()); },
                        ThrowsMessage<StyleTTS2Error>(StrEq("StyleTTS2 received empty text.")));
        }
    }
}

// The lexicon removed from the registry makes initialize throw downloadFailed naming the file, and
// the manager stays unavailable, unlike the unreadable lexicon above, which only warns.
TEST_F(StyleTTS2ManagerTest, aLexiconThatCannotBeHadFailsInitialisation) {
    registry_.removeFile(kKokoro, "us_lexicon_cache.json");
    StyleTTS2Manager manager;
    EXPECT_THAT([&] { manager.initialize(); },
                ThrowsMessage<StyleTTS2Error>(StartsWith("StyleTTS2 download failed: us_lexicon_cache.json: ")));
    EXPECT_FALSE(manager.isAvailable());
}

}  // namespace
}  // namespace sonalith
