/*
 * Formats a double for audio log lines by passing it to decimalText.
 */
#include "Sonalith/Shared/AudioDecimalText.hpp"

#include "Sonalith/Shared/DecimalText.hpp"

namespace sonalith {

std::string audioDecimalText(double value) { return decimalText(value); }

}  // namespace sonalith
