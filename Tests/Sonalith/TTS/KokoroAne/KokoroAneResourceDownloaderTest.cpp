/*
 * Tests KokoroAneResourceDownloader against the local registry, which counts requests and can fail
 * them on purpose. ensureModels fetches a variant's whole repository folder, or reuses it when
 * nothing is missing, and a broken transfer leaves no half bundle behind. Voice packs are fetched
 * one by one from a cleaned name. Assets the pipeline needs throw when unavailable, whereas
 * optional ones — the English lexicon, the jieba tables and the g2pW bundle — return nullopt and
 * log why. Offline mode turns every fetch into a DownloadError or, for optional assets, nullopt,
 * without sending a request.
 */
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"

#include "KokoroFixture.hpp"
#include "Sonalith/Shared/Download/AssetDownloader.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using KokoroDownloader = KokoroAneResourceDownloader;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::logLinesDuring;

class KokoroAneResourceDownloaderTest : public testing::KokoroRegistryTest {};

TEST_F(KokoroAneResourceDownloaderTest, fetchesAVariantOnceThenFindsItInTheCache) {
    // With no base directory, models go into the fixture's models folder under the variant's
    // repository folder.
    const fs::path folder = KokoroDownloader::ensureModels(KokoroAneVariant::english, std::nullopt);
    EXPECT_EQ(folder, englishFolder());
    // Model bundles are folders, so their model.mil files are checked along with the vocabulary
    // and the default voice.
    for (const char* name : {"KokoroAlbert.mlmodelc/model.mil", "KokoroTail.mlmodelc/model.mil", "vocab.json", "af_heart.bin"}) {
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    }
    registry_.clearRequests();
    const auto lines = logLinesDuring("KokoroAneResourceDownloader",
                                      [] { KokoroDownloader::ensureModels(KokoroAneVariant::english, std::nullopt); });
    // The second call finds the complete folder and sends no request, logging the cache hit
    // instead.
    EXPECT_EQ(registry_.requestCount(), 0u);
    EXPECT_THAT(lines, Contains("INFO morvell Kokoro models (english) found in cache at " + folder.string()));
}

TEST_F(KokoroAneResourceDownloaderTest, aMissingVocabularyFetchesTheRepositoryAgain) {
    const fs::path folder = KokoroDownloader::ensureModels(KokoroAneVariant::english, std::nullopt);
    fs::remove(folder / "vocab.json");
    registry_.clearRequests();
    // One missing required file marks the cache as incomplete; the repository is fetched again and
    // the vocabulary is requested once.
    KokoroDownloader::ensureModels(KokoroAneVariant::english, std::nullopt);
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_EQ(registry_.requestCount(filePath("ANE/vocab.json")), 1u);
}

// A transfer broken inside a bundle must not leave a bundle that counts as present: the next
// call has to fetch again instead of trusting half a model.
TEST_F(KokoroAneResourceDownloaderTest, aBrokenTransferLeavesNoBundleBehind) {
    // A failure repeated many times makes sure every retry inside the download fails too.
    registry_.addFault({.path = filePath("ANE/KokoroTail.mlmodelc/model.mil"),
                        .action = testsupport::LocalRegistry::FaultAction::status, .status = 500, .times = 1000});
    EXPECT_ANY_THROW(KokoroDownloader::ensureModels(KokoroAneVariant::english, std::nullopt));
    // The partly written tail bundle is removed, so no half model can pass for a complete one.
    EXPECT_FALSE(fs::exists(englishFolder() / "KokoroTail.mlmodelc"));
    registry_.clearRequests();
    EXPECT_ANY_THROW(KokoroDownloader::ensureModels(KokoroAneVariant::english, std::nullopt));
    // Because nothing counts as present, the next call goes back to the registry.
    EXPECT_GT(registry_.requestCount(), 0u) << "an incomplete folder is fetched again";
}

TEST_F(KokoroAneResourceDownloaderTest, offlineModeRefusesEveryFetch) {
    ModelHub::setOfflineMode(true);
    // Required downloads throw DownloadError offline, while the optional lexicon returns nullopt;
    // no request is sent either way.
    EXPECT_THROW(KokoroDownloader::ensureModels(KokoroAneVariant::english, std::nullopt), DownloadError);
    const fs::path repo = modelsFolder() / "kokoro-82m-coreml" / "ANE";
    EXPECT_THROW(KokoroDownloader::ensureVoicePack("am_echo", repo, KokoroAneVariant::english), DownloadError);
    EXPECT_THROW(KokoroDownloader::ensureMandarinG2P(repo), DownloadError);
    EXPECT_EQ(KokoroDownloader::ensureEnglishLexicon(std::nullopt), std::nullopt);
    EXPECT_EQ(registry_.requestCount(), 0u);
}

// One voice-pack case: the name passed in, the file expected in the variant folder, and the
// registry path expected to be requested.
struct VoiceDownloadCase {
    const char* name;
    KokoroAneVariant variant;
    std::string voice;
    std::string localPath;   // inside the variant folder
    std::string remotePath;  // inside the repository
};

class KokoroAneVoicePackFetchTest : public testing::KokoroRegistryTest,
                                    public ::testing::WithParamInterface<VoiceDownloadCase> {};

TEST_P(KokoroAneVoicePackFetchTest, fetchesTheCleanedNameIntoTheVariantsFolder) {
    const VoiceDownloadCase& c = GetParam();
    // The variant folder is resolved from the variant's repository folder name.
    const fs::path repo = modelsFolder() / c.variant.repo().folderName();
    const fs::path file = KokoroDownloader::ensureVoicePack(c.voice, repo, c.variant);
    EXPECT_EQ(file, repo / c.localPath);
    // The whole fixture pack is written.
    EXPECT_EQ(testsupport::readFile(file).size(), 522240u);
    EXPECT_EQ(registry_.requestCount(filePath(c.remotePath)), 1u);
    registry_.clearRequests();
    // The second call finds the file and sends no request.
    EXPECT_EQ(KokoroDownloader::ensureVoicePack(c.voice, repo, c.variant), file);
    EXPECT_EQ(registry_.requestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Voices, KokoroAneVoicePackFetchTest,
    ::testing::Values(VoiceDownloadCase{"english", KokoroAneVariant::english, "am_echo", "am_echo.bin", "ANE/am_echo.bin"},
                      VoiceDownloadCase{"mandarinInVoices", KokoroAneVariant::mandarin, "zm_echo", "voices/zm_echo.bin",
                                "ANE-zh/voices/zm_echo.bin"},
                      VoiceDownloadCase{"pathPartsDropped", KokoroAneVariant::english, "../am_echo", "am_echo.bin",
                                "ANE/am_echo.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KokoroAneResourceDownloaderTest, voicePackFailuresWriteNothing) {
    const fs::path repo = englishFolder();
    // A name that is still invalid after cleaning is refused before any request.
    EXPECT_THAT([&] { KokoroDownloader::ensureVoicePack("../!!", repo, KokoroAneVariant::english); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne download failed: Invalid voice name: ../!!")));
    // A 404 for an unknown voice throws and leaves no file behind.
    EXPECT_THAT([&] { KokoroDownloader::ensureVoicePack("nobody", repo, KokoroAneVariant::english); },
                ThrowsMessage<AssetDownloader::Error>(
                    StrEq("Unexpected response (status 404) while downloading nobody voice pack")));
    EXPECT_FALSE(fs::exists(repo / "nobody.bin"));
}

TEST_F(KokoroAneResourceDownloaderTest, reportsVoicePackSizesInWholeKibibytes) {
    // 1,536 bytes is 1.5 KiB; the log rounds down to whole kibibytes, so it reports 1 KB.
    registry_.addFile(kRepository, "ANE/tiny.bin", std::string(1536, '\0'));
    const auto lines = logLinesDuring("KokoroAneResourceDownloader", [&] {
        KokoroDownloader::ensureVoicePack("tiny", englishFolder(), KokoroAneVariant::english);
    });
    EXPECT_THAT(lines, Contains("INFO Downloaded voice pack 'tiny' (1 KB)"));
}

TEST_F(KokoroAneResourceDownloaderTest, englishLexiconGivesTheSharedFolderOrNothing) {
    // With no base directory, the lexicon lands in the shared kokoro folder rather than a variant
    // folder.
    EXPECT_EQ(KokoroDownloader::ensureEnglishLexicon(std::nullopt), modelsFolder() / "kokoro");
    EXPECT_TRUE(fs::exists(modelsFolder() / "kokoro" / "us_lexicon_cache.json"));

    testsupport::TemporaryDirectory other;
    // With every request failing, the lexicon is optional, so the call returns nullopt and logs a
    // warning instead of throwing.
    registry_.failEveryRequest(503);
    std::optional<fs::path> result = fs::path();
    const auto lines = logLinesDuring("KokoroAneResourceDownloader",
                                      [&] { result = KokoroDownloader::ensureEnglishLexicon(other.path()); });
    EXPECT_EQ(result, std::nullopt);
    ASSERT_EQ(lines.size(), 2u);  // the fetch's own debug line, then the warning
    EXPECT_THAT(lines.back(), HasSubstr("English lexicon cache unavailable (Unexpected response (status 503)"));
    EXPECT_THAT(lines.back(), HasSubstr(") \u2014 falling back to BART G2P only"));
}

TEST_F(KokoroAneResourceDownloaderTest, segmenterTablesStopAtTheFirstFailure) {
    const fs::path repo = modelsFolder() / "kokoro-82m-coreml" / "ANE-zh";
    // The tables are replaced so that only start and emit exist in the registry, leaving trans
    // missing.
    for (const char* table : {"jieba_hmm_start.bin", "jieba_hmm_trans.bin", "jieba_hmm_emit.bin"}) {
        registry_.removeFile(kRepository, std::string("ANE-zh/assets/") + table);
    }
    registry_.addFile(kRepository, "ANE-zh/assets/jieba_hmm_start.bin", "start");
    registry_.addFile(kRepository, "ANE-zh/assets/jieba_hmm_emit.bin", "emit");
    std::optional<fs::path> result = fs::path();
    const auto lines = logLinesDuring("KokoroAneResourceDownloader",
                                      [&] { result = KokoroDownloader::ensureMandarinJiebaHmm(repo); });
    // The tables are fetched in order start, trans, emit: start is written, trans fails, and emit
    // is never requested.
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(testsupport::readFile(repo / "g2p" / "jieba_hmm_start.bin"), "start");
    EXPECT_THAT(lines, Contains(HasSubstr("WARN Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected "
                                          "response (status 404)")));
    EXPECT_EQ(registry_.requestCount(filePath("ANE-zh/assets/jieba_hmm_emit.bin")), 0u);

    // Once trans is available, the call completes and returns the g2p folder.
    registry_.addFile(kRepository, "ANE-zh/assets/jieba_hmm_trans.bin", "trans");
    EXPECT_EQ(KokoroDownloader::ensureMandarinJiebaHmm(repo), repo / "g2p");
}

TEST_F(KokoroAneResourceDownloaderTest, polyphoneAssetsNeedTheBundleAndNeverFetchIt) {
    const fs::path repo = modelsFolder() / "kokoro-82m-coreml" / "ANE-zh";
    // The small g2pW text files are in the registry, but the bundle is not in the local folder
    // yet.
    registry_.addFile(kRepository, "ANE-zh/g2pw/vocab.txt", "[PAD]\n");
    registry_.addFile(kRepository, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "\u884c\txing2\n");
    std::optional<fs::path> result = fs::path();
    const auto lines = logLinesDuring("KokoroAneResourceDownloader",
                                      [&] { result = KokoroDownloader::ensureMandarinG2pw(repo); });
    // This call does not fetch the bundle: it logs that it is missing and returns nullopt.
    EXPECT_EQ(result, std::nullopt);
    EXPECT_THAT(lines, Contains("INFO g2pW CoreML bundle missing at " + (repo / "g2pw" / "g2pw.mlmodelc").string() +
                                " \u2014 Mandarin G2P will run dict-only"));
    EXPECT_EQ(registry_.requestCount(filePath("ANE-zh/g2pw/g2pw.mlmodelc")), 0u);
    // The repository download brings the bundle; then the folder is complete.
    KokoroDownloader::ensureModels(KokoroAneVariant::mandarin, std::nullopt);
    EXPECT_EQ(KokoroDownloader::ensureMandarinG2pw(repo), repo / "g2pw");
}

TEST_F(KokoroAneResourceDownloaderTest, dictionariesAreRequired) {
    const fs::path repo = modelsFolder() / "kokoro-82m-coreml" / "ANE-zh";
    registry_.removeFile(kRepository, "ANE-zh/assets/pinyin_phrases.bin");
    registry_.removeFile(kRepository, "ANE-zh/assets/pinyin_single.bin");
    // The dictionaries are required: the phrases file is tried first, and its 404 is thrown.
    EXPECT_THAT([&] { KokoroDownloader::ensureMandarinG2P(repo); },
                ThrowsMessage<AssetDownloader::Error>(StrEq(
                    "Unexpected response (status 404) while downloading Mandarin G2P asset pinyin_phrases.bin")));
    registry_.addFile(kRepository, "ANE-zh/assets/pinyin_phrases.bin", "p");
    registry_.addFile(kRepository, "ANE-zh/assets/pinyin_single.bin", "s");
    // With both files present, the call returns the g2p folder holding the registry's content.
    EXPECT_EQ(KokoroDownloader::ensureMandarinG2P(repo), repo / "g2p");
    EXPECT_EQ(testsupport::readFile(repo / "g2p" / "pinyin_single.bin"), "s");
}

}  // namespace
}  // namespace sonalith
