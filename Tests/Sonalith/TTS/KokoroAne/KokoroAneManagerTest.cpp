/*
 * Tests KokoroAneManager end to end against the fixture's local registry and tiny models, covering
 * English text to phonemes, synthesis to float samples and to WAV bytes, chunking of long phoneme
 * strings, refusal of blank input, the Japanese phoneme-only path, cancellation and offline runs,
 * and a shared model store. Expected audio is not recorded but recomputed: symbolsOf splits a
 * phoneme string into code points, phonemeIdsOf maps them through the tiny vocabulary between two
 * boundary zeros, and kokoroExpectedAudio renders those ids at a row chosen by the symbol count.
 * wavSample reads back the 16-bit samples of a synthesized WAV so amplitudes can be compared with
 * the float output.
 */
#include "Sonalith/TTS/KokoroAne/KokoroAneManager.hpp"

#include "KokoroFixture.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>

#include <cstring>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::kokoroExpectedAudio;

// The ids the tiny vocabulary gives a phoneme string (symbols it lacks dropped), with the
// boundary ids.
std::vector<int32_t> phonemeIdsOf(const std::vector<std::string>& symbols) {
    // Opening boundary id; with the closing one below, a two-symbol string the vocabulary knows
    // becomes four ids: 0, its two ids, 0.
    std::vector<int32_t> ids{0};
    for (const auto& symbol : symbols) {
        const auto found = testsupport::kokoroTinyVocab().find(symbol);
        if (found != testsupport::kokoroTinyVocab().end()) ids.push_back(found->second);
    }
    ids.push_back(0);
    return ids;
}

// Splits UTF-8 into code points by the lead byte alone: 0xF0 and up takes four bytes, 0xE0 and up
// three, 0xC0 and up two, anything lower one. For example "ə" or "ˈ" is one two-byte symbol, so
// "həl" gives three symbols from four bytes.
std::vector<std::string> symbolsOf(const std::string& text) {
    std::vector<std::string> symbols;
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0) length = 4; else if (lead >= 0xE0) length = 3; else if (lead >= 0xC0) length = 2;
        symbols.push_back(text.substr(i, length));
        i += length;
    }
    return symbols;
}

// The voice row is the symbol count minus one, clamped at 0 for an empty string; "kon" gives three
// symbols, ids {0, k, o, n, 0} and row 2.
std::vector<float> expectedFor(const std::string& phonemes, float speed = 1.0f) {
    const std::vector<std::string> symbols = symbolsOf(phonemes);
    return kokoroExpectedAudio(phonemeIdsOf(symbols), std::max<int>(0, static_cast<int>(symbols.size()) - 1), speed);
}

// Samples follow the 44-byte WAV header, two bytes each, so sample i starts at byte 44 + 2i;
// memcpy copies the bytes in host order into the int16.
int16_t wavSample(const std::vector<uint8_t>& wav, size_t index) {
    int16_t value = 0;
    std::memcpy(&value, wav.data() + 44 + 2 * index, 2);
    return value;
}

// Inherits the registry fixture, whose registry_ records requests and whose modelsFolder() is the
// cache the manager downloads into.
class KokoroAneManagerTest : public testing::KokoroRegistryTest {};

// Starts with an empty models folder, so initialize() has to fetch everything from the registry
// before isAvailable() turns true.
TEST_F(KokoroAneManagerTest, speaksEnglishTextFromTheRegistryIntoAnEmptyHome) {
    KokoroAneManager manager(KokoroAneVariant::english);
    EXPECT_FALSE(manager.isAvailable());
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    const std::string phonemes = "həlˈoʊ, wˈɜːld fˈɔɹti tˈu";
    EXPECT_EQ(manager.phonemes("Hello, world 42"), phonemes);
    const KokoroAneSynthesisResult result = manager.synthesizeDetailed("Hello, world 42");
    EXPECT_EQ(result.samples, expectedFor(phonemes));
    // Two boundary tokens are added to the symbols: this phoneme string has 25 symbols, so the
    // encoder sees 27 tokens.
    EXPECT_EQ(result.encoderTokens, static_cast<int64_t>(symbolsOf(phonemes).size() + 2));

    const std::vector<uint8_t> wav = manager.synthesize("Hello, world 42");
    // The WAV is the 44-byte header plus two bytes per float sample, so its size pins the sample
    // count.
    ASSERT_EQ(wav.size(), 44 + 2 * result.samples.size());
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // English output is peak-normalised: each sample is divided by the largest one and scaled to
    // 32767, within 1 for rounding.
    const float peak = *std::max_element(result.samples.begin(), result.samples.end());
    EXPECT_NEAR(wavSample(wav, 0), result.samples[0] / peak * 32767.0f, 1.0);

    // A repeated initialize() and a brand-new manager must both be served from the cache filled
    // above.
    registry_.clearRequests();
    manager.initialize();
    KokoroAneManager second(KokoroAneVariant::english);
    second.initialize();
    EXPECT_EQ(registry_.requestCount(), 0u) << "everything is in the cache";
}

TEST_F(KokoroAneManagerTest, aGivenModelsFolderHoldsTheEnglishFrontEndToo) {
    testsupport::TemporaryDirectory base;
    testsupport::writeKokoroModelsFolder(base.path());
    // With a directory given, the manager reads models and the English lexicon from it; the
    // registry and the shared cache folder stay untouched.
    KokoroAneManager manager(KokoroAneVariant::english, {.directory = base.path()});
    manager.initialize();
    const KokoroAneSynthesisResult result = manager.synthesizeDetailed("Hello, world 42");
    EXPECT_EQ(result.phonemes, "həlˈoʊ, wˈɜːld fˈɔɹti tˈu");
    EXPECT_EQ(result.samples, expectedFor(result.phonemes));
    // A phoneme string passed straight in comes back unchanged as the result's phonemes.
    EXPECT_EQ(manager.synthesizeFromPhonemesDetailed("kon").phonemes, "kon");
    EXPECT_EQ(registry_.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(modelsFolder() / "kokoro")) << "nothing is read from the synthesis cache";
}

TEST_F(KokoroAneManagerTest, wordsNoLexiconKnowsGoThroughTheNeuralModel) {
    KokoroAneManager manager(KokoroAneVariant::english);
    manager.initialize();
    // "quiz" is missing from the lexicon, so the fixture's echoing G2P model spells it as written.
    EXPECT_EQ(manager.phonemes("Hello quiz"), "həlˈoʊ quiz");
    // A custom lexicon entry takes precedence over the neural model for that word.
    manager.setEnglishCustomLexicon({{"quiz", "kwɪz"}});
    EXPECT_EQ(manager.phonemes("Hello quiz"), "həlˈoʊ kwɪz");
}

TEST_F(KokoroAneManagerTest, withoutTheLexiconEnglishStillSpeaksAndTriesAgainLater) {
    KokoroAneManager manager(KokoroAneVariant::english);
    manager.initialize();
    // The lexicon is removed both from the cache and from the registry, so the fresh manager
    // cannot get it either way.
    fs::remove(modelsFolder() / "kokoro" / "us_lexicon_cache.json");
    registry_.removeFile(kRepository, "us_lexicon_cache.json");
    KokoroAneManager fresh(KokoroAneVariant::english);
    std::string phonemes;
    const auto lines = testing::logLinesDuring("KokoroAneManager", [&] { phonemes = fresh.phonemes("hello, world"); });
    EXPECT_EQ(phonemes, "hello, world") << "spelled by the echoing G2P model";
    // The fallback to G2P alone logs nothing from the manager.
    EXPECT_THAT(lines, ElementsAre()) << "no lexicon folder is not a lexicon failure";
    registry_.clearRequests();
    testing::captureStandardStreams([&] { fresh.phonemes("hello"); });
    // The lexicon is not given up for good: the next phonemes() call requests it exactly once
    // more.
    EXPECT_EQ(registry_.requestCount(filePath("us_lexicon_cache.json")), 1u);
}

// A model set whose vocabulary cannot be read fails with that file's error; the lexicon, which
// is fine, is not blamed.
TEST_F(KokoroAneManagerTest, aBrokenModelSetIsNotReportedAsAMissingLexicon) {
    testsupport::TemporaryDirectory base;
    testsupport::writeKokoroModelsFolder(base.path());
    const fs::path vocabulary = base.path() / "kokoro-82m-coreml" / "ANE" / "vocab.json";
    // 1e400 overflows a double, so parsing the vocabulary fails inside the JSON reader.
    testsupport::writeFile(vocabulary, R"({"a": 1e400})");
    KokoroAneManager manager(KokoroAneVariant::english, {.directory = base.path()});
    const auto lines = testing::logLinesDuring("KokoroAneManager", [&] {
        EXPECT_THAT([&] { manager.phonemes("hello"); },
                    ThrowsMessage<JsonFileError>(StrEq("cannot read JSON file \"" + vocabulary.string() +
                                                       "\": number overflow parsing '1e400'")));
    });
    // The error propagates as the JsonFileError itself, with no lexicon warning logged first.
    EXPECT_THAT(lines, ElementsAre());
}

// 1,200 phoneme characters: three chunks whose samples follow one another, counts and timings summed.
TEST_F(KokoroAneManagerTest, longPhonemeStringsRunAsChunks) {
    // The Mandarin manager treats text without hanzi as a phoneme string, and synthesizeDetailed
    // loads the models on first use without initialize().
    KokoroAneManager manager(KokoroAneVariant::mandarin);
    std::string phonemes;
    while (phonemes.size() < 1200) phonemes += "abc defg, ";
    // Cut to exactly 1,200 bytes; the pattern is ASCII, so bytes and symbols agree.
    phonemes.resize(1200);
    const KokoroAneSynthesisResult result = manager.synthesizeDetailed(phonemes);
    // The same chunker with the 510-symbol limit yields the chunks the manager is expected to run,
    // one after another.
    const std::vector<std::string> chunks = PhonemeChunker::chunk(phonemes, 510);
    ASSERT_EQ(chunks.size(), 3u);
    std::vector<float> expected;
    int64_t frames = 0;
    int64_t tokens = 0;
    for (const std::string& chunk : chunks) {
        const std::vector<float> part = expectedFor(chunk);
        expected.insert(expected.end(), part.begin(), part.end());
        // Each acoustic frame spans four samples in the fixture, so frames are recovered as
        // samples / 4.
        frames += static_cast<int64_t>(part.size()) / 4;
        // Each chunk adds its own two boundary tokens.
        tokens += static_cast<int64_t>(chunk.size()) + 2;
    }
    EXPECT_EQ(result.samples, expected);
    EXPECT_EQ(result.acousticFrames, frames);
    EXPECT_EQ(result.encoderTokens, tokens);
    EXPECT_GT(result.timings.totalMs(), 0.0);
}

// 505 symbols and trailing spaces make one chunk of 505: that chunk runs, not the 515
// characters, which no single run accepts.
TEST_F(KokoroAneManagerTest, oneChunkWithTrailingSpacesRunsTheChunk) {
    KokoroAneManager manager(KokoroAneVariant::mandarin);
    // 515 characters exceed the 510 limit, yet trimming the trailing spaces leaves 505 symbols, so
    // encoderTokens is 505 + 2 = 507.
    const KokoroAneSynthesisResult result = manager.synthesizeDetailed(std::string(505, 'a') + std::string(10, ' '));
    EXPECT_EQ(result.encoderTokens, 507);
    EXPECT_EQ(result.samples, expectedFor(std::string(505, 'a')));
    // Under the limit nothing is trimmed: "ab  " is rendered with its two trailing spaces.
    EXPECT_EQ(manager.synthesizeDetailed("ab  ").samples, expectedFor("ab  ")) << "short strings run untrimmed";
}

TEST_F(KokoroAneManagerTest, phonemeInputAndVoices) {
    KokoroAneManager manager(KokoroAneVariant::mandarin);
    // The row follows the character count, missing symbols included: 30 known and 10 unknown.
    const std::string phonemes = std::string(30, 'a') + std::string(10, 'Q');
    // The ten unknown 'Q's are dropped from the ids but still count toward the row: 40 characters
    // give row 39.
    EXPECT_EQ(manager.synthesizeFromPhonemesDetailed(phonemes).samples,
              kokoroExpectedAudio(phonemeIdsOf(symbolsOf(std::string(30, 'a'))), 39, 1.0f));
    // The phoneme entry point does not chunk, so 511 characters are refused outright.
    EXPECT_THAT([&] { manager.synthesizeFromPhonemes(std::string(511, 'a')); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne phoneme sequence has 511 characters (max 510).")));
    // The new voice exists only in the registry; setDefaultVoice() defers the fetch until the next
    // synthesis, which requests it exactly once.
    registry_.addFile(kRepository, "ANE-zh/voices/zm_late.bin", testsupport::kokoroVoicePackBytes());
    registry_.clearRequests();
    manager.setDefaultVoice("zm_late");
    manager.synthesizeFromPhonemes("ab");
    EXPECT_EQ(registry_.requestCount(filePath("ANE-zh/voices/zm_late.bin")), 1u);
}

// Nothing to say is refused in every variant, as English text is, before anything is fetched;
// it once came back as a few silent samples.
TEST_F(KokoroAneManagerTest, blankTextOrPhonemesAreRefused) {
    // Each case pairs a variant with either text or phoneme input; all must fail with the same
    // empty-input error.
    struct Case { const char* name; KokoroAneVariant variant; bool isPhonemes; std::string text; };
    for (const Case& test : {Case{"englishText", KokoroAneVariant::english, false, " "},
                             Case{"mandarinEmptyText", KokoroAneVariant::mandarin, false, ""},
                             Case{"mandarinBlankText", KokoroAneVariant::mandarin, false, " \t\n"},
                             Case{"mandarinPhonemes", KokoroAneVariant::mandarin, true, ""},
                             Case{"japanesePhonemes", KokoroAneVariant::japanese, true, "  "}}) {
        KokoroAneManager manager(test.variant);
        const auto speak = [&] {
            return test.isPhonemes ? manager.synthesizeFromPhonemesDetailed(test.text) : manager.synthesizeDetailed(test.text);
        };
        EXPECT_THAT(speak, ThrowsMessage<KokoroAneError>(StrEq("KokoroAne input processing failed: (empty input)"))) << test.name;
    }
    // No case reaches the registry: the blank check runs before any model or voice is fetched.
    EXPECT_EQ(registry_.requestCount(), 0u) << "nothing is fetched";
}

TEST_F(KokoroAneManagerTest, japaneseHasNoTextFrontEndButSpeaksPhonemes) {
    KokoroAneManager manager(KokoroAneVariant::japanese);
    // Japanese text is refused by phonemes() before anything is loaded, as the zero request count
    // below confirms.
    EXPECT_THAT([&] { manager.phonemes("konnichiwa"); },
                ThrowsMessage<KokoroAneError>(StrEq(
                    "KokoroAne input processing failed: Japanese variant has no text G2P frontend; call "
                    "synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA (see #698).")));
    EXPECT_EQ(registry_.requestCount(), 0u) << "nothing is loaded";
    // The phoneme path still works and loads on demand.
    EXPECT_EQ(manager.synthesizeFromPhonemesDetailed("kon").samples, expectedFor("kon"));
}

TEST_F(KokoroAneManagerTest, cancelledOrOfflineRunsReturnNoAudioAndSendNothing) {
    KokoroAneManager manager(KokoroAneVariant::mandarin);
    manager.initialize();
    std::stop_source stop;
    // A token already stopped makes synthesis throw CancellationError without unloading the
    // models.
    stop.request_stop();
    EXPECT_THROW(manager.synthesizeDetailed("abc", std::nullopt, 1.0f, stop.get_token()), CancellationError);
    EXPECT_TRUE(manager.isAvailable());
    registry_.clearRequests();
    // Offline mode serves the loaded models; only a voice not yet in the cache fails.
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(manager.synthesizeDetailed("abc").samples, expectedFor("abc"));
    EXPECT_ANY_THROW(manager.synthesizeFromPhonemes("abc", "zm_late")) << "a new voice cannot be fetched offline";
    // After cleanup() the manager reloads from the local cache on the next call, which is enough
    // while offline.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.synthesizeDetailed("abc").samples, expectedFor("abc")) << "the cache is enough offline";
    EXPECT_EQ(registry_.requestCount(), 0u);
}

// Raw amplitudes for Japanese (clamped at full scale), peak-normalised for the others.
TEST(KokoroAneManagerWavTest, normalisesEveryVariantButJapanese) {
    testsupport::TemporaryDirectory base;
    // audioScale 1/16 makes the fixture audio loud enough that high ids pass full scale.
    const testsupport::KokoroSetOptions loud{.audioScale = 1.0f / 16.0f};
    testsupport::writeKokoroVariantFolder(base.path() / "kokoro-82m-coreml" / "ANE-ja", "ANE-ja", loud);
    testsupport::writeKokoroVariantFolder(base.path() / "kokoro-82m-coreml" / "ANE-zh", "ANE-zh", loud);
    KokoroAneManager japanese(KokoroAneVariant::japanese, {.directory = base.path()});
    KokoroAneManager mandarin(KokoroAneVariant::mandarin, {.directory = base.path()});
    // Row 1: "a" (id 13) sounds at 14/16 of full scale, "ˈ" (id 53) at 54/16, far above it.
    const std::vector<uint8_t> raw = japanese.synthesizeFromPhonemes("aˈ");
    // Each id spans four samples, so samples 0, 4 and 8 belong to the opening boundary, "a" and
    // "ˈ"; the boundary sounds at 1/16 of full scale.
    EXPECT_EQ(wavSample(raw, 0), static_cast<int16_t>(1.0f / 16.0f * 32767.0f));  // boundary id 0, row 1
    EXPECT_EQ(wavSample(raw, 4), static_cast<int16_t>(14.0f / 16.0f * 32767.0f));
    // 54/16 is above full scale, so the Japanese WAV clamps it to 32767 instead of rescaling.
    EXPECT_EQ(wavSample(raw, 8), 32767);
    const std::vector<uint8_t> normalised = mandarin.synthesizeFromPhonemes("aˈ");
    // Mandarin divides by the peak: 54/16 becomes 32767, and "a" lands at 14/54 of full scale.
    EXPECT_EQ(wavSample(normalised, 8), 32767);
    EXPECT_NEAR(wavSample(normalised, 4), 14.0f / 54.0f * 32767.0f, 1.0);
}

TEST(KokoroAneManagerStoreTest, aGivenStoreIsShared) {
    testsupport::TemporaryDirectory base;
    testsupport::writeKokoroVariantFolder(base.path() / "kokoro-82m-coreml" / "ANE-ja", "ANE-ja");
    // One store shared by both managers, pointed at a folder holding only the Japanese variant and
    // running on CPU only.
    auto store = std::make_shared<KokoroAneModelStore>(base.path(), KokoroAneComputeUnits::cpuOnly(),
                                                       KokoroAneVariant::japanese);
    KokoroAneManager first(KokoroAneVariant::japanese, {.modelStore = store});
    KokoroAneManager second(KokoroAneVariant::japanese, {.modelStore = store});
    // Loading through one manager makes the other available, and cleanup() through either unloads
    // both, because they hold the same store.
    first.initialize({"jf_alpha"});
    EXPECT_TRUE(second.isAvailable());
    second.cleanup();
    EXPECT_FALSE(first.isAvailable());
}

}  // namespace
}  // namespace sonalith
