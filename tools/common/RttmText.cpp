/*
 * Turns an engine's speaker turns into RTTM lines and a per-speaker speech summary. Each turn is
 * checked, rounded to whole milliseconds and sorted by time, and speakers are renamed spk1,
 * spk2... in the order they first speak. `rttmReport` builds both texts, and `printRttm` sends the
 * RTTM lines through `ReportLines` and the summary to standard error. All later arithmetic is on
 * integer milliseconds, so durations and per-speaker totals are exact.
 */
#include "common/RttmText.hpp"

#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>
#include <utility>

namespace sonalith::tools {

const char* const kRttmHelp =
    "Standard output is RTTM, one line per turn in time order:\n"
    "  SPEAKER <file-id> 1 <onset> <duration> <NA> <NA> <speaker> <NA> <NA>\n"
    "<file-id> is the audio file's name without folder and extension (whitespace becomes \"_\"), 1 the\n"
    "channel; <onset> and <duration> are seconds with 3 decimals; <speaker> is spk1, spk2... in the\n"
    "order the speakers first speak. Standard error gets \"speaker <speaker> <seconds of speech>\" for\n"
    "each speaker, or \"no speech found\".";

namespace {

// Far beyond any recording, and small enough that its milliseconds stay exact in a double.
constexpr double kLatestSeconds = 1e12;

struct RttmTurn {
    std::string speaker;  // the engine's name until the turns are labelled
    std::int64_t onsetMs = 0;
    std::int64_t endMs = 0;
};

// C0 controls, DEL and C1 controls.
bool isControl(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

std::string millisecondsText(std::int64_t milliseconds) {
    char text[32];
    // Only non-negative values reach this: 1234 gives "1.234", 5 gives "0.005".
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(milliseconds / 1000),
                  static_cast<long long>(milliseconds % 1000));
    return text;
}

RttmTurn roundedTurn(SpeakerTurn turn) {
    // NaN fails both comparisons and is refused.
    const auto isTime = [](double seconds) { return seconds >= 0.0 && seconds <= kLatestSeconds; };
    const std::string where = "cannot write the turn of speaker \"" + turn.speaker + "\" from " +
                              decimalText(turn.startSeconds) + " to " + decimalText(turn.endSeconds) + " seconds: ";
    if (!isTime(turn.startSeconds) || !isTime(turn.endSeconds)) {
        throw std::invalid_argument(where + "a time must be from 0 to " + decimalText(kLatestSeconds) + " seconds");
    }
    // Checked on seconds, before rounding. `llround` never reverses order, so the rounded end is
    // never before the onset: 0.0004 to 0.0006 becomes 0 to 1 ms.
    if (turn.endSeconds < turn.startSeconds) throw std::invalid_argument(where + "it ends before it starts");
    // The largest time, 1e12 seconds, becomes 1e15 ms, which fits in an int64.
    return {std::move(turn.speaker), std::llround(turn.startSeconds * 1000.0), std::llround(turn.endSeconds * 1000.0)};
}

// Time order, then the engine's order; speakers then take spk1, spk2… as they first speak.
std::vector<RttmTurn> labelledTurns(std::vector<SpeakerTurn> turns) {
    std::vector<RttmTurn> rounded;
    rounded.reserve(turns.size());
    for (SpeakerTurn& turn : turns) rounded.push_back(roundedTurn(std::move(turn)));
    // The stable sort keeps the engine's order for turns with equal onset and end.
    std::stable_sort(rounded.begin(), rounded.end(), [](const RttmTurn& a, const RttmTurn& b) {
        return std::pair(a.onsetMs, a.endMs) < std::pair(b.onsetMs, b.endMs);
    });
    std::map<std::string, std::string> labels;
    for (RttmTurn& turn : rounded) {
        // `try_emplace` adds an engine name only the first time it is seen, and the map's size
        // after that addition gives the number. For engine names B, A, B in time order, this gives
        // spk1, spk2, spk1.
        auto [label, isNew] = labels.try_emplace(turn.speaker);
        if (isNew) label->second = "spk" + std::to_string(labels.size());
        turn.speaker = label->second;
    }
    return rounded;
}

std::string summaryText(const std::vector<RttmTurn>& turns) {
    if (turns.empty()) return "no speech found\n";
    std::vector<std::pair<std::string, std::int64_t>> speech;  // in the order the speakers first speak
    for (const RttmTurn& turn : turns) {
        // A linear search keeps first-speaking order, which a map keyed by label would lose
        // ("spk10" sorts before "spk2").
        auto entry = std::find_if(speech.begin(), speech.end(), [&](const auto& e) { return e.first == turn.speaker; });
        if (entry == speech.end()) entry = speech.insert(speech.end(), {turn.speaker, 0});
        entry->second += turn.endMs - turn.onsetMs;
    }
    std::string text;
    for (const auto& [speaker, milliseconds] : speech) {
        text += "speaker " + speaker + " " + millisecondsText(milliseconds) + "\n";
    }
    return text;
}

}  // namespace

std::string rttmFileId(const std::filesystem::path& audioFile) {
    const std::string stem = audioFile.filename().stem().string();
    // An empty stem, as for a path ending in a separator, gives the RTTM placeholder.
    if (stem.empty()) return "<NA>";
    std::string id;
    TextRules::forEachScalar(stem, [&](const TextRules::Scalar& scalar, size_t offset) {
        // Each invalid scalar, control character or whitespace becomes a single '_', so "my
        // talk.wav" gives "my_talk" and the id stays one field.
        if (!scalar.isValid || isControl(scalar.value) || TextRules::isWhiteSpace(scalar.value)) {
            id += '_';
        } else {
            id.append(stem, offset, scalar.length);
        }
    });
    return id;
}

RttmReport rttmReport(const std::filesystem::path& audioFile, std::vector<SpeakerTurn> turns) {
    const std::vector<RttmTurn> labelled = labelledTurns(std::move(turns));
    const std::string fileId = rttmFileId(audioFile);
    // Built from the labelled turns, so the summary names spk1, spk2... and not the engine's
    // names.
    RttmReport report{.summary = summaryText(labelled)};
    for (const RttmTurn& turn : labelled) {
        report.turns += "SPEAKER " + fileId + " 1 " + millisecondsText(turn.onsetMs) + " " +
                        millisecondsText(turn.endMs - turn.onsetMs) + " <NA> <NA> " + turn.speaker + " <NA> <NA>\n";
    }
    return report;
}

void printRttm(const std::filesystem::path& audioFile, std::vector<SpeakerTurn> turns, const ReportLines& lines) {
    const RttmReport report = rttmReport(audioFile, std::move(turns));
    lines.print(report.turns);
    // Standard output is flushed before standard error is written, so that when both reach one
    // terminal the RTTM lines come before the summary.
    std::cout.flush();
    std::fputs(report.summary.c_str(), stderr);
}

}  // namespace sonalith::tools
