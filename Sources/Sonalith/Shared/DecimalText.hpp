#pragma once

#include <string>

namespace sonalith {

// A 32-bit float as log lines and messages show it: the shortest text that reads back as the
// same float, with ".0" on whole numbers ("4.0", "0.84", "1.0e+20"), and "inf", "-inf", "nan".
std::string decimalText(float value);

// The double whose shortest decimal form is the float's, so a float written through a double
// coder reads 0.1, not 0.10000000149011612, and still reads back as the same float.
double shortestWidened(float value);

}  // namespace sonalith
