#pragma once

#include "Sonalith/Repo.hpp"

#include <array>
#include <optional>
#include <string>

namespace sonalith {

// The chunk lengths in which the English Nemotron streaming model set is published; the raw
// value is milliseconds of audio per chunk.
class NemotronChunkSize {
public:
    enum Case : int { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

    constexpr NemotronChunkSize(Case value) : value_(value) {}  // NOLINT: a case is a chunk size

    // None for anything but 2240, 1120 and 560.
    static std::optional<NemotronChunkSize> fromRawValue(int rawValue);
    // 2240, 1120, 560.
    static const std::array<NemotronChunkSize, 3>& allCases();

    constexpr int rawValue() const { return value_; }
    Repo repo() const;
    std::string subdirectory() const;  // "nemotron_coreml_" + raw value + "ms"

    friend constexpr bool operator==(NemotronChunkSize a, NemotronChunkSize b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace sonalith
