#include "KestSpeech/TranscriptCut.hpp"

#include "Sonalith/Shared/TextUnicode.hpp"

namespace kest {

std::string cutToCharacters(const std::string& text, size_t limit) {
    // Each character takes at least one byte, so a text of at most `limit` bytes is whole.
    if (text.size() <= limit) return text;
    return std::string(sonalith::graphemeClusterPrefix(text, limit));
}

}  // namespace kest
