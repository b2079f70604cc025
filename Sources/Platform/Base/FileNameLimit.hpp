#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace sonalith {

// How long a name a folder takes, for the code that makes names of its own from names it was
// given (a temporary file beside one, a download's partial file) and must keep them within it.

// The longest name, in bytes, that the file system of `folder` takes (pathconf _PC_NAME_MAX);
// NAME_MAX when it cannot say, as for a folder that does not exist. An empty path is the working
// folder.
std::size_t nameLimitIn(const std::filesystem::path& folder);

// The longest start of `name` of at most `maxBytes` bytes that ends between two UTF-8
// characters, never inside one, so that a name cut to fit is still text.
std::string_view namePrefixWithin(std::string_view name, std::size_t maxBytes);

}  // namespace sonalith
