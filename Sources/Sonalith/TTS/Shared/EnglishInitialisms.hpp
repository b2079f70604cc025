#pragma once

#include <string>
#include <unordered_set>

namespace sonalith::EnglishInitialisms {

// Words an English phonemizer reads as the names of their letters instead of looking them up,
// compared as written (case-sensitive): "AI" and "US".
const std::unordered_set<std::string>& letterNameOverrides();

}  // namespace sonalith::EnglishInitialisms
