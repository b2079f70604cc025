// Keyword spotting over CTC outputs: the Viterbi recursion on the blank-interleaved keyword
// (blank, x1, blank, x2, ..., xK, blank) with a free start state and wildcard positions.
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include <algorithm>

namespace sonalith::CtcDPAlgorithm {
namespace {

// A chosen predecessor score at or below this value marks a state no path has reached; advanceRow
// resets such states instead of adding an emission to them.
constexpr float kUnreachable = -1.7014117e38f;

enum class SymbolKind { token, blank, wildcard };

struct ExpandedSymbol {
    SymbolKind kind = SymbolKind::blank;
    int64_t id = 0;
};

// K keyword tokens give 2K + 1 symbols: token j sits at index 2j - 1 and its following blank at
// 2j, so [7, 9] becomes blank, 7, blank, 9, blank. Wildcard ids become wildcard symbols with id 0.
std::vector<ExpandedSymbol> buildExpandedSequence(const std::vector<int64_t>& keywordTokens) {
    std::vector<ExpandedSymbol> expanded{{SymbolKind::blank, 0}};
    for (int64_t id : keywordTokens) {
        if (id == ContextBiasingConstants::wildcardTokenId) {
            expanded.push_back({SymbolKind::wildcard, 0});
        } else {
            expanded.push_back({SymbolKind::token, id});
        }
        expanded.push_back({SymbolKind::blank, 0});
    }
    return expanded;
}

// Wildcards cost nothing on any frame. A blank id outside the frame also costs nothing, while a
// token id outside it scores negativeScore.
float emission(const ExpandedSymbol& symbol, const std::vector<float>& frame, int64_t blankId) {
    const auto inFrame = [&](int64_t id) { return id >= 0 && static_cast<size_t>(id) < frame.size(); };
    switch (symbol.kind) {
    case SymbolKind::blank: return inFrame(blankId) ? frame[static_cast<size_t>(blankId)] : 0.0f;
    case SymbolKind::wildcard: return 0.0f;
    case SymbolKind::token: return inFrame(symbol.id) ? frame[static_cast<size_t>(symbol.id)] : negativeScore;
    }
    return negativeScore;
}

// A repeated token needs a blank between its occurrences, and two wildcards never merge.
bool skipAllowed(const std::vector<ExpandedSymbol>& expanded, size_t s) {
    // Skipping from s - 2 jumps over a blank. For tokens [5, 5], the second 5 at index 3 cannot be
    // reached from index 1, so the path has to pass through the blank between them.
    if (s < 2) return false;
    const ExpandedSymbol& current = expanded[s];
    const ExpandedSymbol& before = expanded[s - 2];
    switch (current.kind) {
    case SymbolKind::token: return before.kind != SymbolKind::token || before.id != current.id;
    case SymbolKind::wildcard: return before.kind != SymbolKind::wildcard;
    case SymbolKind::blank: return false;
    }
    return false;
}

// One row of the expanded tables.
struct Row {
    // The best log score of a path ending in this state at the current frame.
    std::vector<float> score;
    // The frame at which that path began, carried along from state 0.
    std::vector<int64_t> start;
    // The row at which that path last emitted a token or a wildcard.
    std::vector<int64_t> lastMatch;

    explicit Row(size_t states) : score(states, negativeScore), start(states, 0), lastMatch(states, 0) {}
};

void advanceRow(const Row& previous, Row& current, const std::vector<ExpandedSymbol>& expanded,
                const std::vector<float>& frame, int64_t blankId, int64_t t) {
    // State 0 is reopened with score 0 on every frame, so a keyword may begin anywhere without
    // paying for earlier frames. A path entering state 1 at row t + 1 carries start t, the 0-based
    // index of its first frame, while lastMatch holds a row number, one past the 0-based index of
    // its last non-blank frame.
    current.score[0] = 0.0f;
    current.start[0] = t;
    current.lastMatch[0] = 0;
    for (size_t s = 1; s < expanded.size(); ++s) {
        const float stay = previous.score[s];
        const float advance = previous.score[s - 1];
        const float skip = skipAllowed(expanded, s) ? previous.score[s - 2] : negativeScore;
        size_t source = s;
        float chosen = stay;
        // Ties go to staying, then to advancing; the skip is taken only when it is strictly
        // better.
        if (!(stay >= advance)) {
            source = s - 1;
            chosen = advance;
        }
        if (skip > chosen) {
            source = s - 2;
            chosen = skip;
        }
        if (chosen <= kUnreachable) {
            current.score[s] = negativeScore;
            current.start[s] = 0;
            current.lastMatch[s] = 0;
            continue;
        }
        current.score[s] = emission(expanded[s], frame, blankId) + chosen;
        current.start[s] = previous.start[source];
        // Blanks keep the predecessor's lastMatch, so trailing blanks do not push the detection's
        // end later.
        current.lastMatch[s] = expanded[s].kind == SymbolKind::blank ? previous.lastMatch[source] : t;
    }
}

// Keyword position j ends either on its token or on the blank after it; the blank wins only
// when strictly better.
void foldRow(const Row& row, Tables& tables, size_t t, size_t keywordLength) {
    // Column 0 is never written here and keeps the 0 set by fillDPTable.
    for (size_t j = 1; j <= keywordLength; ++j) {
        const size_t onToken = 2 * j - 1;
        const size_t taken = row.score[2 * j] > row.score[onToken] ? 2 * j : onToken;
        tables.dp[t][j] = row.score[taken];
        tables.backtrack[t][j] = row.start[taken];
        tables.lastMatch[t][j] = row.lastMatch[taken];
    }
}

}  // namespace

int64_t nonWildcardCount(const std::vector<int64_t>& keywordTokens) {
    return std::count_if(keywordTokens.begin(), keywordTokens.end(),
                         [](int64_t id) { return id != ContextBiasingConstants::wildcardTokenId; });
}

// The tables have frames + 1 rows and length + 1 columns; row t holds the scores after frames 0 to
// t - 1. Row 0 comes from a start row where only state 0 is reachable. The two rows swap on each
// frame, and advanceRow writes every state of current, so no stale value survives.
Tables fillDPTable(const std::vector<std::vector<float>>& logProbs, const std::vector<int64_t>& keywordTokens,
                   int64_t blankId) {
    const size_t frames = logProbs.size();
    const size_t length = keywordTokens.size();
    Tables tables{std::vector<std::vector<float>>(frames + 1, std::vector<float>(length + 1, negativeScore)),
                  std::vector<std::vector<int64_t>>(frames + 1, std::vector<int64_t>(length + 1, 0)),
                  std::vector<std::vector<int64_t>>(frames + 1, std::vector<int64_t>(length + 1, 0))};
    for (auto& row : tables.dp) row[0] = 0.0f;
    // An empty keyword returns the zero column and negativeScore everywhere else.
    if (length == 0) return tables;
    const std::vector<ExpandedSymbol> expanded = buildExpandedSequence(keywordTokens);
    Row previous(expanded.size());
    Row current(expanded.size());
    previous.score[0] = 0.0f;
    foldRow(previous, tables, 0, length);
    for (size_t t = 1; t <= frames; ++t) {
        advanceRow(previous, current, expanded, logProbs[t - 1], blankId, static_cast<int64_t>(t));
        foldRow(current, tables, t, length);
        std::swap(previous, current);
    }
    return tables;
}

std::vector<Detection> mergeOverlappingDetections(std::vector<Detection> detections) {
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; });
    std::vector<Detection> merged;
    for (const Detection& detection : detections) {
        if (merged.empty() || merged.back().endFrame < detection.startFrame) {
            merged.push_back(detection);
            continue;
        }
        Detection& last = merged.back();
        if (detection.score > last.score) last.startFrame = detection.startFrame;
        last.score = std::max(last.score, detection.score);
        last.endFrame = std::max(last.endFrame, detection.endFrame);
    }
    return merged;
}

// Scores are divided by the number of non-wildcard tokens, or by 1 when all are wildcards, so a
// total of -6.0 over three tokens is -2.0. A row is a detection when its score is at least that of
// the row before, strictly above that of the row after and at least minScore, so on a plateau only
// its last row counts. Rows start at length, because a shorter stretch cannot hold every keyword
// position.
std::vector<Detection> ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                           const std::vector<int64_t>& keywordTokens, float minScore,
                                           bool mergeOverlap, int64_t blankId) {
    const size_t frames = logProbs.size();
    const size_t length = keywordTokens.size();
    // Nothing is spotted for an empty keyword, no frames, or fewer frames than keyword tokens.
    if (length == 0 || frames == 0 || frames < length) return {};
    const Tables tables = fillDPTable(logProbs, keywordTokens, blankId);
    const int64_t tokens = nonWildcardCount(keywordTokens);
    const float divisor = tokens == 0 ? 1.0f : static_cast<float>(tokens);
    const auto normalised = [&](size_t row) { return tables.dp[row][length] / divisor; };
    std::vector<Detection> detections;
    for (size_t i = length; i <= frames; ++i) {
        const float score = normalised(i);
        const float previous = i > length ? normalised(i - 1) : negativeScore;
        const float next = i < frames ? normalised(i + 1) : negativeScore;
        if (previous <= score && next < score && score >= minScore) {
            detections.push_back({score, tables.backtrack[i][length], tables.lastMatch[i][length]});
        }
    }
    // When no row is a peak, the first row with the highest score is taken if it reaches minScore.
    if (detections.empty()) {
        size_t best = length;
        for (size_t i = length + 1; i <= frames; ++i) {
            if (normalised(i) > normalised(best)) best = i;
        }
        if (normalised(best) >= minScore) {
            detections.push_back({normalised(best), tables.backtrack[best][length], tables.lastMatch[best][length]});
        }
    }
    // Merging is optional; without it, overlapping detections stay separate.
    return mergeOverlap ? mergeOverlappingDetections(std::move(detections)) : detections;
}

}  // namespace sonalith::CtcDPAlgorithm
