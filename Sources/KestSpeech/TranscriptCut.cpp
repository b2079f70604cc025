#include "KestSpeech/TranscriptCut.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <stdexcept>

namespace kest {

std::string cutToCharacters(const std::string& text, size_t limit) {
    // Each character takes at least one byte, so a text of at most `limit` bytes is whole.
    if (text.size() <= limit) return text;

    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<UText, decltype(&utext_close)> textGuard(utext, &utext_close);
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error("cannot find character boundaries: ICU data is missing");
    characters->setText(utext, status);

    int32_t boundary = characters->first();
    for (size_t count = 0; count < limit; ++count) {
        boundary = characters->next();
        if (boundary == icu::BreakIterator::DONE) return text;
    }
    // With UTF-8 text, ICU boundaries are byte offsets into it.
    return text.substr(0, static_cast<size_t>(boundary));
}

}  // namespace kest
