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
// Entry fields are separated by tabs; a bigram's two words may share one field, separated by a
// space, as language-model toolkits write them.
//
// The file is streamed in 64 KiB reads, so memory holds the kept maps only. A plain value:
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

    // Lines that cannot be read (not valid UTF-8, a first field that is not a number, a spaced
    // bigram field without exactly two words) are skipped, and loading goes on. The first ten
    // each draw the warning "Skipping malformed ARPA line: " + the line (category
    // "ARPALanguageModel"), control characters and bytes that are not UTF-8 written as "\xHH"
    // and the line cut after 200 bytes; past ten, one closing warning counts the rest ("... and
    // 12 more malformed ARPA lines skipped"). A file that yields neither a 1-gram nor a 2-gram
    // still loads, as an empty model, with the warning "No 1-grams or 2-grams read from ARPA
    // file: " + the path.
    //
    // Throws ARPAError::cannotOpen when the file cannot be opened for reading, and
    // std::filesystem::filesystem_error when reading it fails midway.
    static ARPALanguageModel load(const std::filesystem::path& file);

    // The bigram's log-probability when `prev` and the pair are known; otherwise the backoff of
    // `prev` (0 when it has no unigram) plus the word's unigram log-probability, or `unkLogProb`.
    float score(const std::string& word, const std::optional<std::string>& prev) const;
};

}  // namespace sonalith
