// CTC prefix beam search (the blank / non-blank split of prefix probabilities) with word-level
// language-model fusion at word boundaries.
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcBeamSearch.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace sonalith {
namespace {

// Stands for log(0), an impossible path; logAddExp returns the other argument unchanged when
// either side is this value.
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// Hashes a token-id prefix: seeded with its length, then each id is folded in with a shift-and-xor
// mix, so equal prefixes share a bucket in BeamMerger's index.
struct PrefixHash {
    size_t operator()(const std::vector<int64_t>& prefix) const noexcept {
        size_t hash = prefix.size();
        for (int64_t id : prefix) hash ^= std::hash<int64_t>{}(id) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
        return hash;
    }
};

// The new beams of one frame, kept in the order they were first reached.
class BeamMerger {
public:
    // A prefix reached for the first time is appended; a later beam with the same prefix has its
    // blank and non-blank log-probabilities added in log space. For example, two paths at ln 0.5
    // each merge to logAddExp(ln 0.5, ln 0.5) = ln 1 = 0.
    void merge(CtcBeam beam) {
        const auto [slot, inserted] = index_.try_emplace(beam.prefix, beams_.size());
        if (inserted) {
            beams_.push_back(std::move(beam));
            return;
        }
        CtcBeam& existing = beams_[slot->second];
        existing.pBlank = logAddExp(existing.pBlank, beam.pBlank);
        existing.pNonBlank = logAddExp(existing.pNonBlank, beam.pNonBlank);
    }

    // The stable sort keeps first-reached order among equal totals, so pruning is deterministic.
    // The beams are moved out, so a merger serves one frame only.
    std::vector<CtcBeam> pruned(size_t beamWidth) {
        std::stable_sort(beams_.begin(), beams_.end(), [](const CtcBeam& a, const CtcBeam& b) { return a.total() > b.total(); });
        if (beams_.size() > beamWidth) beams_.resize(beamWidth);
        return std::move(beams_);
    }

private:
    std::vector<CtcBeam> beams_;
    std::unordered_map<std::vector<int64_t>, size_t, PrefixHash> index_;
};

// The word state a beam would have after taking one candidate, and the score to add to its
// lmScore.
struct LanguageModelStep {
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;
    float increment = 0.0f;
};

std::string joined(const std::vector<std::string>& pieces) {
    std::string word;
    for (const std::string& piece : pieces) word += piece;
    return word;
}

struct Fusion {
    const ARPALanguageModel* lm;
    const CtcVocabulary& vocabulary;
    float lmWeight;
    float wordBonus;

    // Without a model the beam's word state passes through with no increment. An id missing from
    // the vocabulary reads as an empty piece. A piece without the word-start mark extends the open
    // word. A marked piece closes that word: the joined pieces are scored against prevWord, and
    // the closed word becomes the new prevWord. For example, with pieces {"ne","w"}, lmWeight 0.5,
    // a score of -2 and wordBonus 1, the increment is 0.5 × -2 + 1 = 0.
    LanguageModelStep step(const CtcBeam& beam, int64_t candidate) const {
        if (lm == nullptr) return {beam.wordPieces, beam.prevWord, 0.0f};
        const auto entry = vocabulary.find(candidate);
        const std::string piece = entry == vocabulary.end() ? std::string() : entry->second;
        if (!piece.starts_with(TextRules::wordStartMark)) {
            LanguageModelStep next{beam.wordPieces, beam.prevWord, 0.0f};
            next.wordPieces.push_back(piece);
            return next;
        }
        LanguageModelStep next{{}, beam.prevWord, 0.0f};
        // A bare mark opens an empty word.
        if (const std::string_view rest = TextRules::withoutWordStart(piece); !rest.empty()) next.wordPieces.emplace_back(rest);
        const std::string word = joined(beam.wordPieces);
        // Two word-start pieces in a row close an empty word, which is neither scored nor taken as
        // prevWord.
        if (!word.empty()) {
            next.increment = lmWeight * lm->score(word, beam.prevWord) + wordBonus;
            next.prevWord = word;
        }
        return next;
    }

    // The word still open after the last frame has no later mark to close it, so it is scored
    // here, once per beam.
    void finish(std::vector<CtcBeam>& beams) const {
        if (lm == nullptr) return;
        for (CtcBeam& beam : beams) {
            const std::string word = joined(beam.wordPieces);
            if (!word.empty()) beam.lmScore += lmWeight * lm->score(word, beam.prevWord) + wordBonus;
        }
    }
};

// The non-blank ids of a frame, best first, ties to the lower id; at most `count` of them.
std::vector<int64_t> candidateIds(const std::vector<float>& entries, int64_t blankId, size_t count) {
    std::vector<int64_t> ids;
    ids.reserve(entries.size());
    for (size_t v = 0; v < entries.size(); ++v) {
        if (static_cast<int64_t>(v) != blankId) ids.push_back(static_cast<int64_t>(v));
    }
    // Clamped so that asking for more candidates than there are non-blank ids takes all of them.
    count = std::min(count, ids.size());
    // NaN ranks with negative infinity so that the ordering stays strict and weak.
    const auto key = [&](int64_t id) {
        const float value = entries[static_cast<size_t>(id)];
        return std::isnan(value) ? kNegativeInfinity : value;
    };
    // Only the first `count` positions are ordered; the tie rule makes the result independent of
    // the sort's internals.
    std::partial_sort(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(count), ids.end(), [&](int64_t a, int64_t b) {
        const float x = key(a);
        const float y = key(b);
        return x > y || (x == y && a < b);
    });
    ids.resize(count);
    return ids;
}

// The frame's entries at ids 0 to width-1; an id the frame does not reach is impossible.
std::vector<float> widened(const std::vector<float>& frame, size_t width) {
    // Every frame is read at the first frame's width: a shorter frame is padded with impossible
    // entries, and a longer one is cut, so candidate ids always index inside `entries`.
    std::vector<float> entries(width, kNegativeInfinity);
    std::copy_n(frame.begin(), std::min(width, frame.size()), entries.begin());
    return entries;
}

// Each beam yields three kinds of successor. A blank keeps the prefix and ends it in blank. A
// repeat of the last token without a blank between collapses onto the same prefix. Any other
// extension adds the token. For example, prefix [5] with pBlank -1 and pNonBlank -2 takes
// candidate 5 at -0.5: [5] gains non-blank -2.5, and [5,5] gets -1 + -0.5 = -1.5, since a doubled
// token needs a blank between.
void extend(const CtcBeam& beam, const std::vector<float>& entries, float blankLogProb,
            const std::vector<int64_t>& candidates, const Fusion& fusion, BeamMerger& merger) {
    const float total = beam.totalAcoustic();
    merger.merge({beam.prefix, total + blankLogProb, kNegativeInfinity, beam.lmScore, beam.wordPieces, beam.prevWord});
    for (int64_t candidate : candidates) {
        const float logProb = entries[static_cast<size_t>(candidate)];
        LanguageModelStep next = fusion.step(beam, candidate);
        std::vector<int64_t> extended = beam.prefix;
        extended.push_back(candidate);
        const bool repeats = beam.lastToken() == candidate;
        if (repeats) {
            merger.merge({beam.prefix, kNegativeInfinity, beam.pNonBlank + logProb, beam.lmScore, beam.wordPieces,
                          beam.prevWord});
        }
        merger.merge({std::move(extended), kNegativeInfinity, (repeats ? beam.pBlank : total) + logProb,
                      beam.lmScore + next.increment, std::move(next.wordPieces), std::move(next.prevWord)});
    }
}

}  // namespace

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

std::optional<int64_t> CtcBeam::lastToken() const {
    if (prefix.empty()) return std::nullopt;
    return prefix.back();
}

// Subtracting the larger value keeps exp from overflowing. For example, a = b = -1 gives -1 + ln 2
// ≈ -0.307.
float logAddExp(float a, float b) {
    if (a == kNegativeInfinity) return b;
    if (b == kNegativeInfinity) return a;
    const float m = a <= b ? b : a;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int64_t blankId,
                          int tokenCandidates) {
    // An empty input, or an empty first frame, decodes to empty text.
    if (logProbs.empty() || logProbs.front().empty()) return "";
    const size_t width = logProbs.front().size();
    // A negative width or count acts as 0; a beam width of 0 prunes every beam away, so the result
    // is empty text.
    const size_t keptBeams = static_cast<size_t>(std::max(beamWidth, 0));
    const size_t candidateCount = static_cast<size_t>(std::max(tokenCandidates, 0));
    const Fusion fusion{lm, vocabulary, lmWeight, wordBonus};
    // The search starts from the empty prefix with probability 1 (log 0), counted as ending in
    // blank.
    std::vector<CtcBeam> beams{CtcBeam{{}, 0.0f, kNegativeInfinity, 0.0f, {}, std::nullopt}};
    for (const std::vector<float>& frame : logProbs) {
        const std::vector<float> entries = widened(frame, width);
        // A blank id outside the frame width makes blank impossible in every frame.
        const bool blankInFrame = blankId >= 0 && static_cast<size_t>(blankId) < width;
        const float blankLogProb = blankInFrame ? entries[static_cast<size_t>(blankId)] : kNegativeInfinity;
        const std::vector<int64_t> candidates = candidateIds(entries, blankId, candidateCount);
        BeamMerger merger;
        for (const CtcBeam& beam : beams) extend(beam, entries, blankLogProb, candidates, fusion, merger);
        beams = merger.pruned(keptBeams);
    }
    fusion.finish(beams);
    if (beams.empty()) return "";
    // The beams are rescanned because finish changed their scores after the last sort; the strict
    // comparison keeps the earliest beam on ties.
    const CtcBeam* best = &beams.front();
    for (const CtcBeam& beam : beams) {
        if (beam.total() > best->total()) best = &beam;
    }
    return decodeCtcTokenIds(best->prefix, vocabulary);
}

// Converts the array into per-frame vectors with ctcFrames and runs the same search.
std::string ctcBeamSearch(const ml::MultiArray& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int64_t blankId, int tokenCandidates) {
    return ctcBeamSearch(ctcFrames(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace sonalith
