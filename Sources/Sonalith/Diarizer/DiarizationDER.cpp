/*
 * Scores a diarization hypothesis against a reference as a frame-based error rate. `compute`
 * checks its arguments and segment times, then collects the speaker labels of each side and the
 * latest end time, which fixes the frame count. It marks every speaker's active frames in a byte
 * grid and counts, for each hypothesis–reference pair, the frames where both speakers are active.
 * The Hungarian solver then maps speakers one to one so that the total overlap is as large as
 * possible. A collar mask drops frames near reference boundaries, and each remaining frame adds
 * its miss, false-alarm and confusion counts, which are turned into seconds. A segment hash that
 * treats 0 and -0 alike closes the file.
 */
#include "Sonalith/Diarizer/DiarizationDER.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "Sonalith/Shared/DecimalText.hpp"

namespace sonalith {
namespace {

// Caps the cells of the two activity grids together, about 1.07 billion one-byte cells.
constexpr std::int64_t maxGridCells = std::int64_t{1} << 30;
// Also bounds the square cost table of the speaker mapping to at most 4096 × 4096 entries.
constexpr std::int64_t maxSpeakers = 4096;
constexpr double int64Bound = 9223372036854775808.0;  // 2^63

// Labels in order of first appearance.
struct SpeakerList {
    std::vector<std::string> labels;
    std::unordered_map<std::string, std::int64_t> index;

    std::int64_t indexOf(const std::string& label) {
        // Inserts the next free index only for an unseen label; for "A", "B", "A" it returns 0, 1,
        // 0.
        const auto [found, isNew] = index.try_emplace(label, static_cast<std::int64_t>(labels.size()));
        if (isNew) labels.push_back(label);
        return found->second;
    }
    std::int64_t size() const { return static_cast<std::int64_t>(labels.size()); }
};

void checkArguments(double frameStep, double collar) {
    // `isfinite` also rejects not-a-number, and zero is rejected because it would be a divisor.
    if (!std::isfinite(frameStep) || frameStep <= 0) {
        throw std::invalid_argument("frameStep must be a finite number above 0 (got " + decimalText(frameStep) + ")");
    }
    // The negated comparison rejects not-a-number as well as negatives; an infinite collar is
    // allowed and masks every frame touched by a reference segment.
    if (!(collar >= 0)) {
        throw std::invalid_argument("collar must be 0 or greater (got " + decimalText(collar) + ")");
    }
}

void checkTimes(std::span<const DERSpeakerSegment> segments) {
    for (const DERSpeakerSegment& segment : segments) {
        for (const double time : {segment.start, segment.end}) {
            // Not-a-number times pass this check; later steps skip such segments because `start <
            // end` is false for them.
            if (std::isinf(time)) {
                throw std::invalid_argument("segment times must not be infinite (got " + decimalText(time) +
                                            " for speaker \"" + segment.speaker + "\")");
            }
        }
    }
}

// Collects the labels and raises `lastEnd` to the largest end seen; a not-a-number end never does.
void collectSpeakers(std::span<const DERSpeakerSegment> segments, SpeakerList& speakers, double& lastEnd) {
    for (const DERSpeakerSegment& segment : segments) {
        speakers.indexOf(segment.speaker);
        // `lastEnd` starts at 0, so segments ending before 0 leave it at 0.
        if (segment.end > lastEnd) lastEnd = segment.end;
    }
}

std::int64_t frameCount(double lastEnd, double frameStep) {
    // One frame more than the ceiling covers an end that rounds up; ending at 10 s with a step of
    // 0.5 s gives 21 frames.
    const double frames = std::ceil(lastEnd / frameStep) + 1;
    // Negated so that an infinite or not-a-number quotient also throws instead of overflowing the
    // cast.
    if (!(frames < int64Bound)) {
        throw std::invalid_argument("the recording ends at " + decimalText(lastEnd) +
                                    " s, beyond the 64-bit frame index at a step of " + decimalText(frameStep) + " s");
    }
    return static_cast<std::int64_t>(frames);
}

void checkSizes(std::int64_t numFrames, std::int64_t refSpeakers, std::int64_t hypSpeakers) {
    const std::int64_t speakers = std::max(refSpeakers, hypSpeakers);
    if (speakers > maxSpeakers) {
        throw std::invalid_argument("too many speakers to score: " + std::to_string(speakers) + " (limit " +
                                    std::to_string(maxSpeakers) + ")");
    }
    // Divides instead of multiplying so the check itself cannot overflow; `compute` calls this
    // only when at least one side has a speaker, so the divisor is above 0.
    if (numFrames > maxGridCells / (refSpeakers + hypSpeakers)) {
        throw std::invalid_argument("activity grids of " + std::to_string(numFrames) + " frames × " +
                                    std::to_string(refSpeakers + hypSpeakers) + " speakers exceed " +
                                    std::to_string(maxGridCells) + " cells; choose a longer frameStep");
    }
}

// A frame position clamped to [0, numFrames] before it becomes an integer, so far-off times cannot
// overflow the conversion; a not-a-number position gives an empty range.
std::int64_t clampedFrame(double position, std::int64_t numFrames) {
    // Zero, negative and not-a-number positions all give frame 0.
    if (std::isnan(position) || position <= 0) return 0;
    if (position >= static_cast<double>(numFrames)) return numFrames;
    return static_cast<std::int64_t>(position);
}

// Activity grid, frame by frame: grid[f × count + speaker].
std::vector<std::uint8_t> activityGrid(std::span<const DERSpeakerSegment> segments, SpeakerList& speakers,
                                       std::int64_t numFrames, double frameStep) {
    const std::int64_t count = speakers.size();
    // The product fits because `checkSizes` has already bounded it.
    std::vector<std::uint8_t> grid(static_cast<size_t>(numFrames * count), 0);
    for (const DERSpeakerSegment& segment : segments) {
        // Zero-length, reversed and not-a-number segments mark nothing, but their labels still
        // count as speakers.
        if (!(segment.start < segment.end)) continue;
        // `ceil(x − 0.5)` rounds to the nearest frame; start 1.24 and end 1.76 at step 0.1 give
        // frames 12 up to, not including, 18.
        const std::int64_t first = clampedFrame(std::ceil(segment.start / frameStep - 0.5), numFrames);
        const std::int64_t last = clampedFrame(std::ceil(segment.end / frameStep - 0.5), numFrames);
        // The label was already collected, so this only looks up its index.
        const std::int64_t speaker = speakers.indexOf(segment.speaker);
        for (std::int64_t f = first; f < last; ++f) grid[static_cast<size_t>(f * count + speaker)] = 1;
    }
    return grid;
}

// Frames to score: all but those within half the collar of a reference boundary, widened outward
// to whole frames. Hypothesis boundaries get no collar.
std::vector<std::uint8_t> collarMask(std::span<const DERSpeakerSegment> ref, std::int64_t numFrames, double frameStep,
                                     double collar) {
    std::vector<std::uint8_t> mask(static_cast<size_t>(numFrames), 1);
    // A zero collar scores every frame.
    if (collar <= 0) return mask;
    const double half = collar * 0.5;
    for (const DERSpeakerSegment& segment : ref) {
        if (!(segment.start < segment.end)) continue;
        for (const double boundary : {segment.start, segment.end}) {
            // Flooring the low edge and ceiling the high edge widens the excluded span outward;
            // boundary 2.0 with collar 0.25 at step 0.1 gives 18.75 → 18 and 21.25 → 22, masking
            // frames 18 to 21.
            const std::int64_t lo = clampedFrame(std::floor((boundary - half) / frameStep), numFrames);
            const std::int64_t hi = clampedFrame(std::ceil((half + boundary) / frameStep), numFrames);
            std::fill(mask.begin() + lo, mask.begin() + hi, 0);
        }
    }
    return mask;
}

void listActive(const std::vector<std::uint8_t>& grid, std::int64_t frame, std::int64_t count,
                std::vector<std::int64_t>& active) {
    active.clear();
    // Row `frame` of a grid laid out frame by frame with `count` speakers per row.
    const std::uint8_t* row = grid.data() + frame * count;
    for (std::int64_t s = 0; s < count; ++s) {
        if (row[s]) active.push_back(s);
    }
}

// overlap[h × R + r]: frames in which hypothesis speaker h and reference speaker r are both active.
std::vector<std::int64_t> overlapTable(const std::vector<std::uint8_t>& refGrid, std::int64_t refCount,
                                       const std::vector<std::uint8_t>& hypGrid, std::int64_t hypCount,
                                       std::int64_t numFrames) {
    std::vector<std::int64_t> overlap(static_cast<size_t>(hypCount * refCount), 0);
    std::vector<std::int64_t> activeRef;
    std::vector<std::int64_t> activeHyp;
    // Only the speakers active in each frame are visited, so the work grows with actual overlap
    // rather than with all pairs.
    for (std::int64_t f = 0; f < numFrames; ++f) {
        listActive(refGrid, f, refCount, activeRef);
        listActive(hypGrid, f, hypCount, activeHyp);
        for (const std::int64_t h : activeHyp) {
            for (const std::int64_t r : activeRef) ++overlap[static_cast<size_t>(h * refCount + r)];
        }
    }
    return overlap;
}

// Minimum-cost perfect assignment on an n × n table, row by row: the O(n³) shortest augmenting
// path method with row and column potentials (Kuhn-Munkres as Jonker and Volgenant arrange it).
// Columns are scanned upwards with strict comparisons, so among equal costs the lowest column wins.
// Returns, per row, its column.
std::vector<std::int64_t> hungarianSolve(const std::vector<std::int64_t>& costSquare, std::int64_t n) {
    if (n == 0) return {};
    constexpr std::int64_t inf = (std::int64_t{1} << 61) - 1;
    const auto size = static_cast<size_t>(n + 1);
    // Arrays are 1-based, with index 0 as a virtual column; `p[j]` is the row held by column `j`,
    // and `way[j]` is the column before it on the current augmenting path.
    std::vector<std::int64_t> u(size, 0), v(size, 0), p(size, 0), way(size, 0);
    for (std::int64_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::int64_t j0 = 0;
        std::vector<std::int64_t> minv(size, inf);
        std::vector<char> used(size, 0);
        // Grows a shortest-path tree from the new row until it reaches a free column, shifting the
        // potentials by the smallest reduced cost `delta` at each step.
        do {
            used[j0] = 1;
            const std::int64_t i0 = p[j0];
            std::int64_t delta = inf;
            std::int64_t j1 = 0;
            for (std::int64_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const std::int64_t cur = costSquare[static_cast<size_t>((i0 - 1) * n + (j - 1))] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::int64_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks back along `way` and shifts each row one column along the path, which adds the new
        // row to the matching.
        do {
            const std::int64_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::int64_t> assignment(static_cast<size_t>(n), -1);
    // Turns the column-to-row table into a row-to-column result.
    for (std::int64_t j = 1; j <= n; ++j) {
        if (p[j] != 0) assignment[static_cast<size_t>(p[j] - 1)] = j - 1;
    }
    return assignment;
}

// Per hypothesis speaker, its reference speaker, or −1. Pairs without overlap stay unmapped.
std::vector<std::int64_t> mapSpeakers(const std::vector<std::int64_t>& overlap, std::int64_t hypCount,
                                      std::int64_t refCount) {
    const std::int64_t n = std::max(hypCount, refCount);
    // Overlaps [[5, 2], [4, 0]] give most = 5 and costs [[0, 3], [1, 5]]; the solver pairs h0 with
    // r1 and h1 with r0 (cost 4, overlap 6) rather than the diagonal (cost 5, overlap 5).
    const std::int64_t most = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    // Filler rows and columns cost as much as zero overlap, so least cost is most overlap.
    std::vector<std::int64_t> cost(static_cast<size_t>(n * n), most);
    for (std::int64_t h = 0; h < hypCount; ++h) {
        for (std::int64_t r = 0; r < refCount; ++r) {
            cost[static_cast<size_t>(h * n + r)] = most - overlap[static_cast<size_t>(h * refCount + r)];
        }
    }
    const std::vector<std::int64_t> assignment = hungarianSolve(cost, n);
    std::vector<std::int64_t> mapped(static_cast<size_t>(hypCount), -1);
    for (std::int64_t h = 0; h < hypCount; ++h) {
        const std::int64_t c = assignment[static_cast<size_t>(h)];
        // Drops filler columns when there are more hypothesis than reference speakers, and pairs
        // with no common frame.
        if (c >= 0 && c < refCount && overlap[static_cast<size_t>(h * refCount + c)] > 0) {
            mapped[static_cast<size_t>(h)] = c;
        }
    }
    return mapped;
}

struct FrameCounts {
    std::int64_t miss = 0;
    std::int64_t falseAlarm = 0;
    std::int64_t confusion = 0;
    std::int64_t ref = 0;
};

FrameCounts countFrames(const std::vector<std::uint8_t>& refGrid, std::int64_t refCount,
                        const std::vector<std::uint8_t>& hypGrid, std::int64_t hypCount,
                        const std::vector<std::int64_t>& mapped, const std::vector<std::uint8_t>& mask) {
    FrameCounts counts;
    std::vector<std::int64_t> activeRef;
    std::vector<std::int64_t> activeHyp;
    for (std::int64_t t = 0; t < static_cast<std::int64_t>(mask.size()); ++t) {
        if (!mask[static_cast<size_t>(t)]) continue;
        listActive(refGrid, t, refCount, activeRef);
        listActive(hypGrid, t, hypCount, activeHyp);
        // In each scored frame k reference and j hypothesis speakers are active, and i counts
        // hypothesis speakers whose mapped reference is also active; the mapping is one to one, so
        // i ≤ min(j, k).
        const auto k = static_cast<std::int64_t>(activeRef.size());
        const auto j = static_cast<std::int64_t>(activeHyp.size());
        std::int64_t i = 0;
        for (const std::int64_t h : activeHyp) {
            const std::int64_t r = mapped[static_cast<size_t>(h)];
            if (r >= 0 && refGrid[static_cast<size_t>(t * refCount + r)]) ++i;
        }
        // With k = 2, j = 1 and a correctly mapped hypothesis speaker, the frame adds 1 miss, no
        // false alarm and no confusion.
        counts.miss += std::max<std::int64_t>(k - j, 0);
        counts.falseAlarm += std::max<std::int64_t>(j - k, 0);
        counts.confusion += std::min(j, k) - i;
        // Only unmasked frames add reference speech, so the collar shrinks the denominator as
        // well.
        counts.ref += k;
    }
    return counts;
}

}  // namespace

DERResult DiarizationDER::compute(std::span<const DERSpeakerSegment> ref, std::span<const DERSpeakerSegment> hyp,
                                  double frameStep, double collar) {
    checkArguments(frameStep, collar);
    checkTimes(ref);
    checkTimes(hyp);
    SpeakerList refSpeakers;
    SpeakerList hypSpeakers;
    double lastEnd = 0;
    collectSpeakers(ref, refSpeakers, lastEnd);
    collectSpeakers(hyp, hypSpeakers, lastEnd);
    const std::int64_t numFrames = frameCount(lastEnd, frameStep);
    // Runs after `frameCount`, so an overflowing end still throws even when no segment has a
    // label; otherwise a default-constructed result is returned.
    if (refSpeakers.size() == 0 && hypSpeakers.size() == 0) return DERResult{};
    checkSizes(numFrames, refSpeakers.size(), hypSpeakers.size());

    const auto refGrid = activityGrid(ref, refSpeakers, numFrames, frameStep);
    const auto hypGrid = activityGrid(hyp, hypSpeakers, numFrames, frameStep);
    const auto overlap = overlapTable(refGrid, refSpeakers.size(), hypGrid, hypSpeakers.size(), numFrames);
    const auto mapped = mapSpeakers(overlap, hypSpeakers.size(), refSpeakers.size());
    const auto mask = collarMask(ref, numFrames, frameStep, collar);
    const FrameCounts counts = countFrames(refGrid, refSpeakers.size(), hypGrid, hypSpeakers.size(), mapped, mask);

    DERResult result;
    // Frame counts times the step give seconds.
    result.miss = static_cast<double>(counts.miss) * frameStep;
    result.falseAlarm = static_cast<double>(counts.falseAlarm) * frameStep;
    result.confusion = static_cast<double>(counts.confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(counts.ref) * frameStep;
    // When the reference has no scored speech, `der` keeps its default and no division by zero
    // happens.
    if (result.totalRefSpeech > 0) {
        result.der = (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech;
    }
    for (size_t h = 0; h < mapped.size(); ++h) {
        // Only mapped hypothesis labels appear, each keyed to its reference label.
        if (mapped[h] >= 0) result.mapping[hypSpeakers.labels[h]] = refSpeakers.labels[static_cast<size_t>(mapped[h])];
    }
    return result;
}

}  // namespace sonalith

size_t std::hash<sonalith::DERSpeakerSegment>::operator()(const sonalith::DERSpeakerSegment& segment) const noexcept {
    // 0 and -0 are equal segments, so they must hash alike.
    const auto timeHash = [](double time) { return std::hash<double>{}(time == 0 ? 0.0 : time); };
    size_t hash = std::hash<std::string>{}(segment.speaker);
    // Mixes speaker, start and end in that order with the usual golden-ratio combine, so swapping
    // start and end changes the hash.
    hash ^= timeHash(segment.start) + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
    hash ^= timeHash(segment.end) + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
    return hash;
}
