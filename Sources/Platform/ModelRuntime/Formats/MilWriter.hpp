#pragma once

#include "Platform/ModelRuntime/Formats/MilProgram.hpp"

#include <string>

namespace sonalith::ml {

// Prints a program as `model.mil` text in the 1.3 dialect (bare scalar types). Values are
// printed from their literal content (`MilValue::content`) or weight reference; program and
// function attribute blocks, which only inform, are left out.
std::string printMilProgram(const MilProgram& program);

}  // namespace sonalith::ml
