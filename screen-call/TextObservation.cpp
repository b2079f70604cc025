/*
 * Unites the boxes of every glyph whose half-open byte range overlaps [byteBegin, byteEnd): a
 * glyph at bytes [3, 5) counts for [4, 9) but not for [5, 9), and inserted spaces add nothing.
 */
#include "screen-call/TextObservation.hpp"

#include <algorithm>

namespace kest {

std::optional<NormalizedRect> TextCandidate::boundingBox(std::size_t byteBegin,
                                                         std::size_t byteEnd) const {
    std::optional<NormalizedRect> result;
    for (const GlyphBox& glyph : glyphs) {
        const std::size_t glyphEnd = glyph.byteOffset + glyph.byteLength;
        if (glyphEnd <= byteBegin || glyph.byteOffset >= byteEnd) continue;
        result = result ? result->united(glyph.box) : glyph.box;
    }
    return result;
}

}  // namespace kest
