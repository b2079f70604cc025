#pragma once

namespace kest {

// Screen access on X11. There is no permission to ask for: the picker may record the screen when
// it can open the display named by DISPLAY and read pixels of its root window. Both checks open
// their own short-lived connection, so they answer the same before and after the toolkit starts.
bool displayCanBeOpened();
bool screenAccessGranted();

}  // namespace kest
