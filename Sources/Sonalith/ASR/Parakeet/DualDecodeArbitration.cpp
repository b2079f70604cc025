/*
 * Reduces each plan's token count and confidence sum, plus C's matches, to means and ratios. It
 * then applies a fixed order of threshold tests to pick a plan and formats the figures and the
 * choice as one debug line.
 */
#include "Sonalith/ASR/Parakeet/DualDecodeArbitration.hpp"

#include "Sonalith/Shared/DecimalText.hpp"

#include <limits>

namespace sonalith {
namespace {

// Minus infinity makes a plan with no tokens lose every "higher mean" comparison.
float mean(float sum, int count) {
    return count > 0 ? sum / static_cast<float>(count) : -std::numeric_limits<float>::infinity();
}

float ratio(int count, int baseline) {
    return baseline > 0 ? static_cast<float>(count) / static_cast<float>(baseline) : 1.0f;
}

const char* letter(DualDecodeArbitration::Plan plan) {
    switch (plan) {
    case DualDecodeArbitration::Plan::A: return "A";
    case DualDecodeArbitration::Plan::B: return "B";
    case DualDecodeArbitration::Plan::C: return "C";
    }
    // Reached only for a value outside the three enumerators.
    return "A";
}

}  // namespace

float DualDecodeArbitration::ProbeStatistics::meanA() const { return mean(sumA, countA); }
float DualDecodeArbitration::ProbeStatistics::meanB() const { return mean(sumB, countB); }
float DualDecodeArbitration::ProbeStatistics::meanC() const { return mean(sumC, countC); }
float DualDecodeArbitration::ProbeStatistics::ratioBA() const { return ratio(countB, countA); }
float DualDecodeArbitration::ProbeStatistics::ratioCA() const { return ratio(countC, countA); }
float DualDecodeArbitration::ProbeStatistics::agreementC() const { return ratio(matches, countA); }

// The rules are tried in order. For example, A with 100 tokens at 0.80 and C with 120 tokens at
// 0.82 and 80 matches gives C/A of 1.2 and agreement of 0.8, so C wins. With no A tokens, B/A is
// 1.0, so B's rule fails and A is kept.
DualDecodeArbitration::Plan DualDecodeArbitration::choose(const ProbeStatistics& s) {
    const float meanA = s.meanA();
    const float meanB = s.meanB();
    const float meanC = s.meanC();
    if (s.countA > 0 && s.ratioCA() >= 1.15f && s.agreementC() >= 0.75f && meanC <= meanA + 0.03f &&
        meanC >= meanA - 0.03f) {
        return Plan::C;
    }
    // When B falls far short of A, under 60% of its tokens, A is kept whatever B's confidence.
    if (s.countA > 0 && s.ratioBA() < 0.6f) {
        return Plan::A;
    }
    if (s.ratioBA() <= 0.9f && meanB > meanA + 0.001f) {
        return Plan::B;
    }
    return Plan::A;
}

std::string DualDecodeArbitration::floatText(float value) { return decimalText(value); }

std::string DualDecodeArbitration::probeLine(const ProbeStatistics& s, Plan chosen) {
    return "[dual-decode probe] A=(n=" + std::to_string(s.countA) + ", conf=" + floatText(s.meanA()) +
           ") B=(n=" + std::to_string(s.countB) + ", conf=" + floatText(s.meanB()) + ") C=(n=" +
           std::to_string(s.countC) + ", conf=" + floatText(s.meanC()) + ") B/A=" + floatText(s.ratioBA()) +
           " C/A=" + floatText(s.ratioCA()) + " C-agree=" + floatText(s.agreementC()) + " -> " + letter(chosen);
}

}  // namespace sonalith
