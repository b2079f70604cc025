#include "Sonalith/Shared/UUID.hpp"

#include <uuid/uuid.h>

#include <cstring>

namespace sonalith {

UUID UUID::random() {
    uuid_t raw;
    uuid_generate_random(raw);
    UUID value;
    std::memcpy(value.bytes.data(), raw, value.bytes.size());
    return value;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    constexpr size_t textLength = 36;
    if (text.size() != textLength) return std::nullopt;
    // The parser reads a terminated string and stops at its own length; a copy keeps it off
    // whatever follows the view.
    char terminated[textLength + 1];
    std::memcpy(terminated, text.data(), textLength);
    terminated[textLength] = '\0';
    uuid_t raw;
    if (uuid_parse(terminated, raw) != 0) return std::nullopt;
    UUID value;
    std::memcpy(value.bytes.data(), raw, value.bytes.size());
    return value;
}

std::string UUID::uuidString() const {
    uuid_t raw;
    std::memcpy(raw, bytes.data(), bytes.size());
    char text[37];
    uuid_unparse_upper(raw, text);
    return std::string(text, 36);
}

}  // namespace sonalith
