// display.h: which display shows the windows, chosen at process start
// (KORVALUNE_GUI=x11 with DISPLAY set: that X server; anything else: the
// headless screen alone), and waiting until it shows the current state.
#pragma once

#include <cstdint>

namespace gui {

// "x11" or "headless".
const char* display_backend_name();
// Waits until the display shows every change made so far (at once on the
// headless screen); false when that took longer than timeout_ms.
bool display_sync(uint32_t timeout_ms);

}  // namespace gui
