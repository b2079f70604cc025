#pragma once

#include <string_view>

namespace kest {

// Whether a "prepare" request's registry endpoint may be used: a URL by the generic syntax of
// RFC 3986 with the scheme exactly "https", a non-empty host, no user, password, query or
// fragment (an empty one counts as present), and a path that percent-decodes to exactly
// "/api/local-models/hub". Any port, or none, is accepted.
bool isAcceptedModelEndpoint(std::string_view endpoint);

}  // namespace kest
