#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "screen-call/PhoneMatch.hpp"

class QImage;

namespace kest {

// The box of one recognised glyph, covering bytes [byteOffset, byteOffset + byteLength) of its
// candidate's UTF-8 string. Spaces the recogniser inserted between words have no glyph.
struct GlyphBox {
    std::size_t byteOffset = 0;
    std::size_t byteLength = 0;
    NormalizedRect box;
};

// One reading of a text line: its UTF-8 text, a confidence from 0 to 1, and its glyph boxes.
struct TextCandidate {
    std::string string;
    float confidence = 0;
    std::vector<GlyphBox> glyphs;

    // The box around every glyph that overlaps bytes [byteBegin, byteEnd) of `string`; nothing
    // when no glyph does.
    std::optional<NormalizedRect> boundingBox(std::size_t byteBegin, std::size_t byteEnd) const;
};

// One recognised text line: the box of the whole line and its candidate readings, best first
// (possibly none).
struct TextObservation {
    NormalizedRect box;
    std::vector<TextCandidate> candidates;
};

// Recognises the text lines of a picture. Implementations keep no state between calls and may
// be called from any thread.
class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // Throws ScreenCallError when recognition cannot run.
    virtual std::vector<TextObservation> recognize(const QImage& picture) const = 0;
};

}  // namespace kest
