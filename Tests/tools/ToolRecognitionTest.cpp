// The recognition tools on their tiny sets, each tried as the help says: the set writer, then
// the runner on the clip the writer made.
#include "ToolRunner.hpp"

#include "Platform/AudioIO/WavFileWriter.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedFileSizeLimit.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <sstream>

namespace sonalith::tooltest {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What `TOOL --write-set DIR` printed: the paths written, then the command that tries them.
struct WriteSetOutput {
    std::vector<std::string> written;
    std::vector<std::string> tryCommand;  // split on spaces
};

WriteSetOutput readWriteSetOutput(const std::string& output) {
    WriteSetOutput parsed;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(parsed.tryCommand.empty()) << "a line after the try line: " << line;
        if (line.starts_with("wrote ")) {
            parsed.written.push_back(line.substr(6));
        } else if (line.starts_with("try: ")) {
            std::istringstream words(line.substr(5));
            for (std::string word; words >> word;) parsed.tryCommand.push_back(word);
        } else {
            ADD_FAILURE() << "neither a wrote nor a try line: " << line;
        }
    }
    return parsed;
}

class ToolRecognitionTest : public ::testing::Test {
protected:
    ToolRun run(const std::string& tool, const std::vector<std::string>& arguments) {
        return runTool(tool, arguments, home.path());
    }

    // Runs `tool --write-set m` with `options`, checks that every path it says it wrote is
    // there, demo.wav among them, and runs the command it says tries the set.
    ToolRun writeSetThenTry(const std::string& tool, const std::vector<std::string>& options) {
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), {"--write-set", "m"});
        const ToolRun written = run(tool, arguments);
        EXPECT_EQ(written.exitStatus, 0) << written.errors;
        const WriteSetOutput parsed = readWriteSetOutput(written.output);
        for (const std::string& path : parsed.written) EXPECT_TRUE(fs::exists(home.path() / path)) << path;
        EXPECT_THAT(parsed.written, Contains("m/demo.wav"));
        if (parsed.tryCommand.empty() || parsed.tryCommand.front() != tool) {
            ADD_FAILURE() << "no try line running " << tool << " in:\n" << written.output;
            return {};
        }
        return run(tool, std::vector<std::string>(parsed.tryCommand.begin() + 1, parsed.tryCommand.end()));
    }

    testsupport::TemporaryDirectory home;
};

struct StreamCase {
    const char* name;
    std::string engine;
    std::string lastLines;  // the end of the output
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class StreamrunFamilyTest : public ToolRecognitionTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamrunFamilyTest, writesTheEnginesSetThenStreamsItsDemo) {
    REQUIRE_TOOLS("streamrun");
    const StreamCase& c = GetParam();
    const ToolRun streamed = writeSetThenTry("streamrun", {"--engine", c.engine});
    ASSERT_EQ(streamed.exitStatus, 0) << streamed.errors;
    EXPECT_THAT(streamed.output, EndsWith(c.lastLines));
}

INSTANTIATE_TEST_SUITE_P(
    Engines, StreamrunFamilyTest,
    ::testing::Values(
        StreamCase{"endOfUtterance160ms", "parakeet-eou-160ms",
                   "partial hello\npartial hello world\neou 1680\npartial hello world how\npartial hello world how are\n"
                   "partial hello world how are you\nfinal hello world how are you\n"},
        StreamCase{"endOfUtterance1280ms", "parakeet-eou-1280ms",
                   "partial hello world\neou 3840\npartial hello world how are you\nfinal hello world how are you\n"},
        StreamCase{"nemotron560ms", "nemotron-560ms", "partial hello world how are you\nfinal hello world how are you\n"},
        StreamCase{"unified320ms", "parakeet-unified-320ms", "partial hello world how are you\nfinal hello world how are you\n"},
        StreamCase{"unifiedOffline", "parakeet-unified-offline-15s", "\nfinal hello world how are you\n"},
        StreamCase{"slidingWindow", "sliding-window",
                   "window volatile 0.875 the quick brown fox\nfinal the quick brown fox\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The sliding window reads the clip on a thread of its own; a clip holding a NaN must still end
// the tool with an error naming the sample, never with the process torn down around that thread.
TEST_F(ToolRecognitionTest, streamrunRefusesASlidingWindowClipHoldingANaN) {
    REQUIRE_TOOLS("streamrun");
    ASSERT_EQ(run("streamrun", {"--engine", "sliding-window", "--write-set", "m"}).exitStatus, 0);
    std::vector<float> samples = AudioConverter().resampleAudioFile(home.path() / "m" / "demo.wav");
    samples.at(1200) = testsupport::kNaNFloat;  // in the first buffer the tool streams
    audioio::writeWavFile(home.path() / "nan.wav", 16000, 1, samples, audioio::WavEncoding::float32);
    const ToolRun streamed = run("streamrun", {"--engine", "sliding-window", "--models", "m", "nan.wav"});
    EXPECT_EQ(streamed.exitStatus, 1);
    EXPECT_EQ(streamed.errors, "streamrun: Cannot read audio file \"nan.wav\": sample 1200 is not a finite number\n");
}

// The sliding-window recogniser's set served by a local registry, as the real one is.
class StreamrunOnlineTest : public ToolRecognitionTest {
protected:
    void SetUp() override {
        REQUIRE_TOOLS("streamrun");
        ASSERT_EQ(run("streamrun", {"--engine", "sliding-window", "--write-set", "served"}).exitStatus, 0);
        const fs::path set = home.path() / "served" / "parakeet-tdt-0.6b-v3";
        const std::string repo = Repo(Repo::parakeetV3).remotePath();
        for (const auto& entry : fs::recursive_directory_iterator(set)) {
            if (entry.is_regular_file()) {
                registry.addFile(repo, fs::relative(entry.path(), set).generic_string(), testsupport::readFile(entry.path()));
            }
        }
    }
    ToolRun stream(const std::vector<std::string>& options) {
        const testsupport::ScopedEnvironment address("REGISTRY_URL", registry.baseUrl());
        const testsupport::ScopedEnvironment certificate("SONALITH_EXTRA_CA_FILE", registry.caFile().string());
        std::vector<std::string> arguments{"--engine", "sliding-window", "--models", "fresh/m"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("served/demo.wav");
        return run("streamrun", arguments);
    }
    testsupport::LocalRegistry registry;
};

// Nothing reaches the registry without --online, and nothing is made where the set was looked for.
TEST_F(StreamrunOnlineTest, fetchesAMissingSetOnlyWithOnline) {
    const ToolRun offline = stream({});
    EXPECT_EQ(offline.exitStatus, 1);
    EXPECT_EQ(offline.errors, "streamrun: no sliding-window set in fresh/m/parakeet-tdt-0.6b-v3: write a tiny one with "
                              "`streamrun --engine sliding-window --write-set fresh/m`, or fetch the real one with --online\n");
    EXPECT_EQ(registry.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(home.path() / "fresh"));

    const ToolRun online = stream({"--online"});
    ASSERT_EQ(online.exitStatus, 0) << online.errors;
    EXPECT_THAT(online.output, EndsWith("\nfinal the quick brown fox\n"));
    EXPECT_TRUE(fs::exists(home.path() / "fresh" / "m" / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json"));
}

TEST_F(StreamrunOnlineTest, aFailedFetchLeavesNoFolderBehind) {
    registry.failEveryRequest(404);
    const ToolRun online = stream({"--online"});
    EXPECT_EQ(online.exitStatus, 1);
    EXPECT_THAT(online.errors, HasSubstr("\nstreamrun: could not fetch sliding-window set into fresh/m/parakeet-tdt-0.6b-v3: "));
    EXPECT_NE(registry.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(home.path() / "fresh"));
}

// A set in place with one bundle damaged. With --online the tool repairs it as the service's
// prepare does, fetching what is damaged; without it the library refuses to, and says so.
struct DamageCase {
    const char* name;
    std::string file;  // in the set, removed or cut short
    bool isRemoved;
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class StreamrunDamagedSetTest : public StreamrunOnlineTest, public ::testing::WithParamInterface<DamageCase> {
protected:
    void SetUp() override {
        StreamrunOnlineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const fs::path served = home.path() / "served" / "parakeet-tdt-0.6b-v3";
        set = home.path() / "fresh" / "m" / "parakeet-tdt-0.6b-v3";
        fs::create_directories(set.parent_path());
        fs::copy(served, set, fs::copy_options::recursive);
        ASSERT_TRUE(fs::exists(set / GetParam().file));
        if (GetParam().isRemoved) {
            fs::remove(set / GetParam().file);
        } else {
            fs::resize_file(set / GetParam().file, fs::file_size(set / GetParam().file) / 2);
        }
        whole = testsupport::readFile(served / GetParam().file);
    }
    fs::path set;
    std::string whole;
};

TEST_P(StreamrunDamagedSetTest, isRepairedOnlyWithOnline) {
    const ToolRun offline = stream({});
    EXPECT_EQ(offline.exitStatus, 1);
    EXPECT_THAT(offline.errors, HasSubstr("Offline mode: load failed and re-download blocked"));
    EXPECT_EQ(registry.requestCount(), 0u);

    const ToolRun online = stream({"--online"});
    ASSERT_EQ(online.exitStatus, 0) << online.errors;
    EXPECT_THAT(online.output, EndsWith("\nfinal the quick brown fox\n"));
    EXPECT_THAT(online.errors, Not(HasSubstr("Offline mode")));
    EXPECT_THAT(online.errors, Not(HasSubstr("re-download blocked")));
    EXPECT_EQ(testsupport::readFile(set / GetParam().file), whole);
    EXPECT_EQ(registry.fileRequestCount(Repo(Repo::parakeetV3).remotePath(), GetParam().file), 1u);
}

INSTANTIATE_TEST_SUITE_P(Damages, StreamrunDamagedSetTest,
                         ::testing::Values(DamageCase{"bundleWithoutItsMarker", "Decoder.mlmodelc/coremldata.bin", true},
                                           DamageCase{"programCutShort", "Decoder.mlmodelc/model.mil", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// `text` with every run of white space (a help's line breaks and indents) as one space.
std::string oneLine(const std::string& text) {
    std::istringstream words(text);
    std::string joined;
    for (std::string word; words >> word;) joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

// Without --models the EOU engines look one folder further down than the others, where their
// library keeps its sets; the help once named only the Models folder for all of them.
TEST_F(ToolRecognitionTest, streamrunsHelpNamesTheFolderEachEngineLooksInByDefault) {
    REQUIRE_TOOLS("streamrun");
    ASSERT_EQ(run("streamrun", {"--engine", "sliding-window", "--write-set", "a"}).exitStatus, 0);
    const fs::path models = home.path() / ".local/share/Sonalith/Models";
    const std::string help = oneLine(run("streamrun", {"--help"}).output);
    for (const auto& [engine, folder] :
         std::vector<std::pair<std::string, fs::path>>{
             {"parakeet-eou-160ms", models / "parakeet-eou-streaming/parakeet-eou-streaming/160ms"},
             {"nemotron-560ms", models / "nemotron-streaming/560ms"}}) {
        const ToolRun refused = run("streamrun", {"--engine", engine, "a/demo.wav"});
        EXPECT_EQ(refused.exitStatus, 1) << engine;
        EXPECT_THAT(refused.errors, StartsWith("streamrun: no " + engine + " set in " + folder.string() + ": ")) << engine;
    }
    EXPECT_THAT(help, HasSubstr("(default: " + models.string() + ", the Models folder, and for the parakeet-eou engines " +
                                (models / "parakeet-eou-streaming").string() + ", where parakeet-eou-160ms reads " +
                                (models / "parakeet-eou-streaming/parakeet-eou-streaming/160ms").string() + ")"));
}

TEST_F(ToolRecognitionTest, multilingualrunWritesItsVariantThenStreamsTheDemo) {
    REQUIRE_TOOLS("multilingualrun");
    const ToolRun ran = writeSetThenTry("multilingualrun", {});
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    // The streaming tools' one spelling of the partial and the final transcript.
    EXPECT_THAT(ran.output, StartsWith("partial "));
    EXPECT_THAT(ran.output, HasSubstr("\nfinal hello world how\nlanguage en\n0.24-0.32 60 \u2581hello\n"));
}

// A blank the joint never chooses printed "partial <blank><blank>..." with exit 0.
TEST_F(ToolRecognitionTest, multilingualrunRefusesABlankOutsideTheVocabulary) {
    REQUIRE_TOOLS("multilingualrun");
    ASSERT_EQ(run("multilingualrun", {"--write-set", "m"}).exitStatus, 0);
    auto metadata = nlohmann::json::parse(testsupport::readFile(home.path() / "m/metadata.json"));
    metadata["blank_idx"] = 99999999;
    testsupport::writeFile(home.path() / "m/metadata.json", metadata.dump());
    const ToolRun ran = run("multilingualrun", {"--models", "m", "m/demo.wav"});
    EXPECT_EQ(ran.exitStatus, 1);
    EXPECT_EQ(ran.output, "");
    EXPECT_THAT(ran.errors, EndsWith("multilingualrun: ASR processing failed: metadata.json blank_idx must be from 0 to "
                                     "vocab_size 13087 (got 99999999)\n"));
}

// A fused decoder and joint stands in for the two: a variant without them is whole.
TEST_F(ToolRecognitionTest, multilingualrunStreamsAFusedVariantWithoutTheSeparateJoint) {
    REQUIRE_TOOLS("multilingualrun");
    ASSERT_EQ(run("multilingualrun", {"--write-set", "m", "--fused", "b1"}).exitStatus, 0);
    for (const char* name : {"decoder.mlmodelc", "joint.mlmodelc"}) ASSERT_GT(fs::remove_all(home.path() / "m" / name), 0u);
    const ToolRun ran = run("multilingualrun", {"--models", "m", "m/demo.wav"});
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_THAT(ran.output, HasSubstr("\nfinal hello world how\n"));
}

// --list prints the codes --language takes: the set's own.
TEST_F(ToolRecognitionTest, multilingualrunListsTheLanguagesOfTheSet) {
    REQUIRE_TOOLS("multilingualrun");
    ASSERT_EQ(run("multilingualrun", {"--write-set", "m"}).exitStatus, 0);
    const ToolRun listed = run("multilingualrun", {"--models", "m", "--list"});
    ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
    EXPECT_EQ(listed.output, "auto\nde\nen\nfr\nja\npt\npt-BR\n");
    const ToolRun ran = run("multilingualrun", {"--models", "m", "--language", "pt_br", "m/demo.wav"});
    EXPECT_EQ(ran.exitStatus, 0) << ran.errors;
}

struct RecognitionRefusalCase {
    const char* name;
    std::vector<std::vector<std::string>> before;  // runs that write sets and demos first
    std::string tool;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string errors;
    std::string untouched;  // a folder the run must not make, or ""
    std::vector<std::string> removed = {};  // paths the runs before wrote, removed before the run
};

void PrintTo(const RecognitionRefusalCase& c, std::ostream* out) { *out << c.name; }

class RecognitionRefusalTest : public ToolRecognitionTest, public ::testing::WithParamInterface<RecognitionRefusalCase> {};

// A refusal that needs a set or a recording on disk: the whole message, which says what to do,
// and nothing on standard output.
TEST_P(RecognitionRefusalTest, saysWhatIsMissingAndHowToGetIt) {
    const RecognitionRefusalCase& c = GetParam();
    REQUIRE_TOOLS(c.tool);
    for (const auto& before : c.before) {
        REQUIRE_TOOLS(before.front());
        ASSERT_EQ(run(before.front(), std::vector<std::string>(before.begin() + 1, before.end())).exitStatus, 0);
    }
    for (const std::string& path : c.removed) ASSERT_GT(fs::remove_all(home.path() / path), 0u) << path;
    const ToolRun ran = run(c.tool, c.arguments);
    EXPECT_EQ(ran.exitStatus, c.exitStatus);
    EXPECT_EQ(ran.errors, c.errors);
    EXPECT_EQ(ran.output, "");
    if (!c.untouched.empty()) {
        EXPECT_FALSE(fs::exists(home.path() / c.untouched));
    }
}

const std::vector<std::string> kWriteSlidingWindow{"streamrun", "--engine", "sliding-window", "--write-set", "a"};
const std::vector<std::string> kWriteParaformer{"offlinerun", "--engine", "paraformer", "--write-set", "m"};

INSTANTIATE_TEST_SUITE_P(
    Cases, RecognitionRefusalTest,
    ::testing::Values(
        RecognitionRefusalCase{"streamrunEngineSetMissingOffline", {kWriteSlidingWindow}, "streamrun",
                               {"--engine", "parakeet-eou-160ms", "--models", "m", "a/demo.wav"}, 1,
                               "streamrun: no parakeet-eou-160ms set in m/parakeet-eou-streaming/160ms: write a tiny one "
                               "with `streamrun --engine parakeet-eou-160ms --write-set m`, or fetch the real one with "
                               "--online\n",
                               "m"},
        RecognitionRefusalCase{"streamrunSlidingWindowSetMissingOffline",
                               {{"streamrun", "--engine", "nemotron-560ms", "--write-set", "a"}}, "streamrun",
                               {"--engine", "sliding-window", "--models", "m", "a/demo.wav"}, 1,
                               "streamrun: no sliding-window set in m/parakeet-tdt-0.6b-v3: write a tiny one with "
                               "`streamrun --engine sliding-window --write-set m`, or fetch the real one with --online\n",
                               "m"},
        RecognitionRefusalCase{"offlinerunSetMissing", {kWriteSlidingWindow}, "offlinerun",
                               {"--engine", "paraformer", "--models", "m", "a/demo.wav"}, 1,
                               "offlinerun: no paraformer set in m: write a tiny one with `offlinerun --engine paraformer "
                               "--write-set m`\n",
                               "m"},
        // Once the engines' own words, naming one file and neither the folder nor what to do.
        RecognitionRefusalCase{"offlinerunSenseVoiceSetMissingBesideAnother",
                               {kWriteParaformer}, "offlinerun",
                               {"--engine", "sensevoice", "--models", "m", "m/demo.wav"}, 1,
                               "offlinerun: no complete sensevoice set (missing SenseVoicePreprocessor.mlmodelc, "
                               "SenseVoiceSmall.mlmodelc) in m: write a tiny one with `offlinerun --engine sensevoice "
                               "--write-set m`\n",
                               ""},
        RecognitionRefusalCase{"offlinerunCohereSetMissingBesideAnother",
                               {kWriteParaformer}, "offlinerun",
                               {"--engine", "cohere", "--models", "m", "m/demo.wav"}, 1,
                               "offlinerun: no complete cohere set (missing cohere_encoder.mlmodelc, "
                               "cohere_decoder_cache_external_v2.mlmodelc) in m: write a tiny one with `offlinerun "
                               "--engine cohere --write-set m`\n",
                               ""},
        RecognitionRefusalCase{"multilingualrunSetMissing", {kWriteSlidingWindow}, "multilingualrun",
                               {"--models", "m", "a/demo.wav"}, 1,
                               "multilingualrun: no multilingual variant in m: write a tiny one with `multilingualrun "
                               "--write-set m`\n",
                               "m"},
        // Once the recogniser's own words: a file it could not read, or "AsrManager not
        // initialized. Call initialize() first." at the first chunk.
        RecognitionRefusalCase{"multilingualrunWithoutTokenizer", {{"multilingualrun", "--write-set", "m"}},
                               "multilingualrun", {"--models", "m", "m/demo.wav"}, 1,
                               "multilingualrun: no complete multilingual variant (missing tokenizer.json) in m: write a "
                               "tiny one with `multilingualrun --write-set m`\n",
                               "", {"m/tokenizer.json"}},
        RecognitionRefusalCase{"multilingualrunWithoutJoint", {{"multilingualrun", "--write-set", "m"}},
                               "multilingualrun", {"--models", "m", "m/demo.wav"}, 1,
                               "multilingualrun: no complete multilingual variant (missing joint.mlmodelc) in m: write a "
                               "tiny one with `multilingualrun --write-set m`\n",
                               "", {"m/joint.mlmodelc"}},
        RecognitionRefusalCase{"multilingualrunWithOnlyItsMetadata", {{"multilingualrun", "--write-set", "m"}},
                               "multilingualrun", {"--models", "m", "m/demo.wav"}, 1,
                               "multilingualrun: no complete multilingual variant (missing tokenizer.json, "
                               "encoder.mlmodelc, decoder.mlmodelc, joint.mlmodelc) in m: write a tiny one with "
                               "`multilingualrun --write-set m`\n",
                               "", {"m/tokenizer.json", "m/encoder.mlmodelc", "m/decoder.mlmodelc", "m/joint.mlmodelc"}},
        // An unknown code once decoded with the default prompt, as if none had been given.
        RecognitionRefusalCase{"multilingualrunUnknownLanguage", {{"multilingualrun", "--write-set", "m"}}, "multilingualrun",
                               {"--models", "m", "--language", "xx", "m/demo.wav"}, 2,
                               "multilingualrun: --language must be one of the set's languages, auto, de, en, fr, ja, pt, "
                               "pt-BR (got xx)\nRun 'multilingualrun --help' for usage.\n",
                               ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ThreadSettingCase {
    const char* name;
    const char* variable;
    const char* value;
};

void PrintTo(const ThreadSettingCase& c, std::ostream* out) { *out << c.name; }

class ThreadSettingTest : public ToolRecognitionTest, public ::testing::WithParamInterface<ThreadSettingCase> {};

// A bad thread setting fails the first prediction, even in a run none of whose products reaches
// the BLAS (the voice activity model's), instead of being ignored.
TEST_P(ThreadSettingTest, aBadValueFailsTheRun) {
    REQUIRE_TOOLS("vadrun");
    ASSERT_EQ(run("vadrun", {"--write-set", "m"}).exitStatus, 0);
    const ThreadSettingCase& c = GetParam();
    ToolRun ran;
    {
        const testsupport::ScopedEnvironment setting(c.variable, c.value);
        ran = run("vadrun", {"--models", "m", "m/demo.wav"});
    }
    EXPECT_EQ(ran.exitStatus, 1);
    EXPECT_THAT(ran.errors, EndsWith("vadrun: Model processing failed: " + std::string(c.variable) +
                                     " must be a whole number from 1 to 256 (got \"" + c.value + "\")\n"));
}

INSTANTIATE_TEST_SUITE_P(Settings, ThreadSettingTest,
                         ::testing::Values(ThreadSettingCase{"modelThreadsZero", "SONALITH_MODEL_THREADS", "0"},
                                           ThreadSettingCase{"blasThreadsZero", "SONALITH_BLAS_THREADS", "0"},
                                           ThreadSettingCase{"blasThreadsNotANumber", "SONALITH_BLAS_THREADS", "abc"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OfflineEngineCase {
    std::string engine;
    std::string transcript;
};

void PrintTo(const OfflineEngineCase& c, std::ostream* out) { *out << c.engine; }

class OfflinerunEngineTest : public ToolRecognitionTest, public ::testing::WithParamInterface<OfflineEngineCase> {};

TEST_P(OfflinerunEngineTest, writesTheEnginesSetThenTranscribesItsDemo) {
    REQUIRE_TOOLS("offlinerun");
    const ToolRun ran = writeSetThenTry("offlinerun", {"--engine", GetParam().engine});
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, GetParam().transcript + "\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, OfflinerunEngineTest,
                         ::testing::Values(OfflineEngineCase{"cohere", "one two three four five"},
                                           OfflineEngineCase{"paraformer", "hello world\u4f60\u597d"},
                                           OfflineEngineCase{"sensevoice", "hello world\u4f60\u597d"}),
                         [](const auto& info) { return info.param.engine; });

struct OfflineOptionCase {
    const char* name;
    std::vector<std::string> options;
    std::string transcript;
};

void PrintTo(const OfflineOptionCase& c, std::ostream* out) { *out << c.name; }

class OfflinerunOptionTest : public ToolRecognitionTest, public ::testing::WithParamInterface<OfflineOptionCase> {};

// The tiny SenseVoice encoder emits the tag of id 20 + the language id it was given, which
// shows as "w<id>" unless it is the tag of id 0; the tiny Cohere demo holds five words.
TEST_P(OfflinerunOptionTest, reachTheEngine) {
    REQUIRE_TOOLS("offlinerun");
    const std::vector<std::string>& options = GetParam().options;
    const std::string& engine = options.at(1);
    ASSERT_EQ(run("offlinerun", {"--engine", engine, "--write-set", "m"}).exitStatus, 0);
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"--models", "m", "m/demo.wav"});
    const ToolRun ran = run("offlinerun", arguments);
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, GetParam().transcript + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Options, OfflinerunOptionTest,
    ::testing::Values(
        OfflineOptionCase{"senseVoiceAuto", {"--engine", "sensevoice", "--language", "auto"}, "hello world\u4f60\u597d"},
        OfflineOptionCase{"senseVoiceEnglish", {"--engine", "sensevoice", "--language", "en"}, "w24 hello world\u4f60\u597d"},
        OfflineOptionCase{"senseVoiceCantonese", {"--engine", "sensevoice", "--language", "yue"}, "w27 hello world\u4f60\u597d"},
        // The decoder once gave one token more than asked, and one for a budget of none.
        OfflineOptionCase{"cohereNoToken", {"--engine", "cohere", "--max-new-tokens", "0"}, ""},
        OfflineOptionCase{"cohereThreeTokens", {"--engine", "cohere", "--max-new-tokens", "3"}, "one two three"},
        OfflineOptionCase{"cohereDecoderV1", {"--engine", "cohere", "--decoder", "v1"}, "one two three four five"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolRecognitionTest, offlinerunsHelpNamesTheMostAudioEachEngineHears) {
    REQUIRE_TOOLS("offlinerun");
    const ToolRun help = run("offlinerun", {"--help"});
    ASSERT_EQ(help.exitStatus, 0) << help.errors;
    EXPECT_THAT(help.output, HasSubstr("Paraformer hears at most the first 30.72 s of the audio and SenseVoice the first 108 s;"));
    EXPECT_THAT(help.output, HasSubstr("decodes at most 98 tokens in each (--max-new-tokens)"));
}

struct CutCase {
    const char* engine;
    int seconds;  // of silence, past the engine's limit
    std::string cutLine;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.engine; }

class OfflinerunCutTest : public ToolRecognitionTest, public ::testing::WithParamInterface<CutCase> {};

// Only the start of a long recording is transcribed; the output says so after the transcript.
TEST_P(OfflinerunCutTest, saysThatItTranscribedOnlyTheStart) {
    REQUIRE_TOOLS("offlinerun");
    const CutCase& c = GetParam();
    ASSERT_EQ(run("offlinerun", {"--engine", c.engine, "--write-set", "m"}).exitStatus, 0);
    const std::vector<float> silence(static_cast<size_t>(c.seconds) * 16000, 0.0f);
    const std::vector<uint8_t> wav = AudioWAV::data(silence, 16000, false);
    testsupport::writeFile(home.path() / "long.wav", std::string(wav.begin(), wav.end()));
    const ToolRun ran = run("offlinerun", {"--engine", c.engine, "--models", "m", "long.wav"});
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, "\n" + c.cutLine + "\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, OfflinerunCutTest,
                         ::testing::Values(CutCase{"paraformer", 40, "cut: only the first 30.72 s of 40 s were transcribed"},
                                           CutCase{"sensevoice", 120, "cut: only the first 108 s of 120 s were transcribed"}),
                         [](const auto& info) { return std::string(info.param.engine); });

TEST_F(ToolRecognitionTest, vadrunFindsTheSpeechOfItsDemo) {
    REQUIRE_TOOLS("vadrun");
    ASSERT_EQ(run("vadrun", {"--write-set", "m"}).exitStatus, 0);
    const ToolRun ran = run("vadrun", {"--models", "m", "m/demo.wav"});
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_THAT(ran.output, StartsWith("chunk 0 0.000 0.0000\n"));
    // The stream's speech closes with the recording, where the segment ends.
    EXPECT_THAT(ran.output, EndsWith("\nsegment 0.924 3.172\nstart 14784 0.924\nend 50752 3.172\n"));
}

// A set write that a full disk cuts short (here the file-size limit, which cuts the program file
// part way) fails the tool naming the file where the set was going, and leaves the folder that
// holds the user's things as it was, byte for byte, with nothing beside them.
TEST_F(ToolRecognitionTest, vadrunsSetWriteCutShortFailsAndKeepsTheFolder) {
    REQUIRE_TOOLS("vadrun");
    testsupport::writeFile(home.path() / "m" / "notes.txt", "mine");
    const auto old = testsupport::folderContent(home.path());
    ToolRun written;
    {
        const testsupport::ScopedFileSizeLimit limit(1024);
        written = run("vadrun", {"--write-set", "m"});
    }
    EXPECT_EQ(written.exitStatus, 1);
    EXPECT_EQ(written.errors, "vadrun: filesystem error: cannot write the file: File too large "
                              "[m/silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc/model.mil]\n");
    EXPECT_EQ(written.output, "");
    EXPECT_EQ(testsupport::folderContent(home.path()), old);
}

TEST_F(ToolRecognitionTest, modelrunPrintsAndWritesEachOutputOfABundle) {
    REQUIRE_TOOLS("vadrun", "modelrun");
    ASSERT_EQ(run("vadrun", {"--write-set", "m"}).exitStatus, 0);
    const ToolRun ran = run("modelrun", {"--output-dir", "out", "m/silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc"});
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_THAT(ran.output, HasSubstr("vad_output Float32 [1, 1]\n"));
    const std::string npy = testsupport::readFile(home.path() / "out" / "vad_output.npy");
    EXPECT_EQ(npy.size(), 132u);  // a 128-byte header and one float
    EXPECT_THAT(npy, StartsWith("\x93NUMPY\x01"));
}

}  // namespace
}  // namespace sonalith::tooltest
