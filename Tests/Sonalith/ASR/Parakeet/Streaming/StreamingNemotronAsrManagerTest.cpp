/*
 * Tests the streaming Nemotron manager against small generated model sets, which are cached per
 * option set in one temporary directory for the whole run. Audio goes in through appendAudio and
 * processBufferedAudio, or through process. Results come out as partial-transcript callbacks,
 * finish text and token timings, which the tests compare with the tones of synthetic clips. Other
 * tests patch metadata or alter model outputs so that loading or decoding must fail with an exact
 * ASRError message. One test injects random joint failures to check that a failed chunk commits
 * nothing, so retrying matches a clean run.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "EouTestSets.hpp"
#include "StreamingTestSupport.hpp"
#include "Support/EouModelSet.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/NemotronModelSet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using streamingtest::pcmBuffer;
using testsupport::eouClip;
using testsupport::NemotronSetOptions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

// "hello world how are you", each word a 160 ms tone, then silence.
using streamingtest::kEouSentence;

// Returns the folder of a set for these options and writes it only the first time it is asked for.
// The key joins the metadata text with the fused, zero-encoder, omitted-output, decoder-step and
// failure-probability options. Each new set goes in a folder named by how many sets were written
// before it (0, 1, 2, ...). Both statics outlive every test, so callers must not change the
// returned files.
fs::path nemotronSet(const NemotronSetOptions& options) {
    static testsupport::TemporaryDirectory directory;
    static std::map<std::string, fs::path> written;
    const std::string key = testsupport::nemotronMetadataText(options) + (options.writeFused ? "f" : "") +
                            (options.zeroEncoder ? "z" : "") + options.omitOutput + std::to_string(options.decoderSteps) +
                            std::to_string(options.jointFailureProbability);
    auto found = written.find(key);
    if (found != written.end()) return found->second;
    const fs::path folder = directory.path() / std::to_string(written.size());
    testsupport::writeNemotronSet(folder, options);
    return written.emplace(key, folder).first->second;
}

// Builds a manager with a default model configuration and loads the cached set for the options;
// any load error propagates to the calling test.
std::unique_ptr<StreamingNemotronAsrManager> loadedNemotronManager(const NemotronSetOptions& options = {}) {
    auto manager = std::make_unique<StreamingNemotronAsrManager>(ml::ModelConfiguration{});
    manager->loadModels(nemotronSet(options));
    return manager;
}

// Feeds the clip in 1600-sample pieces, which is 100 ms at pcmBuffer's 16 kHz default, and
// processes after each append the way live capture would. The last piece holds whatever is left,
// so a 48000-sample clip gives exactly thirty pieces.
void streamToNemotron(StreamingNemotronAsrManager& manager, const std::vector<float>& clip) {
    for (size_t begin = 0; begin < clip.size(); begin += 1600) {
        const size_t end = std::min(clip.size(), begin + 1600);
        manager.appendAudio(pcmBuffer(std::span<const float>(clip.data() + begin, end - begin)));
        manager.processBufferedAudio();
    }
}

// Keeps only the start times, so a test can match them with ElementsAre or IsEmpty.
std::vector<double> starts(const std::vector<TokenTiming>& timings) {
    std::vector<double> values;
    for (const auto& t : timings) values.push_back(t.startTime);
    return values;
}

// Runs the sentence test once for each chunk length in mel frames; the display name shows that
// length as ten times as many milliseconds.
class NemotronChunkSizes : public ::testing::TestWithParam<int64_t> {};

TEST_P(NemotronChunkSizes, streamsTheSentenceWithFrameTimes) {
    auto manager = loadedNemotronManager({.chunkMelFrames = GetParam()});
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    streamToNemotron(*manager, eouClip(kEouSentence, 48000));
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), "hello world how are you");

    const auto result = manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, "hello world how are you");
    ASSERT_EQ(result.timings.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        // Each word's tone lasts 160 ms, so token i starts at 0.16 × i s and ends 80 ms later; for
        // i = 3 that is 0.48 to 0.56 s.
        EXPECT_DOUBLE_EQ(result.timings[i].startTime, 0.16 * double(i));
        EXPECT_DOUBLE_EQ(result.timings[i].endTime, 0.16 * double(i) + 0.08);
        EXPECT_EQ(result.timings[i].confidence, 1.0f);
    }
    EXPECT_EQ(result.timings[1].token, "\u2581world");
    EXPECT_EQ(result.timings[1].tokenId, 66);
    // With 56 frames the expected name is Nemotron 0.6B (560ms).
    EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (" + std::to_string(GetParam() * 10) + "ms)");
}

// The cases are named ms560, ms1120 and ms2240 from param × 10.
INSTANTIATE_TEST_SUITE_P(Sizes, NemotronChunkSizes, ::testing::Values(56, 112, 224),
                         [](const auto& info) { return "ms" + std::to_string(info.param * 10); });

TEST(StreamingNemotronAsrManager, finishAfterUnprocessedAppendsTranscribesAllTheAudio) {
    auto manager = loadedNemotronManager();
    // Three whole chunks and a tail, none processed before finish; tones in the first and last.
    std::vector<int> bands(25, 0);
    bands[1] = 60;
    bands[22] = 66;
    // 3 × 8960 + 3000 = 29880 samples: three whole 8960-sample chunks and a 3000-sample tail, all
    // left buffered until finish.
    manager->appendAudio(pcmBuffer(eouClip(bands, 3 * 8960 + 3000)));
    EXPECT_EQ(manager->finish(), "hello world");
    // A finishing call right after finish, with nothing new appended, returns no timings.
    EXPECT_THAT(starts(manager->finishWithTokenTimings().timings), IsEmpty());
}

TEST(StreamingNemotronAsrManager, tokenTimesContinueAfterFinishAndRestartAfterReset) {
    auto manager = loadedNemotronManager();
    // 8960 samples is one 560 ms chunk at 16 kHz.
    manager->process(pcmBuffer(eouClip({60}, 8960)));
    EXPECT_EQ(manager->finish(), "hello");
    manager->process(pcmBuffer(eouClip({0, 66}, 8960)));
    // Times keep counting from the 0.56 s already heard after finish, so the tone's 0.08 s offset
    // becomes 0.64 s.
    EXPECT_THAT(starts(manager->getTokenTimings()), ElementsAre(::testing::DoubleEq(0.56 + 0.08)));
    manager->reset();
    manager->process(pcmBuffer(eouClip({0, 66}, 8960)));
    // reset restarts the clock, so the same clip now gives 0.08 s.
    EXPECT_THAT(starts(manager->getTokenTimings()), ElementsAre(::testing::DoubleEq(0.08)));
}

TEST(StreamingNemotronAsrManager, anAllZeroEncoderFailsTheLoad) {
    StreamingNemotronAsrManager manager;
    // The load runs a probe through the encoder, and an all-zero result must fail the load itself
    // rather than the first stream.
    EXPECT_THAT([&] { manager.loadModels(nemotronSet({.zeroEncoder = true})); },
                ThrowsMessage<ASRError>(
                    "Encoder ANE program failed to instantiate: Nemotron int8 encoder returned all-zero output on a "
                    "load-time probe — the ANE program did not instantiate (see CoreML ANEProgramProcessRequestDirect "
                    "status=0x12). This is the iPadOS cold-start failure in issue #739; re-download or update the encoder "
                    "model."));
}

TEST(StreamingNemotronAsrManager, metadataThatDoesNotFitTheEncoderFailsTheLoad) {
    StreamingNemotronAsrManager manager;
    // The encoder's 65 mel frames are the 56-frame chunk plus 9 cache frames, so metadata giving
    // 40 has to be refused before any audio is cut to that size.
    EXPECT_THAT([&] { manager.loadModels(nemotronSet({.metadataTotalMelFrames = 40})); },
                ThrowsMessage<ASRError>("ASR processing failed: metadata.json does not fit the encoder: \"mel\" takes "
                                        "[1, 128, 65], the metadata gives [1, 128, 40]"));
    // A total of 5 is also refused, and the message names the value that was given.
    EXPECT_THAT([&] { manager.loadModels(nemotronSet({.metadataTotalMelFrames = 5})); },
                ThrowsMessage<ASRError>(::testing::HasSubstr("total_mel_frames 5")));
}

// One refused metadata change. name becomes the test name, keys are merged over the set's
// metadata, and message must equal the whole ASRError text.
struct NemotronMetadataPatch {
    const char* name;
    const char* keys;  // replaced in the tiny set's metadata (56 chunk frames after 9 carried ones)
    const char* message;
};

class NemotronMetadataRefusals : public ::testing::TestWithParam<NemotronMetadataPatch> {};

// Refused at load, so no stream ever cuts chunks of these sizes or decodes with a blank the joint
// never chooses; the test never streams, so a chunk of no samples cannot spin here should the
// check go away.
TEST_P(NemotronMetadataRefusals, valuesTheModelsCannotTakeFailTheLoadAndLeaveNoModels) {
    // Uses a private copy rather than a cached set, so the patched metadata cannot reach tests
    // that share nemotronSet folders.
    testsupport::TemporaryDirectory directory;
    testsupport::writeNemotronSet(directory.path());
    const fs::path metadataPath = directory.path() / "metadata.json";
    auto metadata = nlohmann::json::parse(testsupport::readFile(metadataPath));
    // update merges the top-level keys and overwrites only the keys the patch names.
    metadata.update(nlohmann::json::parse(GetParam().keys));
    testsupport::writeFile(metadataPath, metadata.dump());

    StreamingNemotronAsrManager manager;
    // A good set is loaded first. This shows that a refused load also drops models loaded before
    // it, since process afterwards reports an uninitialised manager.
    manager.loadModels(nemotronSet({}));
    ASSERT_THAT([&] { manager.loadModels(directory.path()); }, ThrowsMessage<ASRError>(GetParam().message));
    EXPECT_THAT([&] { manager.process(pcmBuffer(eouClip({60}, 8960))); },
                ThrowsMessage<ASRError>("AsrManager not initialized. Call initialize() first."));
}

// 57 is the smallest chunk past the 56 frames left after the 9 cache frames. With vocab_size 1025,
// blank_idx 1025 passes the metadata range check, which accepts values from 0 up to vocab_size
// itself. It is caught instead by the joint, whose 1025 logits cover indices 0 to 1024.
INSTANTIATE_TEST_SUITE_P(
    Patches, NemotronMetadataRefusals,
    ::testing::Values(
        NemotronMetadataPatch{"chunkWrapsToNoSamples", R"({"chunk_mel_frames": 576460752303423488})",
                              "ASR processing failed: metadata.json does not fit the encoder: chunk_mel_frames "
                              "576460752303423488 is more than the 56 frames the mel input holds after pre_encode_cache 9"},
        NemotronMetadataPatch{"chunkOfGigabytes", R"({"chunk_mel_frames": 20000000})",
                              "ASR processing failed: metadata.json does not fit the encoder: chunk_mel_frames 20000000 "
                              "is more than the 56 frames the mel input holds after pre_encode_cache 9"},
        NemotronMetadataPatch{"chunkOneFrameTooLong", R"({"chunk_mel_frames": 57})",
                              "ASR processing failed: metadata.json does not fit the encoder: chunk_mel_frames 57 "
                              "is more than the 56 frames the mel input holds after pre_encode_cache 9"},
        NemotronMetadataPatch{"bandsTooManyToCount", R"({"mel_features": 4611686018427387904})",
                              "ASR processing failed: metadata.json does not fit the encoder: an array of shape "
                              "[1, 4611686018427387904, 65] is too large to count"},
        NemotronMetadataPatch{"cacheNotPositive", R"({"cache_time_shape": [1, 0, 3, 2]})",
                              "ASR processing failed: metadata.json does not fit the encoder: mel_features 128, "
                              "chunk_mel_frames 56, pre_encode_cache 9, total_mel_frames 65, encoder_dim 3, decoder 2 x 8, "
                              "caches [1, 2, 4, 3] and [1, 0, 3, 2]"},
        NemotronMetadataPatch{"decoderStateTheDecoderDoesNotTake", R"({"decoder_hidden": 9})",
                              "ASR processing failed: metadata.json does not fit the decoder: \"h_in\" takes [2, 1, 8], "
                              "the metadata gives [2, 1, 9]"},
        NemotronMetadataPatch{"encoderFrameTheJointDoesNotTake", R"({"encoder_dim": 4})",
                              "ASR processing failed: metadata.json does not fit the joint: \"encoder\" takes [1, 3, 1], "
                              "the metadata gives [1, 4, 1]"},
        NemotronMetadataPatch{"blankBeyond32Bits", R"({"blank_idx": 4294967296})",
                              "ASR processing failed: metadata.json value does not fit in 32 bits: blank_idx = 4294967296"},
        NemotronMetadataPatch{"blankPastTheVocabulary", R"({"blank_idx": 99999999})",
                              "ASR processing failed: metadata.json blank_idx must be from 0 to vocab_size 1024 (got 99999999)"},
        NemotronMetadataPatch{"blankNegative", R"({"blank_idx": -1})",
                              "ASR processing failed: metadata.json blank_idx must be from 0 to vocab_size 1024 (got -1)"},
        NemotronMetadataPatch{"blankPastTheJointsLogits", R"({"vocab_size": 1025, "blank_idx": 1025})",
                              "ASR processing failed: metadata.json does not fit the joint: blank_idx 1025 is not one of the "
                              "1025 tokens of \"logits\""},
        NemotronMetadataPatch{"noVocabulary", R"({"vocab_size": -3})",
                              "ASR processing failed: metadata.json vocab_size must be positive (got -3)"},
        NemotronMetadataPatch{"sampleRateZero", R"({"sample_rate": 0})",
                              "ASR processing failed: metadata.json sample_rate must be 16000, the rate the recogniser hears (got 0)"},
        NemotronMetadataPatch{"sampleRateOfATerahertz", R"({"sample_rate": 1000000000000})",
                              "ASR processing failed: metadata.json sample_rate must be 16000, the rate the recogniser hears "
                              "(got 1000000000000)"},
        NemotronMetadataPatch{"inputLengthBeyond32Bits", R"({"total_mel_frames": 4294967296})",
                              "ASR processing failed: metadata.json does not fit the encoder: total_mel_frames 4294967296 "
                              "does not fit the 32-bit \"mel_length\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamingNemotronAsrManager, theFusedModelDecodesWhenPresentAndAnEarlierOneIsDropped) {
    StreamingNemotronAsrManager manager;
    // The fused decoder_joint model is used for decoding while it is present, so a decoder lacking
    // decoder_out does no harm here.
    manager.loadModels(nemotronSet({.writeFused = true, .omitOutput = "decoder_out"}));
    manager.process(pcmBuffer(eouClip({60}, 8960)));
    EXPECT_EQ(manager.getPartialTranscript(), "hello");

    // Loading a set without the fused model replaces the earlier one. The missing output then
    // surfaces only when audio is processed, not at load.
    manager.loadModels(nemotronSet({.omitOutput = "decoder_out"}));
    manager.appendAudio(pcmBuffer(eouClip({60}, 8960)));
    EXPECT_THAT([&] { manager.processBufferedAudio(); }, ThrowsMessage<ASRError>("ASR processing failed: Decoder failed"));
}

TEST(StreamingNemotronAsrManager, missingOutputsAreNamed) {
    StreamingNemotronAsrManager manager;
    // Only the encoder is probed at load, so a missing encoded output fails loadModels. Missing
    // joint or fused outputs fail at the first processBufferedAudio instead.
    EXPECT_THAT([&] { manager.loadModels(nemotronSet({.omitOutput = "encoded"})); },
                ThrowsMessage<ASRError>("ASR processing failed: Encoder probe produced no `encoded` output"));
    auto jointless = loadedNemotronManager({.omitOutput = "logits"});
    jointless->appendAudio(pcmBuffer(eouClip({60}, 8960)));
    EXPECT_THAT([&] { jointless->processBufferedAudio(); }, ThrowsMessage<ASRError>("ASR processing failed: Joint failed"));
    auto fusedless = loadedNemotronManager({.writeFused = true, .omitOutput = "h_out"});
    fusedless->appendAudio(pcmBuffer(eouClip({60}, 8960)));
    EXPECT_THAT([&] { fusedless->processBufferedAudio(); },
                ThrowsMessage<ASRError>("ASR processing failed: Fused decoder_joint failed"));
}

class NemotronBrokenOutput : public ::testing::TestWithParam<testsupport::BrokenOutputCase> {};

TEST_P(NemotronBrokenOutput, failsInsteadOfReadingIt) {
    testsupport::TemporaryDirectory folder;
    {
        // The alteration holds only inside this block, while the set is written. The set goes to
        // its own folder so that cached sets stay unaltered.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        testsupport::writeNemotronSet(folder.path(), {});
    }
    EXPECT_THAT(
        [&] {
            // Construction, load and processing all sit inside the lambda, so an error from any of
            // them is matched the same way.
            StreamingNemotronAsrManager manager{ml::ModelConfiguration{}};
            manager.loadModels(folder.path());
            manager.appendAudio(pcmBuffer(eouClip({60}, 8960)));
            manager.processBufferedAudio();
        },
        ThrowsMessage<ASRError>(::testing::StrEq(GetParam().message)));
}

// A wrong dtype or an empty output is reported with the step that read it: the encoder at its load
// probe, and the decoder and joint at the first chunk.
INSTANTIATE_TEST_SUITE_P(
    Table, NemotronBrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{
            "integerEncoded",
            {.name = "encoded", .dtype = "int32"},
            "ASR processing failed: Encoder probe produced no `encoded` output: model output \"encoded\" is Int32, "
            "expected Float32 or Float16"},
        testsupport::BrokenOutputCase{
            "integerDecoderOut",
            {.name = "decoder_out", .dtype = "int32"},
            "ASR processing failed: Decoder failed: model output \"decoder_out\" is Int32, expected "
            "Float32 or Float16"},
        testsupport::BrokenOutputCase{
            "emptyLogits",
            {.name = "logits", .length = 0},
            "ASR processing failed: Joint failed: model output \"logits\" holds 0 values, expected at "
            "least 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamingNemotronAsrManager, needsLoadedModels) {
    StreamingNemotronAsrManager manager;
    // Without loaded models the name shows a 224-frame, 2240 ms chunk. Appending is accepted, but
    // processing and finish throw, and the partial transcript stays empty.
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");
    manager.appendAudio(pcmBuffer(std::vector<float>(100, 0.0f)));
    EXPECT_THAT([&] { manager.processBufferedAudio(); },
                ThrowsMessage<ASRError>("AsrManager not initialized. Call initialize() first."));
    EXPECT_THROW(manager.finish(), ASRError);
    EXPECT_EQ(manager.getPartialTranscript(), "");
}

TEST(StreamingNemotronAsrManager, aFolderMissingAFileTheLoadReadsIsFetchedAgain) {
    testsupport::TemporaryDirectory root;
    // The folder has the nemotron-streaming/560ms layout that the download for the 560 ms chunk
    // size names, but it holds only the encoder.
    const fs::path folder = root.path() / "nemotron-streaming" / "560ms";
    fs::create_directories(folder / "encoder");
    fs::copy(nemotronSet({}) / "encoder", folder / "encoder", fs::copy_options::recursive);
    // In offline mode the download for the incomplete folder becomes a DownloadError. A failed
    // EXPECT_THAT does not return, so offline mode is still switched off afterwards for later
    // tests.
    ModelHub::setOfflineMode(true);
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    EXPECT_THAT([&] { manager.loadModels(root.path(), std::nullopt); },
                ThrowsMessage<DownloadError>("Sonalith offline mode: download(nemotron-streaming/560ms) blocked"));
    ModelHub::setOfflineMode(false);
}

// Random joint failures: a failed chunk changes nothing, and retrying gives the clean result.
TEST(StreamingNemotronAsrManager, retriedChunksGiveTheUnfailedResult) {
    // Seventeen band slots over 2.5 s of audio; the clean run's result, ten timings as the end of
    // the test checks, is the reference for every flaky run.
    const std::vector<float> clip = eouClip({60, 66, 66, 72, 0, 78, 60, 84, 84, 0, 0, 60, 90, 90, 100, 0, 106}, 40000);
    auto clean = loadedNemotronManager();
    streamToNemotron(*clean, clip);
    const auto expected = clean->finishWithTokenTimings();

    // A run may meet no failure by chance; runs repeat until one has.
    int failures = 0;
    // Uses up to ten fresh managers and stops after the first run that met a failure.
    for (int run = 0; run < 10 && failures == 0; ++run) {
        auto flaky = loadedNemotronManager({.jointFailureProbability = 0.1f});
        // Retries an operation up to 500 times and counts each ModelError. After each failure, the
        // timings so far must be a prefix of the clean ones, so a failed chunk has emitted nothing
        // wrong. If every attempt fails, it records a test failure and returns a
        // default-constructed value.
        auto retry = [&](auto&& operation) {
            for (int attempt = 0; attempt < 500; ++attempt) {
                try {
                    return operation();
                } catch (const ml::ModelError&) {
                    ++failures;
                    const auto so = flaky->getTokenTimings();
                    EXPECT_TRUE(so.size() <= expected.timings.size() &&
                                std::equal(so.begin(), so.end(), expected.timings.begin()));
                }
            }
            ADD_FAILURE() << "no attempt succeeded";
            return decltype(operation())();
        };
        for (size_t begin = 0; begin < clip.size(); begin += 1600) {
            const size_t end = std::min(clip.size(), begin + 1600);
            flaky->appendAudio(pcmBuffer(std::span<const float>(clip.data() + begin, end - begin)));
            // processBufferedAudio returns nothing, so the lambda returns 0 to give retry a value
            // to hand back.
            retry([&] { flaky->processBufferedAudio(); return 0; });
        }
        const auto result = retry([&] { return flaky->finishWithTokenTimings(); });
        EXPECT_EQ(result.text, expected.text);
        EXPECT_EQ(result.timings, expected.timings);
    }
    EXPECT_EQ(expected.timings.size(), 10u);
    EXPECT_GT(failures, 0) << "the joint never failed; the test proved nothing";
}

}  // namespace
}  // namespace sonalith
