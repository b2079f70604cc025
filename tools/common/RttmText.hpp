#pragma once

// The one output of the diarization tools: RTTM, the text diarization scorers read. Standard
// output gets one line per turn, in time order,
//   SPEAKER <file-id> 1 <onset> <duration> <NA> <NA> <speaker> <NA> <NA>
// and standard error a summary: "speaker <speaker> <seconds of speech>" per speaker, or
// "no speech found". The file-id is the audio file's name without folder and extension, with
// every whitespace or control character (and any byte that is not UTF-8) written as "_", so the
// fields always split on whitespace. Onsets and durations are whole milliseconds with 3 decimals:
// onset and end are each rounded once, so onset + duration is the rounded end. Speakers are
// "spk1", "spk2"… in the order they first speak, whatever the engine calls them.

#include "common/ReportLines.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonalith::tools {

// One turn of one speaker as a diarizer reports it, under the diarizer's own name for the speaker.
struct SpeakerTurn {
    std::string speaker;
    double startSeconds = 0.0;
    double endSeconds = 0.0;
};

// What every diarization tool's --help says about its output, to end its description with.
extern const char* const kRttmHelp;

// The text of a run's result: RTTM lines for standard output, the summary for standard error.
struct RttmReport {
    std::string turns;
    std::string summary;
};

// The file-id field for `audioFile`: "meeting 1.wav" gives "meeting_1"; a path without a file
// name gives "<NA>".
std::string rttmFileId(const std::filesystem::path& audioFile);

// The report of `turns`, heard in `audioFile`, in any order. Throws std::invalid_argument naming
// the speaker and the times for a turn whose start or end is not a time from 0 to 10^12 seconds,
// or that ends before it starts: the engine lost track, and a scorer must not read it.
RttmReport rttmReport(const std::filesystem::path& audioFile, std::vector<SpeakerTurn> turns);

// Writes `rttmReport(audioFile, turns)`: the turns where `lines` go (standard output unless a
// file the tool writes is standard output), the summary to standard error.
void printRttm(const std::filesystem::path& audioFile, std::vector<SpeakerTurn> turns,
               const ReportLines& lines = ReportLines(std::nullopt));

}  // namespace sonalith::tools
