#pragma once

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// Cuts a run of Chinese characters into words with the four-state HMM of the jieba segmenter:
// a Viterbi search for the most likely begin/middle/end/single tags, ties kept by the fixed
// predecessor order. The words concatenate back to the input. Immutable; `segment` keeps its
// working arrays local, so any number of threads may call it at once.
class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

    // Words of `text` in order; none for the empty text, the text itself for one character.
    std::vector<std::string> segment(std::string_view text) const;

    const MandarinJiebaHmmTables& tables() const { return tables_; }

private:
    MandarinJiebaHmmTables tables_;
};

}  // namespace sonalith
