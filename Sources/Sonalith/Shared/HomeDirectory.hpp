#pragma once

#include <filesystem>

namespace sonalith {

// The current user's home folder: $HOME when set and not empty, else the password database's
// entry for the user (services started without a login environment have one), else "/".
// Creates nothing. Safe from any thread.
std::filesystem::path homeDirectory();

}  // namespace sonalith
