#pragma once

#include "Support/ModelBundleBuilder.hpp"

#include <ostream>

namespace sonalith::testsupport {

// One row of a family's table of models that break their output contract: the tiny set is
// written with `alteration` in force, and the family's run fails with `message`.
struct BrokenOutputCase {
    const char* name;
    OutputAlteration alteration;
    const char* message;
};

// By name: the framework would otherwise print the case's bytes.
inline void PrintTo(const BrokenOutputCase& brokenCase, std::ostream* out) { *out << brokenCase.name; }

}  // namespace sonalith::testsupport
