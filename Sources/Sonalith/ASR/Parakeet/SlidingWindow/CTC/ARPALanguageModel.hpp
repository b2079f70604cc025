#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace sonalith {

class ARPAError : public SonalithError {
public:
    enum class Kind { cannotOpen, badValue };

    // "Cannot open ARPA file: " + path + ": " + reason, the reason as the system or the reader's
    // checks give it: "No such file or directory", "a FIFO, not a regular file", "larger than
    // the limit of 2147483648 bytes" ...
    static ARPAError cannotOpen(std::string path, std::string reason);
    // "Cannot read ARPA file: " + path + ": line " + line + ": " + reason, the reason the rule
    // broken and the line as the malformed-line warnings show it: "a probability must be a finite
    // log10 value at most 0: inf\x09the".
    static ARPAError badValue(std::string path, std::uintmax_t line, std::string reason);

    Kind kind;
    std::string path;
    std::uintmax_t line = 0;  // counted from 1; 0 for cannotOpen
    std::string reason;

private:
    ARPAError(Kind kind, std::string path, std::uintmax_t line, std::string reason);
};

// A word unigram and bigram language model read from an ARPA file, every value in natural-log
// units. Only the "\1-grams:" and "\2-grams:" sections are kept; higher orders are read past.
// Entry fields are separated by tabs; a bigram's two words may share one field, separated by a
// space, as language-model toolkits write them.
//
// The file is streamed in 64 KiB reads, so memory holds the kept maps only; it must be a regular
// file (links followed) of at most `maxFileBytes`, each line at most `maxLineBytes`. A plain
// value: copies are independent and may be read from any number of threads.
struct ARPALanguageModel {
    struct Entry {
        float logProb = 0.0f;
        float backoff = 0.0f;
    };

    static constexpr float log10ToNat = 2.3025851f;
    static constexpr float unkLogProb = -23.026f;
    // Only the 1-grams and 2-grams are kept; a file past 2 GiB is a model far beyond one
    // recogniser's words, whose kept maps alone would take many gigabytes. No n-gram's line comes
    // near 1 MiB.
    static constexpr std::uintmax_t maxFileBytes = std::uintmax_t{2} << 30;
    static constexpr size_t maxLineBytes = size_t{1} << 20;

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
    // A 1-gram or 2-gram that reads but holds a value no model can mean fails the whole load with
    // ARPAError::badValue, since skipping it would change what the beam search prefers without
    // a word: a probability that is not a finite log10 value at most 0 ("inf", "nan", "1e39",
    // "0.5"), or a backoff that is not finite. A backoff field that is no number at all reads as 0.
    //
    // Throws ARPAError::badValue as above, ARPAError::cannotOpen when the file cannot be opened
    // for reading or is refused at the open (not a regular file, larger than `maxFileBytes`), and
    // FileTextError (a std::filesystem::filesystem_error) when reading it fails midway or a line
    // is longer than `maxLineBytes`.
    static ARPALanguageModel load(const std::filesystem::path& file);

    // The bigram's log-probability when `prev` and the pair are known; otherwise the backoff of
    // `prev` (0 when it has no unigram) plus the word's unigram log-probability, or `unkLogProb`.
    float score(const std::string& word, const std::optional<std::string>& prev) const;
};

}  // namespace sonalith
