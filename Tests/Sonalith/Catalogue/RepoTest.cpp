#include "Sonalith/Repo.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sonalith {
namespace {

struct RepoRow {
    Repo repo;
    const char* name;
    const char* remotePath;
    const char* subPath;  // nullptr: none
    const char* folderName;
};

// The whole catalogue, row by row.
const RepoRow kCatalogue[] = {
    {Repo::vad, "silero-vad-coreml", "Quenwave/silero-vad-coreml", nullptr, "silero-vad"},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "Quenwave/parakeet-tdt-0.6b-v3-coreml", nullptr, "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "Quenwave/parakeet-tdt-0.6b-v2-coreml", nullptr, "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "Quenwave/parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "Quenwave/parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", "Quenwave/sensevoice-small-coreml", nullptr, "sensevoice-small"},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "Quenwave/paraformer-large-zh-coreml", nullptr, "paraformer-large-zh"},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "Quenwave/parakeet-0.6b-ja-coreml", nullptr, "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "Quenwave/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "Quenwave/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "Quenwave/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "Quenwave/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "Quenwave/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms", "Quenwave/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", "Quenwave/parakeet-unified-en-0.6b-coreml", nullptr, "parakeet-unified-en-0.6b"},
    {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "Quenwave/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", nullptr, "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", "Quenwave/speaker-diarization-coreml", nullptr, "speaker-diarization"},
    {Repo::kokoro, "kokoro-82m-coreml", "Quenwave/kokoro-82m-coreml", nullptr, "kokoro"},
    {Repo::kokoroAne, "kokoro-82m-coreml/ANE", "Quenwave/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "Quenwave/kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", "Quenwave/kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "Quenwave/diar-streaming-sortformer-coreml", nullptr, "sortformer"},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "Quenwave/ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "Quenwave/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "Quenwave/ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "Quenwave/ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", "Quenwave/pocket-tts-coreml", nullptr, "pocket-tts"},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "Quenwave/charsiu-g2p-byt5-coreml", nullptr, "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "Quenwave/parakeet-tdt-ctc-110m-coreml", nullptr, "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "Quenwave/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "Quenwave/StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", "Quenwave/supertonic-3-coreml", nullptr, "supertonic-3"},
};

class RepoCatalogueTest : public ::testing::TestWithParam<RepoRow> {};

TEST_P(RepoCatalogueTest, derivesEveryString) {
    const RepoRow& row = GetParam();
    EXPECT_EQ(row.repo.name(), row.name);
    EXPECT_EQ(row.repo.rawValue(), std::string("Quenwave/") + row.name);
    EXPECT_EQ(row.repo.remotePath(), row.remotePath);
    if (row.subPath == nullptr) {
        EXPECT_FALSE(row.repo.subPath().has_value());
    } else {
        EXPECT_EQ(row.repo.subPath(), row.subPath);
    }
    EXPECT_EQ(row.repo.folderName(), row.folderName);
    EXPECT_EQ(Repo::fromRawValue(row.repo.rawValue()), row.repo);
}

INSTANTIATE_TEST_SUITE_P(AllCases, RepoCatalogueTest, ::testing::ValuesIn(kCatalogue),
                         [](const auto& info) { return std::to_string(info.index) + "_" + std::to_string(info.param.repo.value()); });

TEST(RepoTest, allCasesListsThe32CasesInDeclarationOrder) {
    const auto& cases = Repo::allCases();
    ASSERT_EQ(cases.size(), std::size(kCatalogue));
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i], kCatalogue[i].repo) << i;
    std::set<std::string> rawValues;
    for (Repo repo : cases) rawValues.insert(repo.rawValue());
    EXPECT_EQ(rawValues.size(), cases.size());
}

TEST(RepoTest, rawValueLookupIsExact) {
    EXPECT_EQ(Repo::fromRawValue("Quenwave/parakeet-tdt-0.6b-v3-coreml"), Repo(Repo::parakeetV3));
    EXPECT_EQ(Repo::fromRawValue("Quenwave/Parakeet-TDT-0.6b-v3-coreml"), std::nullopt);
    EXPECT_EQ(Repo::fromRawValue("parakeet-tdt-0.6b-v3-coreml"), std::nullopt);
    EXPECT_EQ(Repo::fromRawValue(""), std::nullopt);
}

TEST(RepoTest, hashesAndComparesByCase) {
    EXPECT_EQ(std::hash<Repo>{}(Repo::vad), std::hash<Repo>{}(Repo(Repo::vad)));
    EXPECT_NE(Repo(Repo::kokoroAne), Repo(Repo::kokoroAneZh));
}

}  // namespace
}  // namespace sonalith
