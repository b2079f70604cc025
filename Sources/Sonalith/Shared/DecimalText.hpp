#pragma once

#include <string>

namespace sonalith {

// A number as log lines and messages show it: the shortest text that reads back as the same
// value of its own type, with ".0" on whole numbers written out ("4.0", "0.84") and a bare
// exponent otherwise ("1e-05", "1.5e+20"), and "inf", "-inf", "nan". 0.1F reads "0.1"; the same
// value widened to a double reads "0.10000000149011612".
std::string decimalText(float value);
std::string decimalText(double value);

// A number with a fixed count of decimals, as printf's "%.Nf" writes it in the C locale, whatever
// the process locale: fixedDecimalText(-1.234, 2) is "-1.23"; infinities read "inf" and "-inf".
std::string fixedDecimalText(double value, int places);

// The double whose shortest decimal form is the float's, so a float written through a double
// coder reads 0.1, not 0.10000000149011612, and still reads back as the same float.
double shortestWidened(float value);

}  // namespace sonalith
