/*
 * Tests how KokoroAneModelStore assembles the Mandarin G2P pipeline from the variant's assets: the
 * pinyin dictionaries, the jieba HMM segmenter tables, the g2pW polyphone model and a custom
 * lexicon. The fixture loads a Mandarin store into the default models folder, then calls
 * mandarinG2PPipeline() through assemble(), which returns the store's log lines so each test can
 * see which optional parts were enabled. Required dictionaries fail the assembly and are tried
 * again on the next call, while missing or broken optional parts only switch their feature off. A
 * pipeline once assembled is cached in the store, dropped by cleanup(), and rebuilt with the
 * custom lexicon still applied.
 */
#include "KokoroFixture.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/Shared/Download/AssetDownloader.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class KokoroAneMandarinAssemblyTest : public testing::KokoroRegistryTest {
protected:
    // The local copy of the Mandarin variant inside the fixture's models folder, where the store
    // downloads when no directory is given.
    fs::path mandarinFolder() const { return modelsFolder() / "kokoro-82m-coreml" / "ANE-zh"; }

    // A loaded Mandarin store; `prepare` may change the local folder before the pipeline is
    // assembled.
    std::unique_ptr<KokoroAneModelStore> loadedStore() {
        // With no directory, the store downloads into the models folder, so tests can edit files
        // under mandarinFolder() before assembling.
        auto store = std::make_unique<KokoroAneModelStore>(std::nullopt, KokoroAneComputeUnits::default_(),
                                                           KokoroAneVariant::mandarin);
        testing::captureStandardStreams([&] { store->loadIfNeeded(); });
        return store;
    }

    // The store's log lines while assembling, and the pipeline.
    std::vector<std::string> assemble(KokoroAneModelStore& store, std::optional<MandarinG2P>& pipeline) {
        // Only lines from the store's logger are collected; the assembled pipeline is handed back
        // through the out-parameter.
        return testing::logLinesDuring("KokoroAneModelStore", [&] { pipeline = store.mandarinG2PPipeline(); });
    }
};

TEST_F(KokoroAneMandarinAssemblyTest, otherVariantsAndUnloadedStoresHaveNoPipeline) {
    KokoroAneModelStore english(std::nullopt, KokoroAneComputeUnits::default_(), KokoroAneVariant::english);
    testing::captureStandardStreams([&] { english.loadIfNeeded(); });
    // The English store is loaded, so this failure comes from the variant check alone.
    EXPECT_THAT([&] { english.mandarinG2PPipeline(); },
                ThrowsMessage<KokoroAneError>(
                    StrEq("KokoroAne input processing failed: Mandarin G2P requested on a non-mandarin store")));
    KokoroAneModelStore japanese(std::nullopt, KokoroAneComputeUnits::default_(), KokoroAneVariant::japanese);
    EXPECT_THROW(japanese.mandarinG2PPipeline(), KokoroAneError);
    KokoroAneModelStore mandarin(std::nullopt, KokoroAneComputeUnits::default_(), KokoroAneVariant::mandarin);
    // A Mandarin store that was never loaded has no repository folder to assemble from.
    EXPECT_THAT([&] { mandarin.mandarinG2PPipeline(); },
                ThrowsMessage<KokoroAneError>(StrEq(
                    "KokoroAne model 'Mandarin G2P (repo not initialized)' not loaded. Call initialize() first.")));
}

TEST_F(KokoroAneMandarinAssemblyTest, assemblesOnceFromEveryAssetAndCachesThePipeline) {
    const auto store = loadedStore();
    std::optional<MandarinG2P> pipeline;
    const auto lines = assemble(*store, pipeline);
    // The first assembly logs the HMM tables and a summary of the pipeline, with every optional
    // part enabled.
    EXPECT_THAT(lines, ElementsAre("INFO Loaded jieba HMM tables (emit chars=4)",
                                   "INFO Loaded Mandarin G2P (phrases=3, singles=27, jieba=true, g2pw=on)"));
    // The dictionaries are fetched during assembly and copied byte for byte from the repository's
    // assets into the local g2p folder.
    EXPECT_EQ(testsupport::readFile(mandarinFolder() / "g2p" / "pinyin_single.bin"),
              testsupport::readFile(repositoryFolder_->path() / "ANE-zh" / "assets" / "pinyin_single.bin"));
    ASSERT_TRUE(pipeline && pipeline->g2pw());
    // The polyphone model runs on CPU and Neural Engine.
    EXPECT_EQ(pipeline->g2pw()->model().configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(pipeline->g2pw()->maxLength(), 512);
    EXPECT_EQ(pipeline->phonemize("银行"), "阴2ㄏㄤ2");
    // 好 is decided by the polyphone model, whose pick takes part in sandhi with 很.
    EXPECT_EQ(pipeline->phonemize("北京很好"), "ㄅㄟ3ㄐ应1ㄏㄣ2ㄏㄠ3");

    registry_.clearRequests();
    // A second call returns the cached pipeline: no log lines and no requests.
    EXPECT_THAT(assemble(*store, pipeline), IsEmpty());
    EXPECT_EQ(registry_.requestCount(), 0u);
}

TEST_F(KokoroAneMandarinAssemblyTest, missingOrBrokenOptionalAssetsDegradeThePipeline) {
    const auto store = loadedStore();
    // Without the g2pW bundle and with an empty transition table, both optional parts turn off,
    // but assembly still succeeds.
    fs::remove_all(mandarinFolder() / "g2pw" / "g2pw.mlmodelc");
    testsupport::writeFile(mandarinFolder() / "g2p" / "jieba_hmm_trans.bin", "");
    std::optional<MandarinG2P> pipeline;
    const auto lines = assemble(*store, pipeline);
    EXPECT_THAT(lines, ElementsAre("WARN Jieba HMM tables failed to parse (Jieba HMM table trans has size 0 bytes, "
                                   "expected 64); HMM segmentation disabled.",
                                   "INFO Loaded Mandarin G2P (phrases=3, singles=27, jieba=false, g2pw=off)"));
    // With no polyphone model, 行 takes the first reading listed in the dictionary instead of the
    // one chosen by context.
    EXPECT_EQ(pipeline->phonemize("银行"), "阴2ㄒ应2") << "the dictionary's first reading";
}

TEST_F(KokoroAneMandarinAssemblyTest, aPolyphoneModelThatFailsToLoadRunsDictionaryOnly) {
    const auto store = loadedStore();
    // A vocabulary lacking [CLS] makes the g2pW load fail; this is logged as INFO and the pipeline
    // runs on the dictionary alone.
    testsupport::writeFile(mandarinFolder() / "g2pw" / "vocab.txt", "[PAD]\n[UNK]\n");
    std::optional<MandarinG2P> pipeline;
    const auto lines = assemble(*store, pipeline);
    EXPECT_THAT(lines, Contains("INFO g2pW load failed (BERT vocab is missing required special token '[CLS]') \u2014 "
                                "Mandarin G2P will run dict-only"));
    EXPECT_THAT(lines, Contains("INFO Loaded Mandarin G2P (phrases=3, singles=27, jieba=true, g2pw=off)"));
}

TEST_F(KokoroAneMandarinAssemblyTest, aMissingDictionaryFailsAndTheNextCallTriesAgain) {
    const auto store = loadedStore();
    // The dictionary was never fetched locally, so removing it from the registry makes assembly
    // throw the downloader's error.
    registry_.removeFile(kRepository, "ANE-zh/assets/pinyin_single.bin");
    EXPECT_THROW(store->mandarinG2PPipeline(), AssetDownloader::Error);
    registry_.addFile(kRepository, "ANE-zh/assets/pinyin_single.bin",
                      testsupport::readFile(repositoryFolder_->path() / "ANE-zh" / "assets" / "pinyin_single.bin"));
    std::optional<MandarinG2P> pipeline;
    // The failure is not cached: once the file is back, the next call assembles the full pipeline.
    EXPECT_THAT(assemble(*store, pipeline), Contains("INFO Loaded Mandarin G2P (phrases=3, singles=27, jieba=true, g2pw=on)"));
}

TEST_F(KokoroAneMandarinAssemblyTest, aMalformedDictionaryFailsWithItsLoadError) {
    const auto store = loadedStore();
    testsupport::writeFile(mandarinFolder() / "g2p" / "pinyin_phrases.bin", std::string("\x05\x00" "ab", 4));
    EXPECT_THAT([&] { store->mandarinG2PPipeline(); },
                ThrowsMessage<MandarinPinyinDict::LoadError>(StrEq("Mandarin G2P dict phrases payload is truncated")));
}

TEST_F(KokoroAneMandarinAssemblyTest, theCustomLexiconReachesNewAndAssembledPipelinesAndOutlivesCleanup) {
    const auto store = loadedStore();
    // A lexicon set before assembly is applied to the pipeline built afterwards; "hang2" comes out
    // as ㄏㄤ2.
    store->setMandarinCustomLexicon(MandarinCustomLexicon::fromTokenStrings({{"行", {"hang2"}}}));
    std::optional<MandarinG2P> pipeline;
    assemble(*store, pipeline);
    EXPECT_EQ(pipeline->phonemize("行走"), "ㄏㄤ2ㄗㄡ3");

    store->setMandarinCustomLexicon(MandarinCustomLexicon::fromTokenStrings({{"走", {"@ㄗㄡ4"}}}));
    // Replacing the lexicon does not rebuild the pipeline, yet the new entry applies and the old 行
    // override is gone.
    EXPECT_THAT(assemble(*store, pipeline), IsEmpty()) << "not rebuilt";
    EXPECT_EQ(pipeline->phonemize("行走"), "ㄒ应2ㄗㄡ4");

    // cleanup() drops the pipeline, but the lexicon stays with the store and reaches the pipeline
    // built after reloading.
    store->cleanup();
    EXPECT_THROW(store->mandarinG2PPipeline(), KokoroAneError);
    testing::captureStandardStreams([&] { store->loadIfNeeded(); });
    assemble(*store, pipeline);
    EXPECT_EQ(pipeline->customLexicon().count(), 1u);
    EXPECT_EQ(pipeline->phonemize("走"), "ㄗㄡ4");
}

// The ids the Mandarin tiny vocabulary gives a phoneme string, with the boundary ids.
std::vector<float> expectedMandarinAudio(const std::string& phonemes) {
    std::vector<int32_t> ids{0};
    int count = 0;
    // Mandarin symbols are grapheme clusters, not code points; the voice row is the cluster count
    // minus one.
    for (const std::string& symbol : graphemeClusters(phonemes)) {
        ++count;
        const auto found = testsupport::kokoroTinyMandarinVocab().find(symbol);
        if (found != testsupport::kokoroTinyMandarinVocab().end()) ids.push_back(found->second);
    }
    ids.push_back(0);
    return testsupport::kokoroExpectedAudio(ids, count - 1, 1.0f);
}

TEST_F(KokoroAneMandarinAssemblyTest, theManagerSpeaksChineseTextThroughThePipeline) {
    KokoroAneManager manager(KokoroAneVariant::mandarin);
    std::string phonemes;
    testing::captureStandardStreams([&] { phonemes = manager.phonemes("你好，世界！"); });
    // Full-width comma and exclamation mark come out as their ASCII forms.
    EXPECT_EQ(phonemes, "ㄋㄧ2ㄏㄠ3,ㄕ十4ㄐㄝ4!");
    const KokoroAneSynthesisResult result = manager.synthesizeDetailed("你好，世界！");
    EXPECT_EQ(result.samples, expectedMandarinAudio("ㄋㄧ2ㄏㄠ3,ㄕ十4ㄐㄝ4!"));
    // The 14 clusters of the phoneme string plus two boundary tokens give 16.
    EXPECT_EQ(result.encoderTokens, 16);
    const std::vector<uint8_t> wav = manager.synthesize("你好，世界！");
    EXPECT_EQ(wav.size(), 44 + 2 * result.samples.size());

    // One token per character: an @-prefixed token comes out as written, while "jie4" is converted
    // from pinyin.
    manager.setMandarinCustomLexicon(MandarinCustomLexicon::fromTokenStrings({{"世界", {"@ㄕ十4", "jie4"}}}));
    EXPECT_EQ(manager.phonemes("世界"), "ㄕ十4ㄐㄝ4");
    EXPECT_EQ(manager.phonemes("ㄋㄧ3"), "ㄋㄧ3") << "text without hanzi is a phoneme string";
}

}  // namespace
}  // namespace sonalith
