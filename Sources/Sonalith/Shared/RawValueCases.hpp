#pragma once

#include <optional>
#include <string_view>

namespace sonalith {

// The case of an enumeration type (one with `allCases()` and `rawValue()`, such as `Repo`) whose
// raw value equals `rawValue` exactly; none when no case has it.
template <typename Enumeration>
std::optional<Enumeration> caseWithRawValue(std::string_view rawValue) {
    for (Enumeration candidate : Enumeration::allCases()) {
        if (candidate.rawValue() == rawValue) return candidate;
    }
    return std::nullopt;
}

}  // namespace sonalith
