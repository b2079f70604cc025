/*
 * Turns recognised text lines into the phone numbers offered to the user. The text used is each
 * observation's first candidate, provided it passes the confidence floor and is well-formed UTF-8.
 * A detector proposes byte ranges in that text, and matchOfCandidate keeps a range only if it
 * lands on character boundaries, has the expected shape and digit count, has no identifier label
 * right before it and has a bounding box. A kept range gets a context from the rest of its line or
 * from the line above, and a kind from the first keyword in the line. Collection stops at
 * maxMatches; the picture overloads run recognition first, the last with the default recognizer
 * and detector.
 */
#include "screen-call/PhoneMatches.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "screen-call/TesseractTextRecognizer.hpp"
#include "screen-call/UnicodeText.hpp"

namespace kest {
namespace {

using Rules = PhoneMatchRules;

const TextPattern& shapePattern() {
    // An optional "+", then a digit or "(", then only digits, spaces, brackets, dots and hyphens
    // up to the end, so a range carrying letters or an extension is rejected.
    static const TextPattern pattern(R"(^\+?[0-9(][0-9 ().-]*$)");
    return pattern;
}

// Anchored at the end, so only a label standing right before the number excludes it.
const TextPattern& labelPattern() {
    // Case-insensitive and starting on a word boundary. After the label, only an optional "no",
    // "no.", "number" or "#", one optional ":", "#" or "-", and whitespace may stand before the
    // number. For example, "Order #: " excludes the number that follows it, while "Order shipped,
    // call " does not.
    static const TextPattern pattern(
        R"((?i)\b(order|invoice|account|tracking|reference|serial|routing|ssn|id|zip|code))"
        R"(\s*(no\.?|number|#)?\s*[:#-]?\s*$)");
    return pattern;
}

using KindWord = std::pair<std::string, std::unique_ptr<TextPattern>>;

// Searched in this order; the first word found names the kind.
const std::vector<KindWord>& kindWords() {
    // Built once on first use. Each kind name is the word with its first ASCII letter uppercased,
    // so "fax" becomes "Fax". Each pattern is a case-insensitive whole-word match.
    static const std::vector<KindWord> words = [] {
        std::vector<KindWord> list;
        for (const char* word : {"fax", "mobile", "support", "sales", "office"}) {
            std::string kind(word);
            kind[0] = static_cast<char>(kind[0] - 'a' + 'A');
            list.emplace_back(kind,
                              std::make_unique<TextPattern>(std::string("(?i)\\b") + word + "\\b"));
        }
        return list;
    }();
    return words;
}

std::size_t countDigits(const std::string& number) {
    std::size_t digits = 0;
    // Counts only ASCII digits; separators and the leading "+" add nothing.
    for (char c : number) digits += (c >= '0' && c <= '9') ? 1 : 0;
    return digits;
}

std::string kindOfLine(const std::string& lineText) {
    for (const KindWord& word : kindWords()) {
        if (word.second->isFound(lineText)) return word.first;
    }
    // Returned when the line holds none of the keywords.
    return "Phone";
}

// The text of the closest line whose lower edge lies just above the current line's upper edge
// and that starts at about the same x. The current line itself never qualifies while it has a
// height, since its gap is minus that height.
std::string textOfLineAbove(const std::vector<TextObservation>& observations,
                            const TextObservation& current) {
    const TextObservation* best = nullptr;
    double bestGap = 0;
    for (const TextObservation& other : observations) {
        // In y-up normalised coordinates, the gap is the other line's bottom minus the current
        // line's top. A line whose bottom is at 0.52 over a current top of 0.50 has a gap of 0.02.
        // Indent is the difference between their left edges.
        const double gap = other.box.minY() - current.box.maxY();
        const double indent = other.box.minX() - current.box.minX();
        const bool qualifies = gap >= 0 && gap < Rules::maxLineAboveGap &&
                               (indent < 0 ? -indent : indent) < Rules::maxLineAboveIndent;
        // Strict < keeps the earlier of two lines with equal gaps.
        if (qualifies && (best == nullptr || gap < bestGap)) {
            best = &other;
            bestGap = gap;
        }
    }
    // A qualifying line with no candidates gives empty context, the same as having no line above.
    if (best == nullptr || best->candidates.empty()) return "";
    return best->candidates.front().string;
}

std::string contextOf(const std::vector<TextObservation>& observations,
                      const TextObservation& current, const std::string& lineText,
                      const DetectedRange& range) {
    // The line with the number's bytes cut out, so text both before and after the number can
    // become context.
    const std::string rest =
        lineText.substr(0, range.byteOffset) + lineText.substr(range.byteOffset + range.byteLength);
    std::string context = trimWhitespaceAndPunctuation(rest);
    // The line above is used only when nothing is left on the number's own line after trimming.
    if (context.empty()) context = textOfLineAbove(observations, current);
    // The cap applies after the fallback, so a long line above is cut as well.
    return firstCharacters(context, Rules::maxContextCharacters);
}

// One detector candidate through the rules; nothing when a rule drops it.
std::optional<PhoneMatch> matchOfCandidate(const std::vector<TextObservation>& observations,
                                           const TextObservation& current,
                                           const TextCandidate& line, const DetectedRange& range) {
    const std::string& lineText = line.string;
    const std::size_t end = range.byteOffset + range.byteLength;
    // Drops ranges that run past the text or split a UTF-8 sequence, so the substr calls below
    // never throw and never cut a character in half.
    if (end > lineText.size() || !isCharacterBoundary(lineText, range.byteOffset) ||
        !isCharacterBoundary(lineText, end)) {
        return std::nullopt;
    }
    // Trimmed first, because the anchored shape pattern would fail on surrounding spaces.
    std::string number = trimWhitespace(lineText.substr(range.byteOffset, range.byteLength));
    if (!shapePattern().isFound(number)) return std::nullopt;
    const std::size_t digits = countDigits(number);
    if (digits < Rules::minDigits || digits > Rules::maxDigits) return std::nullopt;
    const std::string before = lineText.substr(0, range.byteOffset);
    // Only the last labelLookBehindCharacters characters are examined, so a label further back
    // does not exclude the number.
    if (labelPattern().isFound(lastCharacters(before, Rules::labelLookBehindCharacters))) {
        return std::nullopt;
    }
    const std::optional<NormalizedRect> box = line.boundingBox(range.byteOffset, end);
    // !(width > 0) also rejects a NaN width, which keeps the PhoneMatch rule that the box width is
    // above 0.
    if (!box || !(box->width > 0)) return std::nullopt;
    // The kind is taken from the whole line, not from the context, so a keyword after the number
    // still counts.
    return PhoneMatch{std::move(number), contextOf(observations, current, lineText, range),
                      kindOfLine(lineText), *box};
}

}  // namespace

std::vector<PhoneMatch> phoneMatches(const std::vector<TextObservation>& observations,
                                     const PhoneNumberDetector& detector) {
    std::vector<PhoneMatch> matches;
    for (const TextObservation& observation : observations) {
        if (observation.candidates.empty()) continue;
        const TextCandidate& line = observation.candidates.front();
        // Only the top candidate of each observation is considered. Lines that are not well-formed
        // UTF-8 are skipped so the character-boundary and trimming helpers only ever see valid
        // text.
        if (line.confidence < Rules::minConfidence || !isWellFormedUtf8(line.string)) continue;
        for (const DetectedRange& range : detector.detect(line.string)) {
            std::optional<PhoneMatch> match =
                matchOfCandidate(observations, observation, line, range);
            if (!match) continue;
            matches.push_back(std::move(*match));
            // Returns as soon as the limit is reached, even in the middle of a line, so later
            // lines are never read.
            if (matches.size() == Rules::maxMatches) return matches;
        }
    }
    return matches;
}

std::vector<PhoneMatch> phoneMatches(const QImage& picture, const TextRecognizer& recognizer,
                                     const PhoneNumberDetector& detector) {
    // Runs recognition once and passes all observations on, since context lookup needs every line
    // and not only the current one.
    return phoneMatches(recognizer.recognize(picture), detector);
}

std::vector<PhoneMatch> phoneMatches(const QImage& picture) {
    const TesseractTextRecognizer recognizer;
    const LibPhoneNumberDetector detector;
    return phoneMatches(picture, recognizer, detector);
}

}  // namespace kest
