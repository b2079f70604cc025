// Loading one variant folder into one recogniser: bundles and packages, the fused-model
// precedence, the batched joint's window, the switch report, and what a failed load leaves.
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/MultilingualTestSupport.hpp"
#include "Support/LogRecorder.hpp"
#include <nlohmann/json.hpp>
#include "Support/ScopedEnvironment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace sonalith::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Manager = StreamingNemotronMultilingualAsrManager;
using testsupport::MultilingualSetOptions;
using testsupport::ScopedEnvironment;

// Each test gets its own temporary directory. The five members unset their variables for the
// test's duration and restore them afterwards, so settings from the outer environment cannot
// change the logged decisions.
class MultilingualLoadingTest : public ::testing::Test {
protected:
    // Each folder name must be unique within a test, because all sets share one temporary
    // directory.
    fs::path writeSet(const std::string& name, const MultilingualSetOptions& options = {}) {
        const fs::path folder = directory.path() / name;
        testsupport::writeMultilingualSet(folder, options);
        return folder;
    }
    // Records only the lines logged during this loadModels call, since the recorder ends when the
    // function returns.
    std::vector<std::string> load(Manager& recognizer, const fs::path& folder) {
        LogRecorder recorder(kMultilingualLogCategory);
        quietly([&] { recognizer.loadModels(folder); });
        return recorder.lines();
    }
    // The lines of a load that name what was loaded or decided.
    static std::vector<std::string> decisions(const std::vector<std::string>& lines) {
        std::vector<std::string> kept;
        for (const auto& line : lines) {
            // "_CU" picks out the compute-unit lines, and "Smart-spec" the speculative status
            // lines.
            if (line.find("Loaded decoder") != std::string::npos || line.find("Loaded joint") != std::string::npos ||
                line.find("Smart-spec") != std::string::npos || line.find("_CU") != std::string::npos) {
                kept.push_back(line);
            }
        }
        return kept;
    }
    std::string transcriptOf(Manager& recognizer) {
        // One chunk with tones at frames 2 and 5 should finish as "hello world" on any working
        // load.
        recognizer.process(multilingualClip(tonesAt({{2, 60}, {5, 66}}), 1));
        return recognizer.finish();
    }

    testsupport::TemporaryDirectory directory;
    ScopedEnvironment smartSpec{"SONALITH_ENABLE_SMART_SPECULATIVE", nullptr};
    ScopedEnvironment decoderJointUnits{"SONALITH_DECODERJOINT_CU", nullptr};
    ScopedEnvironment jointUnits{"SONALITH_JOINT_CU", nullptr};
    ScopedEnvironment encoderUnits{"SONALITH_ENCODER_CU", nullptr};
    ScopedEnvironment batchedUnits{"SONALITH_JOINT_BATCHED_CU", nullptr};
};

TEST_F(MultilingualLoadingTest, loadLogsItsStepsAndTheRecogniserStreams) {
    const fs::path folder = writeSet("v");
    Manager recognizer;
    // Without a batched joint, the load reports the fallback and still warms up. The config line
    // shows the values read from metadata: 1120 ms chunks, a vocabulary of 13087, 128 prompts and
    // default prompt 0.
    EXPECT_EQ(load(recognizer, folder),
              (std::vector<std::string>{"INFO Loading Nemotron multilingual CoreML models from " + folder.string() + "...",
                                        "INFO Loaded multilingual config: 1120ms chunks, vocab=13087, 128 prompts, default=0",
                                        "INFO Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop",
                                        "INFO Model warm-up complete",
                                        "INFO Nemotron multilingual models loaded successfully (1120ms chunks)."}));
    EXPECT_EQ(recognizer.promptId(), 0);
    EXPECT_EQ(recognizer.config().cacheChannelShape, (std::vector<int64_t>{1, 2, 4, 8}));
    EXPECT_EQ(transcriptOf(recognizer), "hello world");
}

// A reload that fails on missing metadata must leave the earlier folder's models in working order.
TEST_F(MultilingualLoadingTest, missingMetadataLeavesTheRecogniserAsItWas) {
    Manager recognizer;
    load(recognizer, writeSet("good"));
    const fs::path bare = writeSet("bare", {.writeMetadata = false});
    EXPECT_THAT([&] { recognizer.loadModels(bare); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: metadata.json not found at " + (bare / "metadata.json").string() +
                                              ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.")));
    // Still decoding after the failed reload shows that nothing of the earlier load was torn down.
    EXPECT_EQ(transcriptOf(recognizer), "hello world");
}

// When several fused models are present, argmax outranks noencproj, which outranks the plain
// decoder_joint. Only the winner's "Loaded" line may appear.
TEST_F(MultilingualLoadingTest, firstFusedModelWinsAndOthersAreNeverLoaded) {
    struct Case {
        MultilingualSetOptions options;
        std::vector<std::string> loaded;
    };
    const std::vector<Case> cases{
        {{.writeDecoder = false, .writeJoint = false, .writeDecoderJoint = true, .writeDecoderJointArgmax = true,
          .writeDecoderJointNoEncProj = true},
         {"INFO Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path"}},
        {{.writeDecoder = false, .writeJoint = false, .writeDecoderJoint = true, .writeDecoderJointNoEncProj = true},
         {"INFO Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path"}},
        {{.writeDecoder = false, .writeJoint = false, .writeDecoderJoint = true}, {"INFO Loaded decoder_joint \u2014 using merged inner-loop path"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        Manager recognizer;
        auto lines = decisions(load(recognizer, writeSet("v" + std::to_string(index++), c.options)));
        // The last kept line is the speculative status report, which is not a model choice.
        lines.pop_back();  // the switch report
        EXPECT_EQ(lines, c.loaded);
        EXPECT_EQ(transcriptOf(recognizer), "hello world");
    }
}

TEST_F(MultilingualLoadingTest, batchedJointWindowAndTheSwitchReport) {
    struct Case {
        const char* name;
        int64_t k;
        const char* switchValue;
        std::vector<std::string> lines;
        int64_t expectedK;
    };
    // With no batched joint (k = 0), the fallback is logged at WARN when the switch is set and at
    // INFO when it is unset, and K stays 8.
    const std::string missing = "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    const std::vector<Case> cases{
        {"k4", 4, nullptr,
         {"INFO Loaded joint_noencproj_batched \u2014 smart speculative-blank path available",
          "INFO Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)",
          "INFO Smart-spec: enabled (default-on; assets present; K=4)"},
         4},
        {"k8on", 8, "1",
         {"INFO Loaded joint_noencproj_batched \u2014 smart speculative-blank path available",
          "INFO Smart-spec K = 8 (from joint_noencproj_batched encoder_proj input shape)",
          "INFO Smart-spec: enabled (default-on; assets present; K=8)"},
         8},
        {"disabled", 4, "No",
         {"INFO Loaded joint_noencproj_batched \u2014 smart speculative-blank path available",
          "INFO Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)",
          "INFO Smart-spec: explicitly disabled via SONALITH_ENABLE_SMART_SPECULATIVE=No"},
         4},
        {"missingSet", 0, "1", {"WARN " + missing}, 8},
        {"missingUnset", 0, nullptr, {"INFO " + missing}, 8},
    };
    for (const Case& c : cases) {
        ScopedEnvironment variable("SONALITH_ENABLE_SMART_SPECULATIVE", c.switchValue);
        Manager recognizer;
        EXPECT_EQ(decisions(load(recognizer, writeSet(c.name, {.batchedJointK = c.k}))), c.lines) << c.name;
        EXPECT_EQ(recognizer.jointNoEncProjBatchedK(), c.expectedK) << c.name;
    }
}

TEST_F(MultilingualLoadingTest, computeUnitVariablesReachOnlyTheirOwnModels) {
    // Only the argmax set logs a compute-unit line. The merged set, with decoder_joint and no bare
    // joint, logs none, so SONALITH_DECODERJOINT_CU does not apply to decoder_joint.
    ScopedEnvironment decoderJoint("SONALITH_DECODERJOINT_CU", "CPU");
    ScopedEnvironment joint("SONALITH_JOINT_CU", "ALL");
    Manager argmax;
    EXPECT_THAT(load(argmax, writeSet("argmax", {.writeJoint = false, .writeDecoderJointArgmax = true})),
                Contains("INFO SONALITH_DECODERJOINT_CU=CPU \u2192 MLComputeUnits.0"));
    Manager merged;
    const auto lines = load(merged, writeSet("merged", {.writeJoint = false, .writeDecoderJoint = true}));
    for (const auto& line : lines) EXPECT_EQ(line.find("_CU"), std::string::npos) << line;
}

// The first load compiles the package and leaves model.mil beside it. The second load finds the
// compiled folder and logs no compile step.
TEST_F(MultilingualLoadingTest, packageIsCompiledOnceAndKeptBesideIt) {
    const fs::path folder = writeSet("pkg", {.writeDecoderJointArgmax = true, .packages = {"decoder_joint_argmax"}});
    const std::string compiling = "INFO Compiling decoder_joint_argmax.mlpackage to .mlmodelc (first run only)...";
    Manager recognizer;
    EXPECT_THAT(load(recognizer, folder), Contains(compiling));
    EXPECT_TRUE(fs::exists(folder / "decoder_joint_argmax.mlmodelc" / "model.mil"));
    Manager again;
    EXPECT_THAT(load(again, folder), Not(Contains(compiling)));
}

TEST_F(MultilingualLoadingTest, readOnlyFolderCompilesIntoATemporaryPlace) {
    // Root ignores the removed write bits, so the test could not see a failed write.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    const fs::path folder = writeSet("ro", {.writeDecoderJointArgmax = true, .packages = {"decoder_joint_argmax"}});
    fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    Manager recognizer;
    const auto lines = load(recognizer, folder);
    // Owner write is restored before any assertion so the temporary directory can still be
    // removed.
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_THAT(lines, Contains(::testing::StartsWith("WARN Could not cache compiled model next to .mlpackage (")));
    EXPECT_FALSE(fs::exists(folder / "decoder_joint_argmax.mlmodelc"));
}

TEST_F(MultilingualLoadingTest, missingEncoderNamesBothFiles) {
    const fs::path folder = writeSet("noencoder");
    // Only the compiled encoder is removed and no package was written, so the message must name
    // both files.
    fs::remove_all(folder / "encoder.mlmodelc");
    Manager recognizer;
    EXPECT_THAT([&] { quietly([&] { recognizer.loadModels(folder); }); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Could not find encoder.mlmodelc or encoder.mlpackage in " +
                                              folder.string())));
}

TEST_F(MultilingualLoadingTest, badMetadataOrAHalfWayFailureLeavesTheRecogniserNotReady) {
    struct Case {
        const char* name;
        std::string metadataPatch;  // keys replaced in the set's metadata
        MultilingualSetOptions options;
        std::string message;        // empty: any error
    };
    // metadata.update replaces only the top-level keys in each patch. 4294967296 is 2^32, one past
    // the 32-bit unsigned range, and -2147483649 is one below the smallest 32-bit signed value.
    const std::vector<Case> cases{
        {"carryTooLong", R"({"total_mel_frames": 5})", {},
         "ASR processing failed: metadata.json does not fit the encoder: mel_features 128, chunk_mel_frames 112, pre_encode_cache 9, "
         "total_mel_frames 5, encoder_dim 1024, decoder 2 x 640, caches [1, 2, 4, 8] and [1, 2, 8, 2]"},
        {"bands", R"({"mel_features": 64})", {},
         "ASR processing failed: metadata.json does not fit the encoder: \"mel\" takes [1, 128, 121], the metadata gives [1, 64, 121]"},
        {"cache", R"({"cache_time_shape": [1, 2, 8, 3]})", {},
         "ASR processing failed: metadata.json does not fit the encoder: \"cache_time\" takes [1, 2, 8, 2], the metadata gives [1, 2, 8, 3]"},
        {"decoderState", R"({"decoder_hidden": 641})", {},
         "ASR processing failed: metadata.json does not fit the decoder: \"h_in\" takes [2, 1, 640], the metadata gives [2, 1, 641]"},
        {"blank", R"({"blank_idx": 4294967296})", {},
         "ASR processing failed: metadata.json value does not fit in 32 bits: blank_idx = 4294967296"},
        {"prompt", R"({"prompt_dictionary": {"en": -2147483649}})", {},
         "ASR processing failed: metadata.json value does not fit in 32 bits: prompt_dictionary[\"en\"] = -2147483649"},
        {"damagedDecoder", "", {.damaged = {"decoder"}}, ""},
        {"noTokenizer", "", {.writeTokenizer = false}, ""},
    };
    for (const Case& c : cases) {
        Manager recognizer;
        // A good set is loaded first, so the later checks show that the failed load unloads it
        // rather than keeping it.
        load(recognizer, writeSet(std::string(c.name) + "-good"));
        const fs::path folder = writeSet(c.name, c.options);
        if (!c.metadataPatch.empty()) {
            auto metadata = nlohmann::json::parse(testsupport::readFile(folder / "metadata.json"));
            metadata.update(nlohmann::json::parse(c.metadataPatch));
            testsupport::writeFile(folder / "metadata.json", metadata.dump());
        }
        // An empty message accepts any exception type.
        if (c.message.empty()) {
            EXPECT_ANY_THROW(quietly([&] { recognizer.loadModels(folder); })) << c.name;
        } else {
            EXPECT_THAT([&] { quietly([&] { recognizer.loadModels(folder); }); }, ThrowsMessage<ASRError>(StrEq(c.message)))
                << c.name;
        }
        const auto clip = multilingualClip({}, 1);
        // Unlike the missing-metadata case, these failures leave nothing loaded, so both process
        // and finish must refuse.
        EXPECT_THAT([&] { recognizer.process(clip); }, ThrowsMessage<ASRError>(StrEq("AsrManager not initialized. Call initialize() first.")))
            << c.name;
        EXPECT_THROW(recognizer.finish(), ASRError) << c.name;
    }
}

// The loaders refuse these chunks, so nothing here streams: a chunk of no samples (2^59 frames
// of 160 wrap to 0) would spin should the check go away.
TEST_F(MultilingualLoadingTest, chunksLongerThanTheEncoderInputFailBothLoaders) {
    // 576460752303423488 is 2^59, and 2^59 × 160 = 5 × 2^64, which wraps to 0 in 64 bits. 113 is
    // one frame past the 112 available.
    for (const char* frames : {"576460752303423488", "20000000", "113"}) {
        const fs::path folder = writeSet(std::string("chunk") + frames);
        auto metadata = nlohmann::json::parse(testsupport::readFile(folder / "metadata.json"));
        metadata["chunk_mel_frames"] = nlohmann::json::parse(frames);
        testsupport::writeFile(folder / "metadata.json", metadata.dump());
        const std::string message = std::string("ASR processing failed: metadata.json does not fit the encoder: chunk_mel_frames ") +
                                    frames + " is more than the 112 frames the mel input holds after pre_encode_cache 9";
        Manager recognizer;
        // ASSERT ends the loop at the first case that fails, before any later folder is written.
        ASSERT_THAT([&] { quietly([&] { recognizer.loadModels(folder); }); }, ThrowsMessage<ASRError>(StrEq(message)));
        // The static preloader must reject the same folder with the same message.
        ASSERT_THAT([&] { quietly([&] { (void)Manager::preloadShared(folder); }); }, ThrowsMessage<ASRError>(StrEq(message)));
    }
}

// Settings out of range would stream without a word: a blank the joint never chooses makes
// every step emit the true blank ("partial <blank><blank>..."), a prompt the encoder does not know
// conditions it on nothing, and a rate other than the one heard describes another model.
struct MultilingualSettingCase {
    const char* name;
    std::string metadataPatch;  // keys replaced in the set's metadata
    std::string message;
};

// Names a failing case by its name alone in test output.
void PrintTo(const MultilingualSettingCase& c, std::ostream* out) { *out << c.name; }

class MultilingualSettingRangeTest : public MultilingualLoadingTest,
                                     public ::testing::WithParamInterface<MultilingualSettingCase> {};

// Both loaders must reject with the common prefix followed by the case's message.
TEST_P(MultilingualSettingRangeTest, failsBothLoadersNamingTheKey) {
    const fs::path folder = writeSet("v");
    auto metadata = nlohmann::json::parse(testsupport::readFile(folder / "metadata.json"));
    metadata.update(nlohmann::json::parse(GetParam().metadataPatch));
    testsupport::writeFile(folder / "metadata.json", metadata.dump());
    const std::string message = "ASR processing failed: metadata.json " + GetParam().message;
    Manager recognizer;
    EXPECT_THAT([&] { quietly([&] { recognizer.loadModels(folder); }); }, ThrowsMessage<ASRError>(StrEq(message)));
    EXPECT_THAT([&] { quietly([&] { (void)Manager::preloadShared(folder); }); }, ThrowsMessage<ASRError>(StrEq(message)));
}

// The metadata check accepts blank_idx up to vocab_size inclusive, so 13088 fails against a
// vocabulary of 13087. When vocab_size is raised to 13088, the joint's 13088 logits (indices 0 to
// 13087) reject it instead. The newline in the prompt key is printed escaped as \x0A.
INSTANTIATE_TEST_SUITE_P(
    Settings, MultilingualSettingRangeTest,
    ::testing::Values(
        MultilingualSettingCase{"blankFarPastTheVocabulary", R"({"blank_idx": 99999999})",
                                "blank_idx must be from 0 to vocab_size 13087 (got 99999999)"},
        MultilingualSettingCase{"blankOnePastTheVocabulary", R"({"blank_idx": 13088})",
                                "blank_idx must be from 0 to vocab_size 13087 (got 13088)"},
        MultilingualSettingCase{"blankNegative", R"({"blank_idx": -1})", "blank_idx must be from 0 to vocab_size 13087 (got -1)"},
        MultilingualSettingCase{"blankPastTheJointsLogits", R"({"vocab_size": 99999999, "blank_idx": 99999999})",
                                "does not fit the joint: blank_idx 99999999 is not one of the 13088 tokens of \"logits\""},
        MultilingualSettingCase{"blankOnePastTheJointsLogits", R"({"vocab_size": 13088, "blank_idx": 13088})",
                                "does not fit the joint: blank_idx 13088 is not one of the 13088 tokens of \"logits\""},
        MultilingualSettingCase{"noVocabulary", R"({"vocab_size": 0})", "vocab_size must be positive (got 0)"},
        MultilingualSettingCase{"sampleRateZero", R"({"sample_rate": 0})",
                                "sample_rate must be 16000, the rate the recogniser hears (got 0)"},
        MultilingualSettingCase{"sampleRateOfATerahertz", R"({"sample_rate": 1000000000000})",
                                "sample_rate must be 16000, the rate the recogniser hears (got 1000000000000)"},
        MultilingualSettingCase{"sampleRateOfAnotherModel", R"({"sample_rate": 8000})",
                                "sample_rate must be 16000, the rate the recogniser hears (got 8000)"},
        MultilingualSettingCase{"noPrompts", R"({"num_prompts": 0})", "num_prompts must be positive (got 0)"},
        MultilingualSettingCase{"defaultPromptPastTheTable", R"({"default_prompt_id": 128})",
                                "default_prompt_id must be from 0 to 127, as num_prompts is 128 (got 128)"},
        MultilingualSettingCase{"promptsFewerThanTheDictionaryUses", R"({"num_prompts": 6})",
                                "prompt_dictionary[\"pt\"] must be from 0 to 5, as num_prompts is 6 (got 6)"},
        MultilingualSettingCase{"promptNegative", R"({"prompt_dictionary": {"auto": 0, "e\nn": -1}})",
                                "prompt_dictionary[\"e\\x0An\"] must be from 0 to 127, as num_prompts is 128 (got -1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The per-recogniser loader takes a batched joint beside a fused decode model without the bare
// joint; its logits then bound the blank alone.
TEST_F(MultilingualLoadingTest, theBatchedJointsLogitsBoundTheBlank) {
    // The bare joint is missing, and the argmax model takes the decode path. The batched joint's
    // logits are then the only bound checked against the blank.
    const fs::path folder =
        writeSet("v", {.writeJoint = false, .writeDecoderJointArgmax = true, .batchedJointK = 4});
    auto metadata = nlohmann::json::parse(testsupport::readFile(folder / "metadata.json"));
    metadata.update({{"vocab_size", 13088}, {"blank_idx", 13088}});
    testsupport::writeFile(folder / "metadata.json", metadata.dump());
    Manager recognizer;
    EXPECT_THAT([&] { quietly([&] { recognizer.loadModels(folder); }); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: metadata.json does not fit the joint_noencproj_batched: "
                                              "blank_idx 13088 is not one of the 13088 tokens of \"logits\"")));
}

TEST_F(MultilingualLoadingTest, reloadDropsTheEarlierFoldersModels) {
    Manager recognizer;
    // K = 0 writes no batched joint, so this set loads the argmax fused model alone.
    load(recognizer, writeSet("argmax", {.writeDecoder = false, .writeJoint = false, .writeDecoderJointArgmax = true, .batchedJointK = 0}));
    // Had the first folder's fused model stayed, this folder's merged model would not be loaded.
    EXPECT_THAT(load(recognizer, writeSet("merged", {.writeDecoder = false, .writeJoint = false, .writeDecoderJoint = true})),
                Contains("INFO Loaded decoder_joint \u2014 using merged inner-loop path"));
    EXPECT_EQ(transcriptOf(recognizer), "hello world");
    // A folder without any decode model loads, but nothing of the earlier one decodes for it.
    load(recognizer, writeSet("none", {.writeDecoder = false, .writeJoint = false}));
    EXPECT_THAT([&] { recognizer.process(multilingualClip({}, 1)); }, ThrowsMessage<ASRError>(StrEq("AsrManager not initialized. Call initialize() first.")));
}

TEST_F(MultilingualLoadingTest, loadingSetsThePromptBackToTheMetadataDefault) {
    Manager recognizer;
    quietly([&] { recognizer.setLanguage("de"); });
    // Before any load, the built-in table is in use.
    EXPECT_EQ(recognizer.promptId(), 101);  // the built-in table knows only "auto"
    load(recognizer, writeSet("v"));
    // Loading resets the prompt to the metadata default, and later languages resolve through the
    // loaded prompt_dictionary, giving 2 for "de".
    EXPECT_EQ(recognizer.promptId(), 0);
    quietly([&] { recognizer.setLanguage("de"); });
    EXPECT_EQ(recognizer.promptId(), 2);
}

}  // namespace
}  // namespace sonalith::testing
