#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// A universally unique identifier (RFC 4122): sixteen bytes, written as 36 characters of
// upper-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by hyphens.
//
// A plain value; `random()` may be called from any thread.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random identifier of version 4, drawn from the system's random source.
    static UUID random();

    // The identifier written in `uuidString` form, digits in either case; none for any other text.
    static std::optional<UUID> parse(std::string_view text);

    // "3F2504E0-4F89-41D3-9A0C-0305E82C3301"
    std::string uuidString() const;

    bool operator==(const UUID&) const = default;
};

}  // namespace sonalith
