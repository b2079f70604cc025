#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// The four tags of the segmenter: first, inner and last character of a word of two or more
// characters, or a one-character word. The raw value indexes every table.
enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };

namespace JiebaHmmStates {
inline constexpr std::array<JiebaHmmState, 4> allCases{JiebaHmmState::begin, JiebaHmmState::middle,
                                                       JiebaHmmState::end, JiebaHmmState::single};
// None for anything outside 0 to 3.
std::optional<JiebaHmmState> fromRawValue(int rawValue);
}  // namespace JiebaHmmStates

// The parameters of the four-state word-segmentation HMM, as log-probabilities (scores add).
//
// Files (little-endian float32, widened exactly to double):
//   "jieba_hmm_start.bin"  16 bytes: start scores B, M, E, S
//   "jieba_hmm_trans.bin"  64 bytes: trans[from][to] at byte 4 * (4 * from + to)
//   "jieba_hmm_emit.bin"   20-byte records: u32 scalar, then the scores for B, M, E, S
// Emission keys are one-character strings in one normal form (NFC). Immutable; shareable.
class MandarinJiebaHmmTables {
public:
    using Start = std::array<double, 4>;
    using Trans = std::array<std::array<double, 4>, 4>;
    using Emit = std::unordered_map<std::string, std::vector<double>>;

    // The emission score in all four states of a character without an entry.
    static constexpr double unknownCharLogProb = -3.14e38;

    class LoadError : public SonalithError {
    public:
        enum class Kind { truncated, wrongSize };
        // "Jieba HMM table <label> is truncated"
        static LoadError truncated(std::string label);
        // "Jieba HMM table <label> has size <actual> bytes, expected <expected>"
        static LoadError wrongSize(std::string label, int64_t expected, int64_t actual);
        Kind kind;
        std::string label;
        int64_t expected = 0;
        int64_t actual = 0;

    private:
        LoadError(Kind kind, std::string label, const std::string& message);
    };

    // The file contents of the three tables, as `encoded()` writes them.
    struct EncodedTables {
        std::string start;
        std::string trans;
        std::string emit;
    };

    MandarinJiebaHmmTables(Start start, Trans trans, Emit emit);
    // Checks sizes (start, then trans, then emit) and every emission scalar; throws LoadError.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);
    // Reads the three files of `directory` in order; a file error passes on unchanged.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    // The three files again: scores narrowed to float32, emission records in ascending order of
    // each key's first scalar. Loading them gives back equal tables.
    EncodedTables encoded() const;

    const Start& start() const { return start_; }
    const Trans& trans() const { return trans_; }
    const Emit& emit() const { return emit_; }

    // The emission scores of one character (looked up as a whole, in its normal form); the
    // unknown score for a character without an entry, or for states an entry lacks.
    std::array<double, 4> emission(std::string_view character) const;

private:
    Start start_;
    Trans trans_;
    Emit emit_;
};

}  // namespace sonalith
