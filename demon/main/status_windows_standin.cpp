// status_windows_standin.cpp: the status-window list without windows.
#include "demon/main/status_windows_standin.h"

#include <cstring>

#include "common/format/tformat.h"
#include "common/trace/tracer.h"

namespace demon {

// Provides the status-window calls with a list that is always empty: lookups give null, counts and
// ticks give zero, and requests to add or reload a window only leave a trace line. The lock is a
// real mutex, because the port list is guarded by it too.
std::mutex& status_window_list_lock()
{
    static std::mutex lock;
    return lock;
}

void add_status_window(uint8_t*) { cl::trace_write(&cl::file_only_tracer, "step add_status_window (not built)\n"); }
bool status_window_shows(const uint8_t*) { return false; }
void update_status_windows() {}
void rearrange_if_auto() {}
void status_windows_tick() {}
void raise_status_windows() {}
bool all_status_windows_open() { return false; }
void status_window_open(int32_t, bool) {}
// Takes the lock though there is nothing to empty; the mutex is not recursive, so the caller must
// not hold it.
void clear_status_windows() { std::lock_guard<std::mutex> guard(status_window_list_lock()); }
uint32_t last_status_value_update() { return 0; }
bool fullscreen_state() { return false; }
void set_any_port_window_open(bool) {}
std::shared_ptr<skin::skin_window> status_window_holder(int32_t) { return nullptr; }
std::shared_ptr<skin::skin_window> find_status_window_by_name(std::u16string_view) { return nullptr; }
void reload_status_window(std::u16string_view, std::u16string_view)
{
    cl::trace_write(&cl::file_only_tracer, "step reload_status_window (not built)\n");
}
int32_t status_window_count() { return 0; }
std::u16string port_name_by_index(int32_t) { return {}; }
// Zeroes status_record_size bytes whatever the index, so out must have room for all 2328.
void status_record_by_index(int32_t, uint8_t* out) { std::memset(out, 0, status_record_size); }
void status_window_open(int32_t, bool, bool) {}
void port_disp_timer(int32_t, bool) {}
void remember_open_windows() {}

}  // namespace demon
