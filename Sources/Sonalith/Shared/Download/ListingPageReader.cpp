/*
 * Reads one listing page by streaming it through a SAX handler that tracks nesting depth and keeps
 * only path, type and size of each top-level object. Any callback returning false stops the parse.
 * readListingPage then rethrows the recorded syntax error, or raises invalidResponse when there is
 * none.
 */
#include "Sonalith/Shared/Download/ListingPageReader.hpp"

#include "Sonalith/Shared/Download/DownloadError.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace sonalith {

namespace {

using Json = nlohmann::json;

// Depth 1 is inside the page's array, depth 2 inside one element; anything deeper is skipped.
class PageHandler : public nlohmann::json_sax<Json> {
public:
    explicit PageHandler(std::int64_t maxEntries) : maxEntries_(maxEntries) {}

    std::vector<ListingEntry> entries;
    std::optional<Json::parse_error> syntaxError;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t value) override { return integer(value); }
    bool number_unsigned(number_unsigned_t value) override {
        // A value beyond the int64 range is treated as a non-integer, so size is reset to -1.
        if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return scalar();
        return integer(static_cast<std::int64_t>(value));
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& value) override {
        // A string as the page itself or as one of its elements is not an object, so the parse
        // stops.
        if (depth_ < 2) return false;
        if (depth_ == 2 && key_ == "path") current_.path = std::move(value);
        if (depth_ == 2 && key_ == "type") current_.type = std::move(value);
        return true;
    }

    bool start_object(std::size_t) override {
        // A top-level object is refused; only an array may be the page.
        if (depth_ == 0) return false;
        if (depth_ == 1) current_ = ListingEntry{};
        // An object as a key's value clears what that key held: "path": {...} leaves path unset.
        if (depth_ == 2) forget(key_);
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 2) {
            // Keys are recorded only at element level, so keys inside nested values never touch
            // the entry. Forgetting the earlier value means a repeated key whose new value is not
            // a string or integer resets the field.
            key_ = std::move(name);
            forget(key_);
        }
        return true;
    }
    bool end_object() override {
        if (--depth_ == 1) {
            // An element is counted as it closes: with maxEntries 10 the 11th complete element
            // stops the parse, and with 0 the first one does.
            if (static_cast<std::int64_t>(entries.size()) >= maxEntries_) return false;
            entries.push_back(std::move(current_));
        }
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 1) return false;  // an element that is not an object
        if (depth_ == 2) forget(key_);
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        // Only a parse_error is kept for rethrowing; any other parser exception ends as
        // invalidResponse.
        if (const auto* parseError = dynamic_cast<const Json::parse_error*>(&error)) syntaxError.emplace(*parseError);
        return false;
    }

private:
    // Outside an element (the page itself, or an element of the page) only objects are allowed.
    bool scalar() {
        if (depth_ < 2) return false;
        if (depth_ == 2) forget(key_);
        return true;
    }
    // Runs through scalar first, so the depth rules and the forgetting of the key apply before
    // size is set.
    bool integer(std::int64_t value) {
        if (!scalar()) return false;
        if (depth_ == 2 && key_ == "size") current_.size = value;
        return true;
    }
    void forget(const std::string& name) {
        if (name == "path") current_.path.reset();
        if (name == "type") current_.type.reset();
        if (name == "size") current_.size = -1;
    }

    std::int64_t maxEntries_;
    int depth_ = 0;
    std::string key_;
    ListingEntry current_;
};

}  // namespace

std::vector<ListingEntry> readListingPage(std::string_view body, std::int64_t maxEntries) {
    PageHandler handler(maxEntries);
    if (Json::sax_parse(body, &handler)) return std::move(handler.entries);
    if (handler.syntaxError) throw *handler.syntaxError;
    throw DownloadError::invalidResponse();
}

}  // namespace sonalith
