// The diarization tools (and vadrun) on their tiny sets and demo recordings: `--write-set m`
// writes a set whose `try:` command runs; each diarizer prints RTTM that a scorer reads and that
// scores close to who really speaks in the demo; a file without audio is an error and a recording
// without speech a result (no turns, "no speech found" on standard error); a set that is not
// where --models points, or a bundle of the wrong kind, is refused saying what to do.
#include "ToolRunner.hpp"

#include "Sonalith/Diarizer/DiarizationDER.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
#include "Support/LocalRegistry.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace sonalith::tooltest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A 16 kHz WAV file of `samples` silent samples.
std::string silentWav(size_t samples) {
    const std::vector<uint8_t> bytes = AudioWAV::data(std::vector<float>(samples, 0.0f), 16000, false);
    return std::string(bytes.begin(), bytes.end());
}

// One line of RTTM, read as a scorer reads it: ten fields separated by whitespace,
//   SPEAKER <file-id> <channel> <onset> <duration> <NA> <NA> <speaker> <NA> <NA>
struct RttmLine {
    std::string fileId;
    double onsetSeconds = 0;
    double durationSeconds = 0;
    std::string speaker;
};

// The lines of `text`; each rule a line breaks is added to `faults`, naming the line. The tools
// promise more than a scorer needs: channel 1, seconds with 3 decimals and speakers spk1, spk2…
std::vector<RttmLine> readRttm(const std::string& text, std::vector<std::string>& faults) {
    static const std::regex kSeconds("[0-9]+\\.[0-9]{3}");
    static const std::regex kSpeaker("spk[1-9][0-9]*");
    if (!text.empty() && !text.ends_with('\n')) faults.push_back("the last line does not end");
    std::vector<RttmLine> lines;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string field; words >> field;) fields.push_back(field);
        const auto fault = [&](const std::string& rule) { faults.push_back("\"" + line + "\": " + rule); };
        if (fields.size() != 10) {
            fault("not 10 fields");
            continue;
        }
        if (fields[0] != "SPEAKER") fault("not a SPEAKER line");
        if (fields[2] != "1") fault("channel is not 1");
        if (!std::regex_match(fields[3], kSeconds) || !std::regex_match(fields[4], kSeconds)) {
            fault("onset or duration is not seconds with 3 decimals");
        }
        for (const size_t unused : {5, 6, 8, 9}) {
            if (fields[unused] != "<NA>") fault("field " + std::to_string(unused + 1) + " is not <NA>");
        }
        if (!std::regex_match(fields[7], kSpeaker)) fault("speaker is not spk<number>");
        lines.push_back({fields[1], std::strtod(fields[3].c_str(), nullptr), std::strtod(fields[4].c_str(), nullptr),
                         fields[7]});
    }
    return lines;
}

// The speakers as they first speak in `lines`.
std::vector<std::string> speakersInOrder(const std::vector<RttmLine>& lines) {
    std::vector<std::string> speakers;
    for (const RttmLine& line : lines) {
        if (std::find(speakers.begin(), speakers.end(), line.speaker) == speakers.end()) speakers.push_back(line.speaker);
    }
    return speakers;
}

struct DiarizeCase {
    const char* name;
    std::string tool;
    std::vector<std::string> options;          // given before --models
    std::string models = "m";                  // what --models names, after `--write-set m`
    std::string demoRttm;                      // the whole standard output on the demo
    std::string demoSummary;                   // the speaker lines on standard error
    std::vector<DERSpeakerSegment> demoTurns;  // who speaks when in the demo, as the tool writes it
    // What the tiny set meets on the demo. 0 where every boundary it finds lies within the collar
    // of the real one; the table says why where it does not.
    double derBound = 0;
};

void PrintTo(const DiarizeCase& c, std::ostream* out) { *out << c.name; }

class ToolDiarizationTest : public ::testing::TestWithParam<DiarizeCase> {
protected:
    void SetUp() override {
        REQUIRE_TOOLS(GetParam().tool);
        const ToolRun written = run({"--write-set", "m"});
        ASSERT_EQ(written.exitStatus, 0) << written.errors;
    }
    ToolRun run(const std::vector<std::string>& arguments) { return runTool(GetParam().tool, arguments, home.path()); }
    // The options, the models, then the audio file.
    ToolRun diarize(const std::string& audioFile) {
        std::vector<std::string> arguments = GetParam().options;
        arguments.insert(arguments.end(), {"--models", GetParam().models, audioFile});
        return run(arguments);
    }
    testsupport::TemporaryDirectory home;
};

TEST_P(ToolDiarizationTest, tellsWhoSpokeInTheDemo) {
    const ToolRun ran = diarize("m/demo.wav");
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, GetParam().demoRttm);
    EXPECT_THAT(ran.errors, HasSubstr(GetParam().demoSummary));
}

// What a scorer makes of the output: every line is RTTM, and the turns it reads score against
// the demo's real turns within the bound, with the customary forgiveness collar of 0.25 s on each
// side of a reference boundary (0.5 s in all) on 10 ms frames.
TEST_P(ToolDiarizationTest, printsRttmThatScoresWithinTheBound) {
    const ToolRun ran = diarize("m/demo.wav");
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    std::vector<std::string> faults;
    const std::vector<RttmLine> lines = readRttm(ran.output, faults);
    EXPECT_THAT(faults, ::testing::IsEmpty());
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> expectedSpeakers;
    for (size_t i = 1; i <= speakersInOrder(lines).size(); ++i) expectedSpeakers.push_back("spk" + std::to_string(i));
    EXPECT_EQ(speakersInOrder(lines), expectedSpeakers);
    std::vector<DERSpeakerSegment> hypothesis;
    for (const RttmLine& line : lines) {
        EXPECT_EQ(line.fileId, "demo");
        hypothesis.push_back({line.speaker, line.onsetSeconds, line.onsetSeconds + line.durationSeconds});
    }
    const DERResult score = DiarizationDER::compute(GetParam().demoTurns, hypothesis, 0.01, 0.5);
    EXPECT_LE(score.der, GetParam().derBound) << "confusion " << score.confusion << " s, false alarm " << score.falseAlarm
                                              << " s, miss " << score.miss << " s of " << score.totalRefSpeech << " s";
}

TEST_P(ToolDiarizationTest, refusesAFileWithoutAudio) {
    testsupport::writeFile(home.path() / "empty.wav", silentWav(0));
    const ToolRun ran = diarize("empty.wav");
    EXPECT_EQ(ran.exitStatus, 1);
    EXPECT_EQ(ran.errors, GetParam().tool + ": empty.wav holds no audio\n");
    EXPECT_EQ(ran.output, "");
}

TEST_P(ToolDiarizationTest, saysSoWhenNoOneSpoke) {
    testsupport::writeFile(home.path() / "silence.wav", silentWav(4 * 16000));
    const ToolRun ran = diarize("silence.wav");
    EXPECT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, "");
    EXPECT_THAT(ran.errors, HasSubstr("no speech found\n"));
}

TEST(ToolDiarizeTest, noTurnOutlastsTheRecording) {
    REQUIRE_TOOLS("diarize");
    testsupport::TemporaryDirectory home;
    ASSERT_EQ(runTool("diarize", {"--write-set", "m"}, home.path()).exitStatus, 0);
    // 3.5 s of one voice to the last sample, in the tiny pair's codes (Support/DiarizerModelSet.hpp):
    // level 0.1 (one local speaker) on even samples, voice 0.21 on odd ones. Its last frame
    // reads past the recording, at 3.51 s.
    std::vector<float> samples(56000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 == 0 ? 0.1f : 0.21f;
    const std::vector<uint8_t> bytes = AudioWAV::data(samples, 16000, false);
    testsupport::writeFile(home.path() / "clip.wav", std::string(bytes.begin(), bytes.end()));
    const ToolRun ran = runTool("diarize", {"--models", "m", "clip.wav"}, home.path());
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, "SPEAKER clip 1 0.000 3.500 <NA> <NA> spk1 <NA> <NA>\n");
    EXPECT_THAT(ran.errors, HasSubstr("speaker spk1 3.500\n"));
}

// diarize's demo (tools/diarize/main.cpp): voice A 0–4 s, B 4–9 s, both 9–10 s, B 12–17 s, A 19–24 s.
const std::vector<DERSpeakerSegment> kDiarizeDemo{{"A", 0, 4}, {"B", 4, 10}, {"A", 9, 10}, {"B", 12, 17}, {"A", 19, 24}};
// offlinediarize's demo (Support/OfflineDiarizerModelSet.hpp): speaker 0 0.5–7 s and 15–21 s,
// speaker 1 7–13.5 s and 21–28 s.
const std::vector<DERSpeakerSegment> kOfflineDemo{{"0", 0.5, 7}, {"1", 7, 13.5}, {"0", 15, 21}, {"1", 21, 28}};
// sortformer's demo (tools/sortformer/main.cpp): the tones of slot 0 1–4 s, slot 2 5–8 s, slot 1 9–11 s.
const std::vector<DERSpeakerSegment> kSortformerDemo{{"0", 1, 4}, {"2", 5, 8}, {"1", 9, 11}};
// lseend's demo (tools/lseend/main.cpp): the tones of slot 0 1–2.5 s and slot 2 3.5–5.5 s.
const std::vector<DERSpeakerSegment> kLseendDemo{{"0", 1, 2.5}, {"2", 3.5, 5.5}};

const std::string kSortformerRttm = "SPEAKER demo 1 0.960 3.120 <NA> <NA> spk1 <NA> <NA>\n"
                                    "SPEAKER demo 1 4.960 3.120 <NA> <NA> spk2 <NA> <NA>\n"
                                    "SPEAKER demo 1 8.960 2.080 <NA> <NA> spk3 <NA> <NA>\n";
const std::string kSortformerSummary = "speaker spk1 3.120\nspeaker spk2 3.120\nspeaker spk3 2.080\n";
const std::string kLseendRttm = "SPEAKER demo 1 0.800 1.500 <NA> <NA> spk1 <NA> <NA>\n"
                                "SPEAKER demo 1 3.300 2.000 <NA> <NA> spk2 <NA> <NA>\n";
const std::string kLseendSummary = "speaker spk1 1.500\nspeaker spk2 2.000\n";
const std::string kOfflineRttm = "SPEAKER demo 1 0.492 6.503 <NA> <NA> spk1 <NA> <NA>\n"
                                 "SPEAKER demo 1 7.012 6.485 <NA> <NA> spk2 <NA> <NA>\n"
                                 "SPEAKER demo 1 14.992 6.010 <NA> <NA> spk1 <NA> <NA>\n"
                                 "SPEAKER demo 1 21.002 6.995 <NA> <NA> spk2 <NA> <NA>\n";
const std::string kOfflineSummary = "speaker spk1 12.513\nspeaker spk2 13.480\ntimings ";

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolDiarizationTest,
    ::testing::Values(
        DiarizeCase{"diarize", "diarize", {}, "m",
                    "SPEAKER demo 1 0.000 4.016 <NA> <NA> spk1 <NA> <NA>\n"
                    "SPEAKER demo 1 4.016 5.923 <NA> <NA> spk2 <NA> <NA>\n"
                    "SPEAKER demo 1 12.008 4.995 <NA> <NA> spk2 <NA> <NA>\n"
                    "SPEAKER demo 1 20.000 4.016 <NA> <NA> spk1 <NA> <NA>\n",
                    "speaker spk1 8.032\nspeaker spk2 10.918\n", kDiarizeDemo,
                    // 1.25 s missed of 18 s scored: A where both speak (9–10 s; the tiny pair hears
                    // one voice there) and A's last turn before 20 s, where the chunk from 10 s
                    // ends; 0.25 s of each lies in the collars.
                    0.07},
        // Chunks from 0, 5, 10, 15 and 20 s: each stretch of speech is heard by two of them.
        DiarizeCase{"diarizeOverlappingChunks", "diarize", {"--chunk", "10", "--overlap", "5"}, "m",
                    "SPEAKER demo 1 0.000 4.016 <NA> <NA> spk1 <NA> <NA>\n"
                    "SPEAKER demo 1 4.016 5.996 <NA> <NA> spk2 <NA> <NA>\n"
                    "SPEAKER demo 1 12.003 5.005 <NA> <NA> spk2 <NA> <NA>\n"
                    "SPEAKER demo 1 19.016 5.000 <NA> <NA> spk1 <NA> <NA>\n",
                    "speaker spk1 9.016\nspeaker spk2 11.001\n", kDiarizeDemo,
                    // 0.5 s missed of 18 s scored: A where both speak (9–10 s), outside the collars;
                    // the tiny pair hears one voice there.
                    0.03},
        // The pair directly inside the folder --models names, as the library's own folder holds it.
        DiarizeCase{"diarizeRepositoryFolder", "diarize", {}, "m/speaker-diarization",
                    "SPEAKER demo 1 0.000 4.016 <NA> <NA> spk1 <NA> <NA>\n"
                    "SPEAKER demo 1 4.016 5.923 <NA> <NA> spk2 <NA> <NA>\n"
                    "SPEAKER demo 1 12.008 4.995 <NA> <NA> spk2 <NA> <NA>\n"
                    "SPEAKER demo 1 20.000 4.016 <NA> <NA> spk1 <NA> <NA>\n",
                    "speaker spk1 8.032\nspeaker spk2 10.918\n", kDiarizeDemo, 0.07},
        DiarizeCase{"offlinediarize", "offlinediarize", {}, "m", kOfflineRttm, kOfflineSummary, kOfflineDemo, 0.0},
        // A wider threshold numbers the engine's clusters the other way round; the tool's labels
        // still follow who speaks first.
        DiarizeCase{"offlinediarizeWideThreshold", "offlinediarize", {"--threshold", "1.2"}, "m", kOfflineRttm,
                    kOfflineSummary, kOfflineDemo, 0.0},
        DiarizeCase{"sortformer", "sortformer", {}, "m", kSortformerRttm, kSortformerSummary, kSortformerDemo, 0.0},
        DiarizeCase{"sortformerStream", "sortformer", {"--stream"}, "m", kSortformerRttm, kSortformerSummary,
                    kSortformerDemo, 0.0},
        DiarizeCase{"sortformerOffline", "sortformer", {"--offline"}, "m", kSortformerRttm, kSortformerSummary,
                    kSortformerDemo, 0.0},
        // --models may name the bundle itself.
        DiarizeCase{"sortformerOfflineBundle", "sortformer", {"--offline"}, "m/v3/fp16/SortformerOffline_v2.1.mlmodelc",
                    kSortformerRttm, kSortformerSummary, kSortformerDemo, 0.0},
        // Two voices, as the help promises, the whole recording at once or as a live stream.
        DiarizeCase{"lseend", "lseend", {}, "m", kLseendRttm, kLseendSummary, kLseendDemo, 0.0},
        DiarizeCase{"lseendStream", "lseend", {"--stream"}, "m", kLseendRttm, kLseendSummary, kLseendDemo, 0.0},
        DiarizeCase{"lseendBundle", "lseend", {}, "m/100ms/ls_eend_dih3_100ms.mlmodelc", kLseendRttm, kLseendSummary,
                    kLseendDemo, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The README pair of each tool: `--write-set m` names every file it wrote and, last, one command
// that runs the tool on that set and its demo, which succeeds with the demo's result.
struct WriteSetCase {
    std::string tool;
    std::string written;  // the "wrote" lines for `--write-set m`
    std::string tryCommand;
    std::string demoOutput;
};

void PrintTo(const WriteSetCase& c, std::ostream* out) { *out << c.tool; }

class ToolWriteSetTest : public ::testing::TestWithParam<WriteSetCase> {
protected:
    testsupport::TemporaryDirectory home;
};

std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream input(line);
    std::vector<std::string> words;
    for (std::string word; input >> word;) words.push_back(word);
    return words;
}

TEST_P(ToolWriteSetTest, writesTheSetAndATryCommandThatRuns) {
    const WriteSetCase& c = GetParam();
    REQUIRE_TOOLS(c.tool);
    const ToolRun written = runTool(c.tool, {"--write-set", "m"}, home.path());
    ASSERT_EQ(written.exitStatus, 0) << written.errors;
    EXPECT_EQ(written.output, c.written + "try: " + c.tryCommand + "\n");
    EXPECT_EQ(written.errors, "");
    std::istringstream lines(c.written);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(fs::exists(home.path() / line.substr(std::string("wrote ").size()))) << line;
    }
    const std::vector<std::string> command = wordsOf(c.tryCommand);
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(command.front(), c.tool);
    const ToolRun ran = runTool(command.front(), std::vector<std::string>(command.begin() + 1, command.end()), home.path());
    EXPECT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, c.demoOutput);
}

// vadrun's demo: 4 s, a level of 0.95 from 1 to 3 s. A chunk's probability is its first sample,
// so chunks 4 to 11 (1.024 to 3.072 s) speak; the segment adds 0.1 s of padding on each side.
const std::string kVadrunDemo = "chunk 0 0.000 0.0000\nchunk 1 0.256 0.0000\nchunk 2 0.512 0.0000\n"
                                "chunk 3 0.768 0.0000\nchunk 4 1.024 0.9500\nchunk 5 1.280 0.9500\n"
                                "chunk 6 1.536 0.9500\nchunk 7 1.792 0.9500\nchunk 8 2.048 0.9500\n"
                                "chunk 9 2.304 0.9500\nchunk 10 2.560 0.9500\nchunk 11 2.816 0.9500\n"
                                "chunk 12 3.072 0.0000\nchunk 13 3.328 0.0000\nchunk 14 3.584 0.0000\n"
                                "chunk 15 3.840 0.0000\nsegment 0.924 3.172\nstart 14784 0.924\nend 50752 3.172\n";

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolWriteSetTest,
    ::testing::Values(
        WriteSetCase{"vadrun", "wrote m/silero-vad\nwrote m/demo.wav\n", "vadrun --models m m/demo.wav", kVadrunDemo},
        WriteSetCase{"diarize", "wrote m/speaker-diarization\nwrote m/demo.wav\n", "diarize --models m m/demo.wav",
                     "SPEAKER demo 1 0.000 4.016 <NA> <NA> spk1 <NA> <NA>\n"
                     "SPEAKER demo 1 4.016 5.923 <NA> <NA> spk2 <NA> <NA>\n"
                     "SPEAKER demo 1 12.008 4.995 <NA> <NA> spk2 <NA> <NA>\n"
                     "SPEAKER demo 1 20.000 4.016 <NA> <NA> spk1 <NA> <NA>\n"},
        WriteSetCase{"offlinediarize", "wrote m/speaker-diarization\nwrote m/demo.wav\n",
                     "offlinediarize --models m m/demo.wav", kOfflineRttm},
        WriteSetCase{"sortformer",
                     "wrote m/v3/fp16/Sortformer_v2.1.mlmodelc\nwrote m/v3/fp16/SortformerOffline_v2.1.mlmodelc\n"
                     "wrote m/demo.wav\n",
                     "sortformer --models m m/demo.wav", kSortformerRttm},
        WriteSetCase{"lseend", "wrote m/100ms/ls_eend_dih3_100ms.mlmodelc\nwrote m/demo.wav\n",
                     "lseend --models m m/demo.wav", kLseendRttm}),
    [](const auto& info) { return info.param.tool; });

// Like lseend and sortformer, vadrun runs the bundle --models names.
TEST(VadrunBundleTest, runsTheBundleThatModelsNames) {
    REQUIRE_TOOLS("vadrun");
    testsupport::TemporaryDirectory home;
    ASSERT_EQ(runTool("vadrun", {"--write-set", "m"}, home.path()).exitStatus, 0);
    const ToolRun ran =
        runTool("vadrun", {"--models", "m/silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc", "m/demo.wav"}, home.path());
    EXPECT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, kVadrunDemo);
}

// Refusals of a set that is not there or not of the kind the run needs: exit status 1 and one
// sentence that says where the tool looked and what to do. "{home}" stands for the tool's HOME.
struct MissingSetCase {
    const char* name;
    std::string tool;
    std::vector<std::string> arguments;
    std::string message;
    bool writesSetFirst = false;  // runs `--write-set m` before
    std::string removedFromSet;   // then removes this file or folder of it
    std::string setWriter;        // the tool that writes the set, when another than `tool`
};

void PrintTo(const MissingSetCase& c, std::ostream* out) { *out << c.name; }

class ToolMissingSetTest : public ::testing::TestWithParam<MissingSetCase> {
protected:
    testsupport::TemporaryDirectory home;
};

TEST_P(ToolMissingSetTest, saysWhereItLookedAndWhatToDo) {
    const MissingSetCase& c = GetParam();
    REQUIRE_TOOLS(c.tool);
    if (c.writesSetFirst) {
        const std::string writer = c.setWriter.empty() ? c.tool : c.setWriter;
        REQUIRE_TOOLS(writer);
        ASSERT_EQ(runTool(writer, {"--write-set", "m"}, home.path()).exitStatus, 0);
    }
    if (!c.removedFromSet.empty()) {
        ASSERT_GT(fs::remove_all(home.path() / "m" / c.removedFromSet), 0u);
    }
    const ToolRun ran = runTool(c.tool, c.arguments, home.path());
    std::string message = c.message;
    if (const size_t at = message.find("{home}"); at != std::string::npos) message.replace(at, 6, home.path().string());
    EXPECT_EQ(ran.exitStatus, 1);
    EXPECT_EQ(ran.errors, c.tool + ": " + message + "\n");
    EXPECT_EQ(ran.output, "");
    EXPECT_FALSE(fs::exists(home.path() / "nosuch"));
}

const std::string kVadrunRemedy = "give --models the folder holding silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc "
                                  "(`vadrun --write-set DIR` writes a tiny one)";

const std::string kOfflineSet =
    "offline diarizer set (missing Embedding.mlmodelc, FBank.mlmodelc, PldaRho.mlmodelc, Segmentation.mlmodelc, "
    "plda-parameters.json)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolMissingSetTest,
    ::testing::Values(
        MissingSetCase{"vadrunNoBundle", "vadrun", {"--models", "nosuch", "a.wav"},
                       "no voice activity bundle silero-vad-unified-256ms-v6.2.1.mlmodelc in nosuch: write a tiny one "
                       "with `vadrun --write-set nosuch`"},
        // Another kind of bundle or another set's folder: once advised writing the tiny set into it.
        MissingSetCase{"vadrunGivenASortformerBundle", "vadrun", {"--models", "m/v3/fp16/Sortformer_v2.1.mlmodelc", "a.wav"},
                       "m/v3/fp16/Sortformer_v2.1.mlmodelc is not a voice activity bundle: it reads no \"audio_input\", "
                       "where a voice activity bundle takes each chunk's samples (its inputs: chunk, chunk_lengths, "
                       "spkcache, spkcache_lengths, fifo, fifo_lengths); " + kVadrunRemedy,
                       true, "", "sortformer"},
        MissingSetCase{"vadrunGivenTheDiarizersFolder", "vadrun", {"--models", "m/speaker-diarization", "a.wav"},
                       "m/speaker-diarization holds other bundles (pyannote_segmentation.mlmodelc, "
                       "wespeaker_v2.mlmodelc), not the voice activity bundle; " + kVadrunRemedy,
                       true, "", "diarize"},
        MissingSetCase{"diarizeNoPair", "diarize", {"--models", "nosuch", "a.wav"},
                       "no diarizer pair (pyannote_segmentation.mlmodelc and wespeaker_v2.mlmodelc) in nosuch: write a "
                       "tiny one with `diarize --write-set nosuch`"},
        // Offline, the missing files are named once, not by every layer the load passes through.
        MissingSetCase{"offlinediarizeNoSet", "offlinediarize", {"--models", "nosuch", "a.wav"},
                       "no " + kOfflineSet + " in nosuch/speaker-diarization: write a tiny one with "
                       "`offlinediarize --write-set nosuch`, or fetch the real one with --online"},
        MissingSetCase{"offlinediarizeNoSetInTheModelsFolder", "offlinediarize", {"a.wav"},
                       "no " + kOfflineSet + " in {home}/.local/share/Sonalith/Models/speaker-diarization: write a "
                       "tiny one with `offlinediarize --write-set DIR`, or fetch the real one with --online"},
        MissingSetCase{"offlinediarizeOneFileMissing", "offlinediarize", {"--models", "m", "a.wav"},
                       "no offline diarizer set (missing plda-parameters.json) in m/speaker-diarization: write a tiny "
                       "one with `offlinediarize --write-set m`, or fetch the real one with --online",
                       true, "speaker-diarization/plda-parameters.json"},
        MissingSetCase{"sortformerNoBundle", "sortformer", {"--models", "nosuch", "a.wav"},
                       "no streaming Sortformer bundle v3/fp16/Sortformer_v2.1.mlmodelc in nosuch: write a tiny one "
                       "with `sortformer --write-set nosuch`"},
        MissingSetCase{"sortformerNoOfflineBundle", "sortformer", {"--offline", "--models", "m", "a.wav"},
                       "no offline Sortformer bundle v3/fp16/SortformerOffline_v2.1.mlmodelc in m: write a tiny one "
                       "with `sortformer --write-set m`",
                       true, "v3/fp16/SortformerOffline_v2.1.mlmodelc"},
        // A folder where the bundle was expected: once compiled as a package ("Manifest.json is missing").
        MissingSetCase{"sortformerFolderWithoutTheBundle", "sortformer", {"--models", "m/v3", "a.wav"},
                       "no streaming Sortformer bundle v3/fp16/Sortformer_v2.1.mlmodelc in m/v3: write a tiny one "
                       "with `sortformer --write-set m/v3`",
                       true},
        // Once "missing input feature \"mel\"" at the first window.
        MissingSetCase{"sortformerStreamingBundleOffline", "sortformer",
                       {"--offline", "--models", "m/v3/fp16/Sortformer_v2.1.mlmodelc", "a.wav"},
                       "m/v3/fp16/Sortformer_v2.1.mlmodelc is a streaming Sortformer bundle, and --offline needs the "
                       "offline one: leave out --offline to run this one, or give --models the folder holding "
                       "v3/fp16/SortformerOffline_v2.1.mlmodelc (`sortformer --write-set DIR` writes both)",
                       true},
        MissingSetCase{"sortformerOfflineBundleStreaming", "sortformer",
                       {"--models", "m/v3/fp16/SortformerOffline_v2.1.mlmodelc", "a.wav"},
                       "m/v3/fp16/SortformerOffline_v2.1.mlmodelc is the offline Sortformer bundle: add --offline to "
                       "run it, or give --models the folder holding v3/fp16/Sortformer_v2.1.mlmodelc (`sortformer "
                       "--write-set DIR` writes both)",
                       true},
        MissingSetCase{"lseendNoBundle", "lseend", {"--models", "nosuch", "a.wav"},
                       "no LS-EEND bundle 100ms/ls_eend_dih3_100ms.mlmodelc in nosuch: write a tiny one with `lseend "
                       "--write-set nosuch`"},
        // Bundles of another kind: once the library's "No `config` found in model metadata", and
        // "missing input feature \"features\"" at the first window.
        MissingSetCase{"lseendGivenASortformerBundle", "lseend", {"--models", "m/v3/fp16/Sortformer_v2.1.mlmodelc", "a.wav"},
                       "m/v3/fp16/Sortformer_v2.1.mlmodelc is not an LS-EEND bundle: its metadata holds no \"config\" "
                       "entry, where an LS-EEND bundle keeps its sizes (its inputs: chunk, chunk_lengths, spkcache, "
                       "spkcache_lengths, fifo, fifo_lengths); give --models the folder holding "
                       "100ms/ls_eend_dih3_100ms.mlmodelc (`lseend --write-set DIR` writes a tiny one)",
                       true, "", "sortformer"},
        MissingSetCase{"sortformerGivenAnLseendBundle", "sortformer",
                       {"--models", "m/100ms/ls_eend_dih3_100ms.mlmodelc", "a.wav"},
                       "m/100ms/ls_eend_dih3_100ms.mlmodelc is not a Sortformer bundle: it reads neither \"chunk\", as "
                       "the streaming one does, nor \"mel\", as the offline one does (its inputs: features, valid_mask, "
                       "enc_kv, enc_scale, enc_conv_cache, cnn_window, dec_kv, dec_scale); give --models the folder "
                       "holding v3/fp16/Sortformer_v2.1.mlmodelc (`sortformer --write-set DIR` writes both)",
                       true, "", "lseend"},
        MissingSetCase{"sortformerOfflineGivenAnLseendBundle", "sortformer",
                       {"--offline", "--models", "m/100ms/ls_eend_dih3_100ms.mlmodelc", "a.wav"},
                       "m/100ms/ls_eend_dih3_100ms.mlmodelc is not a Sortformer bundle: it reads neither \"chunk\", as "
                       "the streaming one does, nor \"mel\", as the offline one does (its inputs: features, valid_mask, "
                       "enc_kv, enc_scale, enc_conv_cache, cnn_window, dec_kv, dec_scale); give --models the folder "
                       "holding v3/fp16/SortformerOffline_v2.1.mlmodelc (`sortformer --write-set DIR` writes both)",
                       true, "", "lseend"}),
    [](const auto& info) { return std::string(info.param.name); });

// --online fetches the set from the registry into --models, and a fetch that fails leaves no
// folder behind.
class OfflineDiarizeOnlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOLS("offlinediarize");
        ASSERT_EQ(runTool("offlinediarize", {"--write-set", "served"}, home.path()).exitStatus, 0);
    }
    testsupport::TemporaryDirectory home;
    testsupport::LocalRegistry registry;
    testsupport::ScopedEnvironment caFile{"SONALITH_EXTRA_CA_FILE", registry.caFile().string()};
};

TEST_F(OfflineDiarizeOnlineTest, fetchesTheSetIntoTheModelsFolder) {
    registry.addFolder(Repo(Repo::diarizer).remotePath(), home.path() / "served" / "speaker-diarization");
    const testsupport::ScopedEnvironment registryUrl("REGISTRY_URL", registry.baseUrl());
    const ToolRun ran = runTool("offlinediarize", {"--online", "--models", "fetched", "served/demo.wav"}, home.path());
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, kOfflineRttm);
    EXPECT_TRUE(fs::exists(home.path() / "fetched" / "speaker-diarization" / "plda-parameters.json"));
    // Once there, the set runs without the registry.
    const ToolRun again = runTool("offlinediarize", {"--models", "fetched", "served/demo.wav"}, home.path());
    EXPECT_EQ(again.exitStatus, 0) << again.errors;
    EXPECT_EQ(again.output, kOfflineRttm);
}

// The registry serves nothing, so the fetch fails after it made the folders it would fill.
TEST_F(OfflineDiarizeOnlineTest, aFailedFetchLeavesNoFolderBehind) {
    const testsupport::ScopedEnvironment registryUrl("REGISTRY_URL", registry.baseUrl());
    const ToolRun ran = runTool("offlinediarize", {"--online", "--models", "fetched/models", "served/demo.wav"}, home.path());
    EXPECT_EQ(ran.exitStatus, 1);
    EXPECT_THAT(ran.errors, ::testing::EndsWith("\nofflinediarize: Received an invalid response from Hugging Face.\n"));
    EXPECT_EQ(ran.output, "");
    EXPECT_FALSE(fs::exists(home.path() / "fetched"));
}

}  // namespace
}  // namespace sonalith::tooltest
