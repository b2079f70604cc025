/*
 * Lists the ten preset voices and maps each to its raw name and style-file path. Name lookup
 * upper-cases its input and then uses the exact raw-value lookup.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3Voice.hpp"

#include "Sonalith/Shared/RawValueCases.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"

namespace sonalith {

const std::array<Supertonic3Voice, 10>& Supertonic3Voice::allCases() {
    // The array order matches the enum, which both the raw-value lookup and the table in
    // `rawValue` rely on.
    static const std::array<Supertonic3Voice, 10> cases = {f1, f2, f3, f4, f5, m1, m2, m3, m4, m5};
    return cases;
}

std::optional<Supertonic3Voice> Supertonic3Voice::fromRawValue(std::string_view rawValue) {
    return caseWithRawValue<Supertonic3Voice>(rawValue);
}

std::optional<Supertonic3Voice> Supertonic3Voice::fromName(std::string_view name) {
    // Only case is forgiven; any other difference, such as " M1" with a space, gives no voice.
    return fromRawValue(uppercased(name));
}

std::string_view Supertonic3Voice::rawValue() const {
    static constexpr std::array<std::string_view, 10> raw = {"F1", "F2", "F3", "F4", "F5",
                                                             "M1", "M2", "M3", "M4", "M5"};
    // The enum value indexes the table, so reordering either one changes the name every voice
    // reports.
    return raw[static_cast<size_t>(value_)];
}

std::string Supertonic3Voice::fileName() const { return "voice_styles/" + std::string(rawValue()) + ".json"; }

}  // namespace sonalith
