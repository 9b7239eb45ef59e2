// display_headless.cpp: the display back end of a build without the X11
// libraries: the headless screen alone, whatever the environment asks for.
#include "platform/gui/display.h"
#include "platform/gui/window_state.h"

namespace gui::detail {

void backend_start(system_state&) {}
void backend_changed() { note_screen_changed(); }
bool backend_notify_icon(uint32_t, const notify_icon_data_w&, bool&) { return false; }
bool backend_active() { return false; }
void backend_queue_fd(int, bool) {}
hwnd backend_foreground() { return nullptr; }
bool backend_foreign_rect(hwnd, rect&) { return false; }
int32_t backend_foreign_class(hwnd, char*, int32_t) { return 0; }

bool backend_wait(thread_queue& q, std::unique_lock<std::mutex>& guard, int32_t timeout_ms)
{
    return wait_for_wake(q, guard, timeout_ms);
}

}  // namespace gui::detail

namespace gui {

const char* display_backend_name() { return "headless"; }
bool display_sync(uint32_t) { return true; }

}  // namespace gui
