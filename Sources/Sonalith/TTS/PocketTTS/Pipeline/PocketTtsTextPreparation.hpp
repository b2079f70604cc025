#pragma once

#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

class SentencePieceTokenizer;

// Cuts a text into chunks that fit a token budget (sentences first, then clauses, then words)
// and normalises each chunk before it is spoken. Pure functions of their arguments; characters
// are user-perceived characters, properties and case mappings are Unicode's (through ICU).
// French (`french24L`) has its own abbreviations and quote and space rules; every other
// language follows the English rules.
namespace PocketTtsSynthesizer {

struct TextChunk {
    std::string text;            // cleaned, not normalised
    bool isMidSentence = false;  // continues a sentence an earlier chunk began

    friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

struct NormalizedText {
    std::string text;
    int64_t framesAfterEos = 0;  // frames still spoken after end of speech, before the extra 2
};

// Never empty: a text within the budget (or an empty one) is a single chunk.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             int64_t maxTokens, PocketTtsLanguage language);
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
std::vector<std::string> splitOversizedSentence(const std::string& sentence, const SentencePieceTokenizer& tokenizer,
                                                int64_t maxTokens);
std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
std::vector<std::string> splitAtWordBoundaries(const std::string& text, const SentencePieceTokenizer& tokenizer,
                                               int64_t maxTokens);

}  // namespace PocketTtsSynthesizer

}  // namespace sonalith
