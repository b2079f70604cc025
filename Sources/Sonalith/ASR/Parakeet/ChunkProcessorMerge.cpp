// Joining the token streams of neighbouring chunks and cleaning the seams afterwards.
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"

#include "Sonalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace sonalith {
namespace {

using TokenRecord = ChunkProcessor::TokenRecord;

constexpr double kFrameSeconds = 0.08;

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

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> result;
    TextRules::forEachScalar(text, [&](const TextRules::Scalar& scalar, size_t) { result.push_back(scalar.value); });
    return result;
}

bool isPunctuationOrSymbol(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool isPunctuationOrWhitespace(char32_t c) {
    return TextRules::isSpaceOrTab(c) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

std::string lowercased(std::string_view text) {
    std::string result;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(result);
    return result;
}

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

bool endsSentence(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    const std::vector<std::string> characters = graphemeClusters(text);
    const std::string& last = characters.back();
    return last == "." || last == "?" || last == "!" || last == ":";
}

bool isSpliceSafe(const ChunkProcessor::SpliceSafeIds& safeIds, int token) {
    return safeIds->contains(token);
}

std::optional<size_t> wordInitialIndex(const std::vector<TokenRecord>& tokens, size_t endingAt,
                                       const std::unordered_set<int>& safeIds) {
    for (size_t i = endingAt + 1; i-- > 0;) {
        if (safeIds.contains(tokens[i].token)) {
            return i;
        }
    }
    return std::nullopt;
}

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

std::vector<TokenRecord> mergeUsingMatches(const std::vector<IndexPair>& matches,
                                           const std::vector<IndexedToken>& overlapLeft,
                                           const std::vector<IndexedToken>& overlapRight,
                                           const std::vector<TokenRecord>& left, const std::vector<TokenRecord>& right,
                                           const ChunkProcessor::SpliceSafeIds& safeIds) {
    std::vector<size_t> leftIndices;
    std::vector<size_t> rightIndices;
    for (const IndexPair& match : matches) {
        leftIndices.push_back(overlapLeft[match.left].index);
        rightIndices.push_back(overlapRight[match.right].index);
    }
    std::vector<TokenRecord> merged;
    append(merged, left, 0, leftIndices.front());
    for (size_t m = 0; m < matches.size(); ++m) {
        merged.push_back(left[leftIndices[m]]);
        if (m + 1 < matches.size()) {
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

    const size_t lastLeft = leftIndices.back();
    const size_t lastRight = rightIndices.back();
    const size_t tail = lastRight + 1;
    if (tail >= right.size()) {
        return merged;
    }
    if (!safeIds || isSpliceSafe(safeIds, right[tail].token)) {
        append(merged, right, tail, right.size());
        return merged;
    }
    // The right tail begins inside a word: take the word whole from one chunk.
    const std::optional<size_t> wordStart = wordInitialIndex(right, lastRight, *safeIds);
    if (wordStart && popSeamWord(merged, *safeIds)) {
        append(merged, right, *wordStart, right.size());
        return merged;
    }
    for (size_t i = lastLeft + 1; i < left.size() && !isSpliceSafe(safeIds, left[i].token); ++i) {
        merged.push_back(left[i]);
    }
    size_t resume = tail;
    while (resume < right.size() && !isSpliceSafe(safeIds, right[resume].token)) {
        ++resume;
    }
    append(merged, right, resume == right.size() ? tail : resume, right.size());
    return merged;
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
    const double leftEnd = left.back().timestamp * kFrameSeconds + kFrameSeconds;
    const double rightStart = right.front().timestamp * kFrameSeconds;
    if (leftEnd <= rightStart) {
        std::vector<TokenRecord> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }

    std::vector<IndexedToken> overlapLeft;
    for (size_t i = 0; i < left.size(); ++i) {
        const double start = left[i].timestamp * kFrameSeconds;
        if (start + kFrameSeconds > rightStart - overlapSeconds) {
            overlapLeft.push_back({i, left[i], start, start + kFrameSeconds});
        }
    }
    std::vector<IndexedToken> overlapRight;
    for (size_t i = 0; i < right.size(); ++i) {
        const double start = right[i].timestamp * kFrameSeconds;
        if (start < leftEnd + overlapSeconds) {
            overlapRight.push_back({i, right[i], start, start + kFrameSeconds});
        }
    }

    const double tolerance = overlapSeconds * 0.5;
    const bool hasVariants = caseVariantIds && !caseVariantIds->empty();
    auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
        bool sameToken = a.token.token == b.token.token;
        if (!sameToken && hasVariants) {
            const auto first = caseVariantIds->find(a.token.token);
            const auto second = caseVariantIds->find(b.token.token);
            sameToken = first != caseVariantIds->end() && second != caseVariantIds->end() &&
                        first->second == second->second;
        }
        return sameToken && std::abs(a.start - b.start) < tolerance;
    };

    if (overlapLeft.size() >= 2 && overlapRight.size() >= 2) {
        std::vector<IndexPair> bestRun;
        for (size_t i = 0; i < overlapLeft.size(); ++i) {
            for (size_t j = 0; j < overlapRight.size(); ++j) {
                std::vector<IndexPair> run;
                for (size_t a = i, b = j; a < overlapLeft.size() && b < overlapRight.size() &&
                                          matches(overlapLeft[a], overlapRight[b]);
                     ++a, ++b) {
                    run.push_back({a, b});
                }
                if (run.size() > bestRun.size()) {
                    bestRun = std::move(run);
                }
            }
        }
        if (!bestRun.empty() && bestRun.size() >= overlapLeft.size() / 2) {
            return mergeUsingMatches(bestRun, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);
        }
        const std::vector<SequenceMatch> common =
            SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches);
        if (!common.empty()) {
            std::vector<IndexPair> pairs;
            for (const SequenceMatch& match : common) {
                pairs.push_back({static_cast<size_t>(match.leftStartIndex), static_cast<size_t>(match.rightStartIndex)});
            }
            return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);
        }
    }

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
    if (spliceSafeTokenIds) {
        if (cutLeft > 0 && cutLeft < left.size()) {
            while (cutLeft < left.size() && !isSpliceSafe(spliceSafeTokenIds, left[cutLeft].token)) {
                ++cutLeft;
            }
        }
        size_t safeRight = cutRight;
        while (safeRight < right.size() && !isSpliceSafe(spliceSafeTokenIds, right[safeRight].token)) {
            ++safeRight;
        }
        if (safeRight < right.size()) {
            cutRight = safeRight;
        }
    }
    std::vector<TokenRecord> joined(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(cutLeft));
    append(joined, right, cutRight, right.size());
    return joined;
}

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
    const std::map<int, std::string> ordered(vocabulary.begin(), vocabulary.end());
    for (const auto& [id, text] : ordered) {
        groups[canonicalDecomposition(lowercased(text))].push_back(id);
    }
    std::unordered_map<int, int> canonical;
    for (const auto& [lowerKey, ids] : groups) {
        if (ids.size() < 2) {
            continue;
        }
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
        if (i == 0 || TextRules::startsWord(piece)) {
            if (i > 0) {
                closeWord(i);
            }
            words.push_back({i, i, {}, {}, tokens[i].timestamp, false, true});
            text.clear();
        }
        text += TextRules::withoutWordStart(piece);
    }
    closeWord(tokens.size());

    std::optional<size_t> previous;
    for (size_t i = 0; i < words.size(); ++i) {
        if (!previous) {
            previous = i;
            continue;
        }
        Word& a = words[*previous];
        Word& b = words[i];
        const bool isDuplicate = !a.core.empty() && !b.core.empty() && !isCanonicallyEquivalent(a.core, b.core) &&
                                 isCanonicallyEquivalent(a.lowerCore, b.lowerCore) &&
                                 u_hasBinaryProperty(static_cast<UChar32>(scalars(b.core).front()), UCHAR_ALPHABETIC) &&
                                 !a.endsSentence && b.startTimestamp - a.startTimestamp <= gapLimit;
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

    std::vector<TokenRecord> kept;
    for (const Word& word : words) {
        if (word.isKept) {
            append(kept, tokens, word.firstToken, word.endToken);
        }
    }
    return kept;
}

}  // namespace sonalith
