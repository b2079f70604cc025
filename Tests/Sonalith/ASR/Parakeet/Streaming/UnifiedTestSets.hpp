#pragma once

#include "Support/UnifiedModelSet.hpp"

#include <filesystem>

namespace sonalith::streamingtest {

// A tiny unified set written once per distinct options for the whole test program.
std::filesystem::path unifiedSet(const testsupport::UnifiedSetOptions& options = {});

}  // namespace sonalith::streamingtest
