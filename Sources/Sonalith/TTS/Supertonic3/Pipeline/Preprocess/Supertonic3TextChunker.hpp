#pragma once

#include <string>
#include <string_view>
#include <vector>

// Cuts a caller's text into chunks short enough for one Supertonic-3 synthesis call: by
// paragraphs (a blank line), then sentences (".", "!" or "?" before whitespace, except after a
// known abbreviation such as "Dr.", or a full-width "。", "！" or "？" anywhere), then clauses
// (at commas, and after a full-width "、" or "，"), then words. Lengths count user-perceived
// characters; a single word longer than the limit is cut at the limit, so no text is lost
// to the encoder's fixed length. Each function throws Supertonic3Error::invalidArgument for a
// `maxLen` below 1. Pure functions; any thread.
namespace sonalith::Supertonic3TextChunker {

// The chunks of `text`, in order, none empty; empty for a blank text.
std::vector<std::string> chunk(std::string_view text, int maxLen);

// The steps of `chunk`, exposed for their own tests.
std::vector<std::string> splitParagraphs(std::string_view text);
std::vector<std::string> splitSentences(std::string_view text);
void packSentences(std::string_view text, int maxLen, std::vector<std::string>& chunks);
void packCommas(std::string_view text, int maxLen, std::vector<std::string>& chunks);
void packWords(std::string_view text, int maxLen, std::vector<std::string>& chunks);

}  // namespace sonalith::Supertonic3TextChunker
