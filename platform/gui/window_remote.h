// window_remote.h: windows of other processes on the same machine root:
// FindWindowW, GetClassNameW, GetWindowThreadProcessId, and WM_COPYDATA
// with its record. Top-level windows are
// listed under ROOT/objects/windows/, readable by their user only; posted
// and sent messages to another process's window travel over that
// process's Unix socket, which serves peers of the same user only. Only
// the messages the programs exchange pass: WM_NULL, WM_CLOSE, WM_APP to
// WM_APP + 2, WM_COPYDATA (sent), and WM_USER + 3, whose lparam names a
// window of the sender; SetForegroundWindow of another process's window
// makes it the foreground window of its own process.
#pragma once

#include <cstdint>

#include "platform/gui/window_types.h"

namespace gui {

inline constexpr uint32_t wm_copydata = 0x004A;

// COPYDATASTRUCT (24 bytes). Sent as lparam of wm_copydata, wparam the
// sending window; the bytes are valid for the duration of the call.
struct copy_data_struct {
    uintptr_t data = 0;
    uint32_t size = 0;
    const void* bytes = nullptr;
};
static_assert(sizeof(copy_data_struct) == 24);

// The first top-level window of that class and title (a null one matches
// any; not both null), ASCII case ignored: this process's own first, then
// those of other processes of the same user on the machine root. The title
// is the one the window was made with.
hwnd find_window_w(const char16_t* class_name, const char16_t* title);

// GetClassNameW of a window of this process or another: the class name
// cut to size - 1 units and NUL-terminated; its length, 0 (with
// error_invalid_window_handle) for a window that is gone.
int32_t get_class_name_w(hwnd window, char16_t* out, int32_t size);
// GetWindowThreadProcessId: the id of the window's thread (for another
// process's window its main thread, whose id is the process's) and, when
// asked, of its process; 0 for a window that is gone.
uint32_t get_window_thread_process_id(hwnd window, uint32_t* process_id);

}  // namespace gui
