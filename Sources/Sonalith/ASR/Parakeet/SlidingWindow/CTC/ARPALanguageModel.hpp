#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace sonalith {

class ARPAError : public SonalithError {
public:
    enum class Kind { cannotOpen };

    // "Cannot open ARPA file: " + path
    static ARPAError cannotOpen(std::string path);

    Kind kind;
    std::string path;

private:
    ARPAError(Kind kind, std::string path);
};

// A word unigram and bigram language model read from an ARPA file, every value in natural-log
// units. Only the "\1-grams:" and "\2-grams:" sections are kept; higher orders are read past.
//
// The file is streamed in 64 KiB reads, so memory holds the kept maps only. A line whose first
// field is not a number, and a line that is not valid UTF-8, is skipped with the warning
// "Skipping malformed ARPA line: " + the line (category "ARPALanguageModel"). A plain value:
// copies are independent and may be read from any number of threads.
struct ARPALanguageModel {
    struct Entry {
        float logProb = 0.0f;
        float backoff = 0.0f;
    };

    static constexpr float log10ToNat = 2.3025851f;
    static constexpr float unkLogProb = -23.026f;

    std::unordered_map<std::string, Entry> unigrams;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

    // Throws ARPAError::cannotOpen when the file cannot be opened for reading, and
    // std::filesystem::filesystem_error when reading it fails midway.
    static ARPALanguageModel load(const std::filesystem::path& file);

    // The bigram's log-probability when `prev` and the pair are known; otherwise the backoff of
    // `prev` (0 when it has no unigram) plus the word's unigram log-probability, or `unkLogProb`.
    float score(const std::string& word, const std::optional<std::string>& prev) const;
};

}  // namespace sonalith
