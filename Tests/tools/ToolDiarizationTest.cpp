// The diarization tools on their tiny sets and demo recordings: each prints RTTM that a scorer
// reads and that scores close to who really speaks in the demo; a file without audio is an error
// and a recording without speech a result (no turns, "no speech found" on standard error).
#include "ToolRunner.hpp"

#include "Sonalith/Diarizer/DiarizationDER.hpp"
#include "Sonalith/Shared/AudioWAV.hpp"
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
    std::vector<std::string> writeArguments;  // writes the models and demo.wav
    std::vector<std::string> modelArguments;  // the options and, last, the model
    std::string demoRttm;                     // the whole standard output on the demo
    std::string demoSummary;                  // the speaker lines on standard error
    std::vector<DERSpeakerSegment> demoTurns; // who speaks when in the demo, as the tool writes it
    // What the tiny set meets on the demo. 0 where every boundary it finds lies within the collar
    // of the real one; the table says why where it does not.
    double derBound = 0;
};

void PrintTo(const DiarizeCase& c, std::ostream* out) { *out << c.name; }

class ToolDiarizationTest : public ::testing::TestWithParam<DiarizeCase> {
protected:
    void SetUp() override {
        if (!fs::exists(toolPath(GetParam().tool))) GTEST_SKIP() << GetParam().tool << " is not built here";
        const ToolRun written = run(GetParam().writeArguments);
        ASSERT_EQ(written.exitStatus, 0) << written.errors;
    }
    ToolRun run(const std::vector<std::string>& arguments) { return runTool(GetParam().tool, arguments, home.path()); }
    // The options, the audio file, then the model.
    ToolRun diarize(const std::string& audioFile) {
        std::vector<std::string> arguments = GetParam().modelArguments;
        arguments.insert(arguments.end() - 1, audioFile);
        return run(arguments);
    }
    testsupport::TemporaryDirectory home;
};

TEST_P(ToolDiarizationTest, tellsWhoSpokeInTheDemo) {
    const ToolRun ran = diarize("demo.wav");
    ASSERT_EQ(ran.exitStatus, 0) << ran.errors;
    EXPECT_EQ(ran.output, GetParam().demoRttm);
    EXPECT_THAT(ran.errors, HasSubstr(GetParam().demoSummary));
}

// What a scorer makes of the output: every line is RTTM, and the turns it reads score against
// the demo's real turns within the bound, with the customary forgiveness collar of 0.25 s on each
// side of a reference boundary (0.5 s in all) on 10 ms frames.
TEST_P(ToolDiarizationTest, printsRttmThatScoresWithinTheBound) {
    const ToolRun ran = diarize("demo.wav");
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
    if (!fs::exists(toolPath("diarize"))) GTEST_SKIP() << "diarize is not built here";
    testsupport::TemporaryDirectory home;
    ASSERT_EQ(runTool("diarize", {"--write-models", "m"}, home.path()).exitStatus, 0);
    // 3.5 s of one voice to the last sample, in the tiny pair's codes (Support/DiarizerModelSet.hpp):
    // level 0.1 (one local speaker) on even samples, voice 0.21 on odd ones. Its last frame
    // reads past the recording, at 3.51 s.
    std::vector<float> samples(56000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 == 0 ? 0.1f : 0.21f;
    const std::vector<uint8_t> bytes = AudioWAV::data(samples, 16000, false);
    testsupport::writeFile(home.path() / "clip.wav", std::string(bytes.begin(), bytes.end()));
    const ToolRun ran = runTool("diarize", {"clip.wav", "m"}, home.path());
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

const std::vector<std::string> kWriteDiarizer{"--write-models", "m", "--write-demo", "demo.wav"};
const std::vector<std::string> kWriteLseend{"--write-model", "m", "--write-demo", "demo.wav"};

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
        DiarizeCase{"diarize", "diarize", kWriteDiarizer, {"m"},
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
        DiarizeCase{"diarizeOverlappingChunks", "diarize", kWriteDiarizer, {"--chunk", "10", "--overlap", "5", "m"},
                    "SPEAKER demo 1 0.000 4.016 <NA> <NA> spk1 <NA> <NA>\n"
                    "SPEAKER demo 1 4.016 5.996 <NA> <NA> spk2 <NA> <NA>\n"
                    "SPEAKER demo 1 12.003 5.005 <NA> <NA> spk2 <NA> <NA>\n"
                    "SPEAKER demo 1 19.016 5.000 <NA> <NA> spk1 <NA> <NA>\n",
                    "speaker spk1 9.016\nspeaker spk2 11.001\n", kDiarizeDemo,
                    // 0.5 s missed of 18 s scored: A where both speak (9–10 s), outside the collars;
                    // the tiny pair hears one voice there.
                    0.03},
        DiarizeCase{"offlinediarize", "offlinediarize", kWriteDiarizer, {"m"}, kOfflineRttm, kOfflineSummary,
                    kOfflineDemo, 0.0},
        // A wider threshold numbers the engine's clusters the other way round; the tool's labels
        // still follow who speaks first.
        DiarizeCase{"offlinediarizeWideThreshold", "offlinediarize", kWriteDiarizer, {"--threshold", "1.2", "m"},
                    kOfflineRttm, kOfflineSummary, kOfflineDemo, 0.0},
        DiarizeCase{"sortformer", "sortformer", kWriteDiarizer, {"m/SortformerTiny.mlmodelc"}, kSortformerRttm,
                    kSortformerSummary, kSortformerDemo, 0.0},
        DiarizeCase{"sortformerStream", "sortformer", kWriteDiarizer, {"--stream", "m/SortformerTiny.mlmodelc"},
                    kSortformerRttm, kSortformerSummary, kSortformerDemo, 0.0},
        DiarizeCase{"sortformerOffline", "sortformer", kWriteDiarizer, {"--offline", "m/SortformerOfflineTiny.mlmodelc"},
                    kSortformerRttm, kSortformerSummary, kSortformerDemo, 0.0},
        // Two voices, as the help promises, the whole recording at once or as a live stream.
        DiarizeCase{"lseend", "lseend", kWriteLseend, {"m/LSEENDTiny.mlmodelc"}, kLseendRttm, kLseendSummary,
                    kLseendDemo, 0.0},
        DiarizeCase{"lseendStream", "lseend", kWriteLseend, {"--stream", "m/LSEENDTiny.mlmodelc"}, kLseendRttm,
                    kLseendSummary, kLseendDemo, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::tooltest
