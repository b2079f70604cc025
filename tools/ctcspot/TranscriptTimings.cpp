/*
 * Reads and writes a recogniser's timed tokens as text lines. `load` splits the file into lines,
 * `parseLine` turns each non-blank line into a `TokenTiming`, and `wordsOf` then joins all the
 * tokens into the transcript's words. `timingsText` writes tokens in the line form that `load`
 * accepts.
 */
#include "ctcspot/TranscriptTimings.hpp"

#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/NumberText.hpp"

#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace sonalith::tools {

namespace {

// Its UTF-8 form is three bytes, and `wordsOf` strips all three through `size()`.
constexpr std::string_view kWordStart = "\u2581";

// Reads three whitespace-separated fields and ignores anything after the third. It returns nothing
// when a field is missing or not a number, when the start is negative, or when the end comes
// before the start.
std::optional<TokenTiming> parseLine(const std::string& line) {
    std::istringstream words(line);
    std::string span;
    std::string id;
    TokenTiming timing;
    if (!(words >> span >> id >> timing.token)) return std::nullopt;
    // The search starts at index 1, so a leading minus stays with the start. For example,
    // "-0.5-1.0" splits at index 4 and is then refused for its negative start.
    const size_t dash = span.find('-', 1);
    if (dash == std::string::npos) return std::nullopt;
    const std::optional<float> start = floatFromText(std::string_view(span).substr(0, dash));
    const std::optional<float> end = floatFromText(std::string_view(span).substr(dash + 1));
    const std::optional<int64_t> tokenId = int64FromText(id);
    if (!start || !end || !tokenId || !(*start >= 0.0f && *end >= *start)) return std::nullopt;
    timing.startTime = *start;
    timing.endTime = *end;
    timing.tokenId = *tokenId;
    // The line form carries no confidence, so every token that is read gets 1.
    timing.confidence = 1.0f;
    return timing;
}

// A token without the marker continues the previous word, and a marked first token adds no leading
// space. For example, "▁cu", "be", "▁er" give "cube er".
std::string wordsOf(const std::vector<TokenTiming>& tokens) {
    std::string text;
    for (const TokenTiming& token : tokens) {
        const bool startsWord = token.token.starts_with(kWordStart);
        if (startsWord && !text.empty()) text += ' ';
        text += startsWord ? token.token.substr(kWordStart.size()) : token.token;
    }
    return text;
}

}  // namespace

TranscriptTimings TranscriptTimings::load(const std::filesystem::path& file) {
    std::istringstream lines(readFileText(file));
    TranscriptTimings timings;
    std::string line;
    // `number` counts blank lines too, so the line in an error message matches the file.
    for (int number = 1; std::getline(lines, line); ++number) {
        // Lines holding only spaces, tabs or carriage returns are skipped, which covers blank
        // lines in files with CRLF endings.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::optional<TokenTiming> token = parseLine(line);
        if (!token) {
            throw std::runtime_error(file.string() + " line " + std::to_string(number) +
                                     ": expected \"<start seconds>-<end seconds> <token id> <token>\"");
        }
        timings.tokens.push_back(*token);
    }
    timings.text = wordsOf(timings.tokens);
    return timings;
}

// Times are printed with two decimals, so `load` reads them back rounded. For example, a token at
// 0.40 to 0.44 s with id 32 becomes "0.40-0.44 32 ▁cu".
std::string timingsText(const std::vector<TokenTiming>& tokens) {
    std::string text;
    for (const TokenTiming& token : tokens) {
        char span[64];
        std::snprintf(span, sizeof span, "%.2f-%.2f %lld ", token.startTime, token.endTime,
                      static_cast<long long>(token.tokenId));
        text += span + token.token + "\n";
    }
    return text;
}

}  // namespace sonalith::tools
