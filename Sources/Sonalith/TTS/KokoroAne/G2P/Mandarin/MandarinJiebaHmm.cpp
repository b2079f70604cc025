/*
 * Segments Chinese text with a four-state Viterbi search. `segment` splits the text into grapheme
 * clusters, and `bestPath` scores every begin/middle/end/single tag per cluster from the tables'
 * start, transition and emission log-scores. `segment` then cuts a word after each end or single
 * tag, and all working arrays belong to one call.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include "Sonalith/Shared/TextUnicode.hpp"

#include <array>
#include <limits>

namespace sonalith {

namespace {

using State = JiebaHmmState;
// Adding finite log scores to minus infinity keeps it minus infinity, so unreachable states stay
// unreachable.
constexpr double kImpossible = -std::numeric_limits<double>::infinity();

// The states allowed right before each state, in the order that decides ties.
const std::array<std::array<State, 2>, 4>& allowedPredecessors() {
    // Rows are indexed by the state's raw value; only these two predecessors are scored, so middle
    // follows only middle or begin, and begin only end or single.
    static const std::array<std::array<State, 2>, 4> table{{
        {State::end, State::single},     // begin
        {State::middle, State::begin},   // middle
        {State::begin, State::middle},   // end
        {State::single, State::end},     // single
    }};
    return table;
}

size_t index(State state) { return static_cast<size_t>(state); }

// Needs at least one character, which `segment` guarantees.
std::vector<State> bestPath(const MandarinJiebaHmmTables& tables, const std::vector<std::string>& characters) {
    const size_t n = characters.size();
    std::vector<std::array<double, 4>> score(n);
    std::vector<std::array<State, 4>> back(n);
    for (auto& row : score) row.fill(kImpossible);
    for (auto& row : back) row.fill(State::begin);
    const std::array<double, 4> first = tables.emission(characters[0]);
    for (const State s : JiebaHmmStates::allCases) {
        back[0][index(s)] = s;
        // Only begin and single may open the sequence; back[0] is never read by the backtrace.
        if (s == State::begin || s == State::single) score[0][index(s)] = tables.start()[index(s)] + first[index(s)];
    }
    for (size_t t = 1; t < n; ++t) {
        const std::array<double, 4> emitted = tables.emission(characters[t]);
        for (const State s : JiebaHmmStates::allCases) {
            const auto& predecessors = allowedPredecessors()[index(s)];
            double best = kImpossible;
            State pointer = predecessors.front();
            for (const State p : predecessors) {
                // Reaching s at t through p means the best score at p, plus the transition from p
                // to s, plus the emission of s for this character.
                const double candidate = emitted[index(s)] + (score[t - 1][index(p)] + tables.trans()[index(p)][index(s)]);
                // Strict > keeps the first listed predecessor on ties, including when both
                // candidates are minus infinity.
                if (candidate > best) {
                    best = candidate;
                    pointer = p;
                }
            }
            score[t][index(s)] = best;
            back[t][index(s)] = pointer;
        }
    }
    std::vector<State> path(n);
    // The last tag must close a word, so only single and end compete, and end wins a tie.
    path[n - 1] = score[n - 1][index(State::single)] > score[n - 1][index(State::end)] ? State::single : State::end;
    // t is unsigned, so the loop stops at t = 1 instead of testing t >= 0, which would wrap
    // around.
    for (size_t t = n - 1; t >= 1; --t) path[t - 1] = back[t][index(path[t])];
    return path;
}

}  // namespace

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    std::vector<std::string> characters = graphemeClusters(text);
    if (characters.empty()) return {};
    // A single character skips the search.
    if (characters.size() == 1) return {std::string(text)};
    const std::vector<State> path = bestPath(tables_, characters);
    std::vector<std::string> words;
    std::string word;
    for (size_t t = 0; t < characters.size(); ++t) {
        word += characters[t];
        // Tags begin, end, single over three characters give the words "c0c1" and "c2".
        if (path[t] == State::end || path[t] == State::single) words.push_back(std::move(word)), word.clear();
    }
    // A path that never ends a word at the last character cannot arise (it is always end or
    // single); keep any rest all the same so the words always cover the text.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace sonalith
