/*
 * Implements the header list. Fields stay in a vector in the order they were added. Lookup,
 * removal and replacement all match names through equalsIgnoringCase, so "Accept" and "accept"
 * name the same field.
 */
#include "Platform/Net/HttpTypes.hpp"

#include <algorithm>

namespace sonalith::net {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Only the ASCII letters A to Z are folded, by adding 32. Every other byte, non-ASCII
    // included, must match exactly.
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c); };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

void HeaderFields::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderFields::set(const std::string& name, std::string value) {
    // Removing first drops every existing field of that name, duplicates included. The single new
    // field then goes to the end of the list, not to the old position.
    remove(name);
    add(name, std::move(value));
}

void HeaderFields::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

std::optional<std::string> HeaderFields::value(std::string_view name) const {
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (equalsIgnoringCase(fieldName, name)) return fieldValue;
    }
    return std::nullopt;
}

}  // namespace sonalith::net
