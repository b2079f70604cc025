#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonalith::net {

// Header fields in the order they were given. Names compare without regard to case.
class HeaderFields {
public:
    void add(std::string name, std::string value);
    // Replaces every field of that name with one field.
    void set(const std::string& name, std::string value);
    void remove(std::string_view name);
    // The first value of that name; none when absent.
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const { return value(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// One GET request. `timeoutSeconds` bounds connecting and any stretch without received bytes,
// not the whole transfer, so a large file on a slow line is never cut while it still moves.
struct HttpRequest {
    std::string url;
    HeaderFields headers;
    double timeoutSeconds = 60.0;
    // The most body bytes `HttpSession::send` collects; a larger body (announced or received)
    // ends the transfer with `NetError::Kind::responseTooLarge`. Negative: no cap.
    std::int64_t maxBodyBytes = -1;
};

// The final response of a transfer (after redirects). `body` is filled only by
// `HttpSession::send`; a streamed transfer hands the body to its delegate instead.
struct HttpResponse {
    long statusCode = 0;
    std::string url;                       // the URL that answered, after redirects
    HeaderFields headers;                  // of the final response only
    std::int64_t expectedContentLength = -1;
    std::string body;
};

}  // namespace sonalith::net
