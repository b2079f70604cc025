// Joining the token streams of neighbouring chunks and cleaning the seams afterwards.
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"

#include "Sonalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace sonalith {
namespace {

using TokenRecord = ChunkProcessor::TokenRecord;

// Seconds per encoder frame. A token's time is its frame timestamp times this.
constexpr double kFrameSeconds = 0.08;

// `index` is the token's position in its whole chunk. `start` and `end` span its one frame in
// seconds.
struct IndexedToken {
    size_t index = 0;
    TokenRecord token;
    double start = 0;
    double end = 0;
};

struct IndexPair {
    size_t left = 0;
    size_t right = 0;
};

// Collects the scalar values of the text in order.
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> result;
    TextRules::forEachScalar(text, [&](const TextRules::Scalar& scalar, size_t) { result.push_back(scalar.value); });
    return result;
}

// True for Unicode general categories P (punctuation) and S (symbols).
bool isPunctuationOrSymbol(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// Space, tab or punctuation. Unlike the test above, symbols do not count here.
bool isPunctuationOrWhitespace(char32_t c) {
    return TextRules::isSpaceOrTab(c) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

// Keeps the span from the first to the last scalar that is not punctuation or whitespace. For
// example, " hello," gives "hello", and all-punctuation text gives an empty string.
std::string trimmedCore(std::string_view text) {
    size_t begin = text.size();
    size_t end = 0;
    TextRules::forEachScalar(text, [&](const TextRules::Scalar& scalar, size_t offset) {
        if (isPunctuationOrWhitespace(scalar.value)) {
            return;
        }
        begin = std::min(begin, offset);
        end = offset + scalar.length;
    });
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

// Tests the last grapheme cluster, not the last byte.
bool endsSentence(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    const std::vector<std::string> characters = graphemeClusters(text);
    const std::string& last = characters.back();
    return last == "." || last == "?" || last == "!" || last == ":";
}

// The caller must already have checked that `safeIds` holds a set.
bool isSpliceSafe(const ChunkProcessor::SpliceSafeIds& safeIds, int token) {
    return safeIds->contains(token);
}

// Searches backward from `endingAt` inclusive down to 0. The `i-- > 0` form stops at 0 without
// unsigned wrap-around.
std::optional<size_t> wordInitialIndex(const std::vector<TokenRecord>& tokens, size_t endingAt,
                                       const std::unordered_set<int>& safeIds) {
    for (size_t i = endingAt + 1; i-- > 0;) {
        if (safeIds.contains(tokens[i].token)) {
            return i;
        }
    }
    return std::nullopt;
}

// Erases from the last word-start token through the end. Returns false, leaving `tokens`
// unchanged, when there is none.
bool popSeamWord(std::vector<TokenRecord>& tokens, const std::unordered_set<int>& safeIds) {
    for (size_t i = tokens.size(); i-- > 0;) {
        if (safeIds.contains(tokens[i].token)) {
            tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.end());
            return true;
        }
    }
    return false;
}

template <typename Range>
void append(std::vector<TokenRecord>& to, const Range& from, size_t begin, size_t end) {
    if (begin < end) {
        to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
                  from.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

// After the last matched pair (left[lastLeft], right[lastRight]) the right chunk goes on. Where its
// tail begins inside a word, the word is taken whole from one chunk: from the right one when the
// word's start lies within it and the merge's own last word can be given up, else finished from the
// left one, the right tail resuming at its next word start.
void appendTail(std::vector<TokenRecord>& merged, const std::vector<TokenRecord>& left,
                const std::vector<TokenRecord>& right, size_t lastLeft, size_t lastRight,
                const ChunkProcessor::SpliceSafeIds& safeIds) {
    // Nothing follows the last match when it is right's final token.
    const size_t tail = lastRight + 1;
    if (tail >= right.size()) {
        return;
    }
    // With no table, or a right tail that begins at a safe token, the tail is appended as is.
    if (!safeIds || isSpliceSafe(safeIds, right[tail].token)) {
        append(merged, right, tail, right.size());
        return;
    }
    // The right word's start is searched only up to the last matched token. It is used only if the
    // merge can give up its own last word.
    const std::optional<size_t> wordStart = wordInitialIndex(right, lastRight, *safeIds);
    if (wordStart && popSeamWord(merged, *safeIds)) {
        append(merged, right, *wordStart, right.size());
        return;
    }
    // Finishes the word from the left chunk, up to the left's next word start.
    for (size_t i = lastLeft + 1; i < left.size() && !isSpliceSafe(safeIds, left[i].token); ++i) {
        merged.push_back(left[i]);
    }
    // Skips right's copy of that word's rest. If right has no later word start, its whole tail is
    // appended anyway.
    size_t resume = tail;
    while (resume < right.size() && !isSpliceSafe(safeIds, right[resume].token)) {
        ++resume;
    }
    append(merged, right, resume == right.size() ? tail : resume, right.size());
}

// Matched tokens come from the left chunk; between two matches, the chunk with more tokens there
// gives them (the left one on a tie).
std::vector<TokenRecord> mergeUsingMatches(const std::vector<IndexPair>& matches,
                                           const std::vector<IndexedToken>& overlapLeft,
                                           const std::vector<IndexedToken>& overlapRight,
                                           const std::vector<TokenRecord>& left, const std::vector<TokenRecord>& right,
                                           const ChunkProcessor::SpliceSafeIds& safeIds) {
    // Converts overlap-region positions to whole-chunk indices.
    std::vector<size_t> leftIndices;
    std::vector<size_t> rightIndices;
    for (const IndexPair& match : matches) {
        leftIndices.push_back(overlapLeft[match.left].index);
        rightIndices.push_back(overlapRight[match.right].index);
    }
    std::vector<TokenRecord> merged;
    // Everything in left before the first match is kept.
    append(merged, left, 0, leftIndices.front());
    for (size_t m = 0; m < matches.size(); ++m) {
        merged.push_back(left[leftIndices[m]]);
        if (m + 1 < matches.size()) {
            // Worked example: left indices 3 and 6 give a gap of 2, and right indices 1 and 5 give
            // 3, so the right chunk supplies its 3 tokens.
            const size_t gapLeft = leftIndices[m + 1] > leftIndices[m] + 1 ? leftIndices[m + 1] - leftIndices[m] - 1 : 0;
            const size_t gapRight =
                rightIndices[m + 1] > rightIndices[m] + 1 ? rightIndices[m + 1] - rightIndices[m] - 1 : 0;
            if (gapRight > gapLeft) {
                append(merged, right, rightIndices[m] + 1, rightIndices[m + 1]);
            } else {
                append(merged, left, leftIndices[m] + 1, leftIndices[m + 1]);
            }
        }
    }

    // The last match decides where the tail joins.
    appendTail(merged, left, right, leftIndices.back(), rightIndices.back(), safeIds);
    return merged;
}

// The tokens of each chunk that may overlap the other one in time, with their chunk indices.
struct OverlapRegions {
    std::vector<IndexedToken> left;
    std::vector<IndexedToken> right;
};

// Left tokens whose frame ends after rightStart − overlap, and right tokens starting before
// leftEnd + overlap. For example, with rightStart 10.0 and overlap 2.0, a left token at 7.96 s
// (ending 8.04) is in, and one at 7.92 (ending 8.00) is out.
OverlapRegions overlapRegions(const std::vector<TokenRecord>& left, const std::vector<TokenRecord>& right,
                              double leftEnd, double rightStart, double overlapSeconds) {
    OverlapRegions regions;
    for (size_t i = 0; i < left.size(); ++i) {
        const double start = left[i].timestamp * kFrameSeconds;
        if (start + kFrameSeconds > rightStart - overlapSeconds) {
            regions.left.push_back({i, left[i], start, start + kFrameSeconds});
        }
    }
    for (size_t i = 0; i < right.size(); ++i) {
        const double start = right[i].timestamp * kFrameSeconds;
        if (start < leftEnd + overlapSeconds) {
            regions.right.push_back({i, right[i], start, start + kFrameSeconds});
        }
    }
    return regions;
}

// Two overlap tokens match when they are the same token (or case variants of one word) and start
// less than half the overlap apart.
struct TokenMatch {
    double toleranceSeconds;
    const ChunkProcessor::CaseVariantIds& caseVariantIds;

    bool operator()(const IndexedToken& a, const IndexedToken& b) const {
        // The tolerance is strict, so tokens exactly half the overlap apart do not match.
        return isSameWord(a.token.token, b.token.token) && std::abs(a.start - b.start) < toleranceSeconds;
    }

    bool isSameWord(int first, int second) const {
        if (first == second) {
            return true;
        }
        // With no table, only identical ids are the same word.
        if (!caseVariantIds || caseVariantIds->empty()) {
            return false;
        }
        const auto a = caseVariantIds->find(first);
        const auto b = caseVariantIds->find(second);
        // Both ids must be in the table and share a canonical id.
        return a != caseVariantIds->end() && b != caseVariantIds->end() && a->second == b->second;
    }
};

// The longest diagonal run of matching pairs; among equally long runs the first one found.
std::vector<IndexPair> longestMatchingRun(const OverlapRegions& regions, const TokenMatch& matches) {
    // Tries every starting pair. The strict `>` keeps the earliest run among runs of equal length.
    std::vector<IndexPair> bestRun;
    for (size_t i = 0; i < regions.left.size(); ++i) {
        for (size_t j = 0; j < regions.right.size(); ++j) {
            std::vector<IndexPair> run;
            for (size_t a = i, b = j; a < regions.left.size() && b < regions.right.size() &&
                                      matches(regions.left[a], regions.right[b]);
                 ++a, ++b) {
                run.push_back({a, b});
            }
            if (run.size() > bestRun.size()) {
                bestRun = std::move(run);
            }
        }
    }
    return bestRun;
}

// Each match from `SequenceMatcher` becomes a pair of its start indices in the two regions.
std::vector<IndexPair> commonSubsequence(const OverlapRegions& regions, const TokenMatch& matches) {
    std::vector<IndexPair> pairs;
    const std::vector<SequenceMatch> common =
        SequenceMatcher::findLongestCommonSubsequence(regions.left, regions.right, matches);
    for (const SequenceMatch& match : common) {
        pairs.push_back({static_cast<size_t>(match.leftStartIndex), static_cast<size_t>(match.rightStartIndex)});
    }
    return pairs;
}

// Without matches the chunks are cut at the midpoint of their overlap, each cut moved forward to a
// word start where the splice-safe ids allow.
std::vector<TokenRecord> midpointCut(const std::vector<TokenRecord>& left, const std::vector<TokenRecord>& right,
                                     double leftEnd, double rightStart, const ChunkProcessor::SpliceSafeIds& safeIds) {
    // The midpoint in seconds between right's first token and left's end. This path is reached
    // only when the two overlap.
    const double middle = (leftEnd + rightStart) / 2;
    auto firstAtOrAfter = [&](const std::vector<TokenRecord>& tokens) {
        size_t index = 0;
        while (index < tokens.size() && tokens[index].timestamp * kFrameSeconds < middle) {
            ++index;
        }
        return index;
    };
    size_t cutLeft = firstAtOrAfter(left);
    size_t cutRight = firstAtOrAfter(right);
    if (safeIds) {
        // The left cut moves only when it is strictly inside left. It goes forward to the next
        // word start, or to left's end, which keeps all of left.
        if (cutLeft > 0 && cutLeft < left.size()) {
            while (cutLeft < left.size() && !isSpliceSafe(safeIds, left[cutLeft].token)) {
                ++cutLeft;
            }
        }
        // The right cut moves only if a later word start exists. Otherwise it stays at the
        // midpoint.
        size_t safeRight = cutRight;
        while (safeRight < right.size() && !isSpliceSafe(safeIds, right[safeRight].token)) {
            ++safeRight;
        }
        if (safeRight < right.size()) {
            cutRight = safeRight;
        }
    }
    // Left before its cut, then right from its cut.
    std::vector<TokenRecord> joined(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(cutLeft));
    append(joined, right, cutRight, right.size());
    return joined;
}

}  // namespace

std::vector<TokenRecord> ChunkProcessor::mergeChunks(const std::vector<TokenRecord>& left,
                                                     const std::vector<TokenRecord>& right,
                                                     const SpliceSafeIds& spliceSafeTokenIds,
                                                     const CaseVariantIds& caseVariantIds) const {
    if (left.empty()) {
        return right;
    }
    if (right.empty()) {
        return left;
    }
    // The end of left's last frame. A right chunk starting exactly there does not overlap.
    const double leftEnd = left.back().timestamp * kFrameSeconds + kFrameSeconds;
    const double rightStart = right.front().timestamp * kFrameSeconds;
    // Disjoint in time, so the two streams are joined whole.
    if (leftEnd <= rightStart) {
        std::vector<TokenRecord> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }
    const OverlapRegions regions = overlapRegions(left, right, leftEnd, rightStart, overlapSeconds);
    // Matching needs at least two overlap tokens on each side. Otherwise the midpoint cut is used.
    if (regions.left.size() >= 2 && regions.right.size() >= 2) {
        const TokenMatch matches{overlapSeconds * 0.5, caseVariantIds};
        const std::vector<IndexPair> run = longestMatchingRun(regions, matches);
        // A contiguous run is used only when it covers at least half of left's overlap tokens, by
        // integer division (5 tokens need 2). Otherwise the longest common subsequence is tried.
        if (!run.empty() && run.size() >= regions.left.size() / 2) {
            return mergeUsingMatches(run, regions.left, regions.right, left, right, spliceSafeTokenIds);
        }
        const std::vector<IndexPair> common = commonSubsequence(regions, matches);
        if (!common.empty()) {
            return mergeUsingMatches(common, regions.left, regions.right, left, right, spliceSafeTokenIds);
        }
    }
    return midpointCut(left, right, leftEnd, rightStart, spliceSafeTokenIds);
}

// Empty texts are never safe. A text is safe if it starts a word or if every scalar is punctuation
// or a symbol.
ChunkProcessor::SpliceSafeIds ChunkProcessor::spliceSafeTokenIds(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) {
        return std::nullopt;
    }
    std::unordered_set<int> safe;
    for (const auto& [id, text] : vocabulary) {
        if (text.empty()) {
            continue;
        }
        if (TextRules::startsWord(text)) {
            safe.insert(id);
            continue;
        }
        const std::vector<char32_t> codePoints = scalars(text);
        if (std::all_of(codePoints.begin(), codePoints.end(), isPunctuationOrSymbol)) {
            safe.insert(id);
        }
    }
    return safe;
}

ChunkProcessor::CaseVariantIds ChunkProcessor::caseVariantCanonicalIds(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) {
        return std::nullopt;
    }
    // Grouped by the canonical decomposition of the lower-cased text, so texts that are
    // canonically equivalent fall into one group; ids ascending, so the choice is stable.
    std::map<std::string, std::vector<int>> groups;
    // Sorted by id, so each group lists its ids in ascending order.
    const std::map<int, std::string> ordered(vocabulary.begin(), vocabulary.end());
    for (const auto& [id, text] : ordered) {
        groups[canonicalDecomposition(lowercased(text))].push_back(id);
    }
    std::unordered_map<int, int> canonical;
    for (const auto& [lowerKey, ids] : groups) {
        if (ids.size() < 2) {
            continue;
        }
        // Picks the first id whose text already equals the lowered key. If none does, picks the
        // smallest id.
        int chosen = ids.front();
        for (int id : ids) {
            if (canonicalDecomposition(ordered.at(id)) == lowerKey) {
                chosen = id;
                break;
            }
        }
        for (int id : ids) {
            canonical[id] = chosen;
        }
    }
    // Returns none when no two ids share a lowered text.
    if (canonical.empty()) {
        return std::nullopt;
    }
    return canonical;
}

std::vector<TokenRecord> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<TokenRecord>& tokens,
                                                                    const TokenVocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) {
        return tokens;
    }
    // The overlap in frames: 2.0 s / 0.08 rounds to 25.
    const long gapLimit = std::lround(overlapSeconds / kFrameSeconds);

    struct Word {
        size_t firstToken = 0;
        size_t endToken = 0;
        std::string core;
        std::string lowerCore;
        int startTimestamp = 0;
        bool endsSentence = false;
        bool isKept = true;
    };
    // Ids missing from the vocabulary are treated as empty text.
    auto textOf = [&](int token) -> std::string_view {
        const auto found = vocabulary.find(token);
        return found == vocabulary.end() ? std::string_view() : std::string_view(found->second);
    };
    std::vector<Word> words;
    std::string text;
    auto closeWord = [&](size_t endToken) {
        Word& word = words.back();
        word.endToken = endToken;
        word.core = trimmedCore(text);
        word.lowerCore = lowercased(word.core);
        word.endsSentence = endsSentence(text);
    };
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view piece = textOf(tokens[i].token);
        // Token 0 always opens a word. After that, a word opens at each word-start piece.
        if (i == 0 || TextRules::startsWord(piece)) {
            if (i > 0) {
                closeWord(i);
            }
            words.push_back({i, i, {}, {}, tokens[i].timestamp, false, true});
            text.clear();
        }
        // The word-start marker is stripped before the text is accumulated.
        text += TextRules::withoutWordStart(piece);
    }
    // Closes the final word at the end of the tokens.
    closeWord(tokens.size());

    std::optional<size_t> previous;
    for (size_t i = 0; i < words.size(); ++i) {
        if (!previous) {
            previous = i;
            continue;
        }
        Word& a = words[*previous];
        Word& b = words[i];
        // A duplicate needs all of the following: both cores non-empty, cores that differ as
        // written but match when lowered, a second word starting with a letter, a first word that
        // does not end a sentence, and start frames at most `gapLimit` apart. For example, "The"
        // at frame 100 followed by "the" at frame 110.
        const bool isDuplicate = !a.core.empty() && !b.core.empty() && !isCanonicallyEquivalent(a.core, b.core) &&
                                 isCanonicallyEquivalent(a.lowerCore, b.lowerCore) &&
                                 u_hasBinaryProperty(static_cast<UChar32>(scalars(b.core).front()), UCHAR_ALPHABETIC) &&
                                 !a.endsSentence && b.startTimestamp - a.startTimestamp <= gapLimit;
        // When `b` is dropped, `previous` stays on `a`, so a further copy is compared against `a`.
        if (!isDuplicate) {
            previous = i;
        } else if (!isCanonicallyEquivalent(b.core, b.lowerCore)) {
            b.isKept = false;
        } else if (!isCanonicallyEquivalent(a.core, a.lowerCore)) {
            a.isKept = false;
            previous = i;
        } else {
            b.isKept = false;
        }
    }

    // The output is rebuilt from the token ranges of the words that were kept.
    std::vector<TokenRecord> kept;
    for (const Word& word : words) {
        if (word.isKept) {
            append(kept, tokens, word.firstToken, word.endToken);
        }
    }
    return kept;
}

}  // namespace sonalith
