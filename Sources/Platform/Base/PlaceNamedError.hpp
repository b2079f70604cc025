#pragma once

#include <filesystem>

namespace sonalith {

// A write that works in a temporary (a hidden file or folder made whole beside its place, then
// renamed into it) reports a failure naming the place: the temporary is gone once the write has
// failed, and its name means nothing to whoever reads the message.
//
// `error` as it reads with each of its paths that is `temporary` or lies inside it named as the
// same path inside `place`; when both of its paths then name the same place, it names it once.
// The operation, the error code and every other path are kept.
std::filesystem::filesystem_error namingPlace(const std::filesystem::filesystem_error& error,
                                              const std::filesystem::path& temporary,
                                              const std::filesystem::path& place);

}  // namespace sonalith
