#pragma once

#include <string>

namespace sonalith {

// The rule by which dual-decode arbitration picks one of three chunking plans from the tokens
// each yielded on the probed chunks: A (silence-aligned starts), B (the same with warm-up
// prefixes) and C (fixed-stride starts). A is kept unless another plan wins by a clear margin.
struct DualDecodeArbitration {
    enum class Plan { A, B, C };

    // What the probes yielded, in Float as the rule compares it.
    struct ProbeStatistics {
        int countA = 0;
        int countB = 0;
        int countC = 0;
        float sumA = 0;  // summed token confidences
        float sumB = 0;
        float sumC = 0;
        int matches = 0;  // A tokens that C also has (same id, near the same frame)

        // Mean confidence; minus infinity without tokens.
        float meanA() const;
        float meanB() const;
        float meanC() const;
        // Ratios to plan A's count; 1.0 when A has no token.
        float ratioBA() const;
        float ratioCA() const;
        float agreementC() const;
    };

    static Plan choose(const ProbeStatistics& statistics);

    // The debug line that reports the probe and the choice.
    static std::string probeLine(const ProbeStatistics& statistics, Plan chosen);

    // The shortest decimal that reads back as the same Float, always with a fraction or an
    // exponent ("1.0", "0.875", "-inf").
    static std::string floatText(float value);
};

}  // namespace sonalith
