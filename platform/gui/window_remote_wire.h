// window_remote_wire.h: the messages between processes (internal to
// platform/gui): the request and answer on a window process's socket, and
// the hooks the window calls use for windows of other processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gui/window_types.h"

namespace gui::detail {

inline constexpr uint32_t remote_magic = 0x4D57564B;   // "KVWM"
inline constexpr uint32_t remote_post = 1, remote_send = 2, remote_foreground = 3;
// The most bytes one wm_copydata carries.
inline constexpr uint32_t remote_max_data = 1u << 20;

// Followed by data_size bytes (wm_copydata: w is the sending window's key,
// l the record's data value).
struct remote_request {
    uint32_t magic = remote_magic;
    uint32_t kind = 0;
    uint64_t key = 0;
    uint32_t message = 0;
    uint32_t data_size = 0;
    uint64_t w = 0;
    int64_t l = 0;
};
static_assert(sizeof(remote_request) == 40);

struct remote_answer {
    uint32_t magic = remote_magic;
    uint32_t error = 0;   // 0, or the error the call sets
    int64_t result = 0;
};
static_assert(sizeof(remote_answer) == 16);

// The abstract socket name of a process's window server.
std::string remote_socket_name(int32_t pid);

// Handles of other processes' windows are odd numbers; this process's own
// are even.
inline bool is_remote_handle(hwnd window) { return (reinterpret_cast<uintptr_t>(window) & 1) != 0; }
bool remote_post_message(hwnd window, uint32_t message, wparam w, lparam l);
lresult remote_send_message(hwnd window, uint32_t message, wparam w, lparam l);
// A null class or title matches any.
hwnd remote_find_window(const char16_t* class_name, const char16_t* title);
// Makes another process's window the foreground window of its process.
bool remote_set_foreground_window(hwnd window);
// The live top-level windows of other processes on the machine root.
std::vector<hwnd> remote_top_level_windows();
// The class, process and title (the one it was made with) of another
// process's window while its record is there; false for a handle this
// process never gave out or a window gone.
bool remote_window_record(hwnd window, std::u16string* class_name, uint32_t* pid, std::u16string* title = nullptr);

// A top-level window came or went: its record under the machine root.
void remote_window_created(hwnd window, const std::u16string& class_name, const std::u16string& title);
void remote_window_destroyed(hwnd window);

}  // namespace gui::detail
