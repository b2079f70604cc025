#pragma once

#include <string>

namespace kest {

// A rectangle in normalised picture coordinates: both axes run from 0 to 1 over the whole
// picture, the origin is the picture's lower-left corner and y grows upward.
struct NormalizedRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }

    // The smallest rectangle holding both.
    NormalizedRect united(const NormalizedRect& other) const;

    bool operator==(const NormalizedRect&) const = default;
};

// One telephone number offered to the user. `number` is exactly what was recognised (spaces,
// brackets, dots, hyphens and a leading "+" kept); `context` is nearby text of at most 140
// user-perceived characters, possibly empty; `kind` is "Fax", "Mobile", "Support", "Sales",
// "Office" or "Phone"; `box` always has a width above 0.
struct PhoneMatch {
    std::string number;
    std::string context;
    std::string kind;
    NormalizedRect box;

    bool operator==(const PhoneMatch&) const = default;
};

}  // namespace kest
