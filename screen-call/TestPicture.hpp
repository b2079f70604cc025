#pragma once

#include <vector>

#include "screen-call/PhoneMatch.hpp"

class QImage;

namespace kest {

// The built-in picture with known telephone numbers on it: five black lines of text on white,
// 1600 x 900 pixels. The demonstration shows it; the self-test recognises it. Needs a running
// QGuiApplication (for fonts). The same picture on every call.
QImage syntheticImage();

// Whether the matches recognised on syntheticImage() are right: both expected numbers found, the
// labelled invoice number dropped, the Sales and Support kinds with their places as context, and
// every box inside the unit square.
bool selfTestPassed(const std::vector<PhoneMatch>& matches);

}  // namespace kest
