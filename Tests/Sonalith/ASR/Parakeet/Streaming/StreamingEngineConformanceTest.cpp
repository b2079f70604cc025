// Every engine the factory makes behaves alike through the common streaming interface: models
// load from the models directory, partials grow cumulatively, `finish` returns the whole text,
// `reset` starts over on the same models, and the commit layer behind the partials commits each
// sentence once; a NaN or infinite sample is refused at the append and nothing buffered is lost.
#include "Sonalith/ASR/Parakeet/Streaming/ParakeetModelVariant.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Shared/PunctuationCommitLayer.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "StreamingTestSupport.hpp"
#include "Support/EouModelSet.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/NemotronModelSet.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TestFiles.hpp"
#include "Support/UnifiedModelSet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;

// This band sits at both sentence ends in kTwoSentences; makeBandAPeriod turns its vocabulary
// entry into a full stop.
constexpr int kPeriodBand = 50;

// "hello world. how are." in 160 ms tones, the period being band 50, then silence; the unified
// sets read the same words from tone lengths.
const std::vector<int> kTwoSentences{60, 60, 66, 66, 50, 50, 72, 72, 78, 78, 50, 50};
const std::vector<int> kTwoSentencesAsLengths{1, 2, 3, 4, 5, 3};
// Both finish and the last partial must equal this; the commit layer's text adds a trailing space.
const std::string kExpectedText = "hello world. how are.";

// The generated vocabularies name band 50 "▁b50"; these engines read it as a full stop.
void makeBandAPeriod(const fs::path& vocabularyFile) {
    std::string text = testsupport::readFile(vocabularyFile);
    // The exact JSON pair looked for is "50":"▁b50"; the ASSERT returns from this helper without
    // writing when the pair is absent.
    const std::string piece = "\"" + std::to_string(kPeriodBand) + "\":\"\u2581b" + std::to_string(kPeriodBand) + "\"";
    auto at = text.find(piece);
    ASSERT_NE(at, std::string::npos);
    // Only the first match is replaced, keeping the key and swapping the piece for ".".
    text.replace(at, piece.size(), "\"" + std::to_string(kPeriodBand) + "\":\".\"");
    testsupport::writeFile(vocabularyFile, text);
}

class StreamingEngineConformance : public ::testing::TestWithParam<StreamingModelVariant> {
protected:
    // Writes a synthetic model set under the temporary XDG data home, laid out per family: unified
    // sets in the repo folder, EOU variants under a parakeet-eou-streaming parent with vocab.json
    // edited, and the rest in the repo folder with tokenizer.json edited.
    void SetUp() override {
        const fs::path models = dataHome.path() / "Sonalith" / "Models";
        const StreamingModelVariant variant = GetParam();
        if (variant.engineFamily() == StreamingModelVariant::EngineFamily::parakeetUnified) {
            // A unified variant without a config gets the offline model plus the default context
            // suffix; one with a config writes only its own streaming context.
            testsupport::writeUnifiedSet(models / variant.repo().folderName(),
                                         {.streamingContexts = {variant.unifiedConfig().value_or(UnifiedConfig{}).contextSuffix()},
                                          .writeOffline = !variant.unifiedConfig()});
        } else if (variant.eouChunkSize()) {
            const fs::path folder = models / "parakeet-eou-streaming" / variant.repo().folderName();
            testsupport::writeEouSet(folder, testsupport::EouSetLatency::ms160);
            makeBandAPeriod(folder / "vocab.json");
        } else {
            const fs::path folder = models / variant.repo().folderName();
            testsupport::writeNemotronSet(folder);
            makeBandAPeriod(folder / "tokenizer.json");
        }
        // Offline mode is a class-wide setting, so loadModels must find the files just written,
        // and TearDown turns it off again for later tests.
        ModelHub::setOfflineMode(true);
    }
    void TearDown() override { ModelHub::setOfflineMode(false); }

    std::vector<float> clip() const {
        return GetParam().engineFamily() == StreamingModelVariant::EngineFamily::parakeetUnified
                   ? testsupport::unifiedClip(kTwoSentencesAsLengths, 48000)
                   : testsupport::eouClip(kTwoSentences, 32000);
    }

    // Feeds 1600-sample slices, processing after each append as live input would, then returns
    // finish's full text.
    std::string streamClip(StreamingAsrManager& engine) {
        const auto clip = this->clip();
        for (size_t begin = 0; begin < clip.size(); begin += 1600) {
            // The last slice may be shorter; min keeps the end inside the clip.
            const size_t end = std::min(clip.size(), begin + 1600);
            engine.appendAudio(streamingtest::pcmBuffer(std::span<const float>(clip.data() + begin, end - begin)));
            engine.processBufferedAudio();
        }
        return engine.finish();
    }

    // dataHome is declared before xdg because members are built in declaration order, and xdg's
    // initializer reads dataHome's path.
    TemporaryDirectory dataHome;
    ScopedEnvironment xdg{"XDG_DATA_HOME", dataHome.path().c_str()};
};

TEST_P(StreamingEngineConformance, streamsGrowingPartialsAndFinishesWithTheWholeText) {
    auto engine = GetParam().createManager();
    engine->loadModels();
    EXPECT_FALSE(engine->displayName().empty());

    // The mutex keeps pushes to partials from racing should the callback run on another thread.
    std::mutex mutex;
    std::vector<std::string> partials;
    engine->setPartialTranscriptCallback([&](const std::string& text) {
        std::lock_guard lock(mutex);
        partials.push_back(text);
    });

    EXPECT_EQ(streamClip(*engine), kExpectedText);
    ASSERT_FALSE(partials.empty());
    // Each partial must extend the one before it: text is only appended, never revised.
    for (size_t index = 1; index < partials.size(); ++index) {
        EXPECT_TRUE(partials[index].starts_with(partials[index - 1])) << partials[index - 1] << " | " << partials[index];
    }
    EXPECT_EQ(partials.back(), kExpectedText);

    // The reset reuses the loaded models; the partial is emptied and a second stream yields the
    // same text.
    engine->reset();
    EXPECT_EQ(engine->getPartialTranscript(), "");
    EXPECT_EQ(streamClip(*engine), kExpectedText);
    engine->cleanup();
}

TEST_P(StreamingEngineConformance, cumulativePartialsCommitEachSentenceOnce) {
    auto engine = GetParam().createManager();
    engine->loadModels();
    PunctuationCommitLayer layer(60.0, {"."}, false);
    // The layer sees only partials, so repeated partials of one sentence must not commit it twice.
    engine->setPartialTranscriptCallback([&](const std::string& text) { layer.processPartialText(text); });

    streamClip(*engine);
    EXPECT_EQ(layer.committedText(), "hello world. how are. ");
    // processEOU's total equals the committed text, so nothing uncommitted was left pending.
    EXPECT_EQ(layer.processEOU().totalText, "hello world. how are. ");
}

// A bad sample would blank every window computed from it while the calls report success.
TEST_P(StreamingEngineConformance, aNonFiniteSampleIsRefusedAtTheAppendAndNothingBufferedIsLost) {
    auto engine = GetParam().createManager();
    engine->loadModels();
    std::vector<float> bad(3200, 0.0f);
    // Two bad samples; the message names index 700, the first one found.
    bad[700] = testsupport::kNaNFloat;
    bad[900] = testsupport::kInfinityFloat;
    EXPECT_THAT([&] { engine->appendAudio(streamingtest::pcmBuffer(bad)); },
                ::testing::ThrowsMessage<ASRError>(
                    ::testing::StrEq("Invalid audio data provided: sample 700 is not a finite number.")));
    // The same engine then streams the whole clip correctly, so the refused append left its
    // buffered state intact.
    EXPECT_EQ(streamClip(*engine), kExpectedText);
}

INSTANTIATE_TEST_SUITE_P(Engines, StreamingEngineConformance,
                         ::testing::Values(StreamingModelVariant::parakeetEou160ms,
                                           StreamingModelVariant::nemotron560ms,
                                           StreamingModelVariant::parakeetUnified2080ms,
                                           StreamingModelVariant::parakeetUnified1120ms,
                                           StreamingModelVariant::parakeetUnified320ms,
                                           StreamingModelVariant::parakeetUnified640ms,
                                           StreamingModelVariant::parakeetUnifiedOffline15s),
                         [](const auto& info) {
                             // googletest parameter names may contain only letters, digits and
                             // underscores, so each '-' in rawValue becomes '_'.
                             std::string name = info.param.rawValue();
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace sonalith
