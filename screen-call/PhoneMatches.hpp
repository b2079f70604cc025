#pragma once

#include <cstddef>
#include <vector>

#include "screen-call/PhoneMatch.hpp"
#include "screen-call/PhoneNumberDetector.hpp"
#include "screen-call/TextObservation.hpp"

class QImage;

namespace kest {

// The rules that turn recognised text into offered numbers, with their limits.
struct PhoneMatchRules {
    static constexpr float minConfidence = 0.35F;
    static constexpr std::size_t minDigits = 7;
    static constexpr std::size_t maxDigits = 15;
    static constexpr std::size_t labelLookBehindCharacters = 40;
    static constexpr std::size_t maxContextCharacters = 140;
    static constexpr std::size_t maxMatches = 100;
    static constexpr double maxLineAboveGap = 0.09;
    static constexpr double maxLineAboveIndent = 0.18;
};

// The numbers to offer for the recognised lines of one picture, in line order, at most 100.
// Only the top candidate of a line counts; lines below the confidence floor give nothing but
// can still be another line's line above. Stateless; safe to call from any thread.
std::vector<PhoneMatch> phoneMatches(const std::vector<TextObservation>& observations,
                                     const PhoneNumberDetector& detector);

// Recognises the picture's text with `recognizer`, then applies the rules above. Throws what the
// recognizer throws.
std::vector<PhoneMatch> phoneMatches(const QImage& picture, const TextRecognizer& recognizer,
                                     const PhoneNumberDetector& detector);

// The same with the machine's recogniser (Tesseract, English) and detector (libphonenumber).
std::vector<PhoneMatch> phoneMatches(const QImage& picture);

}  // namespace kest
