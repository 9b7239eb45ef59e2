// window_state.h: the window system's process state behind the window,
// device-context, notification-area and headless-screen calls (internal to
// platform/gui). One lock guards all of it; window procedures and sent
// messages run with it released.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gui/window_types.h"

namespace gui::detail {

struct window_class {
    atom id = 0;
    std::u16string name;
    uint32_t style = 0;
    wnd_proc proc = nullptr;
    std::vector<uint8_t> extra;
    size_t wnd_extra = 0;
    hinstance instance = nullptr;
    hicon icon = nullptr, small_icon = nullptr;
    hcursor cursor = nullptr;
    hbrush background = nullptr;
    uint32_t windows = 0;
};

struct thread_queue;

// A message sent from another thread, answered by the window's thread.
struct sent_item {
    hwnd window = nullptr;
    uint32_t message = 0;
    wparam w = 0;
    lparam l = 0;
    lresult result = 0;
    bool done = false;
    std::shared_ptr<thread_queue> sender;
};

// A posted message; a mouse message of the user's input keeps its screen
// point and gets its client coordinates when it is taken, from where the
// window is then (a window dragged meanwhile has moved).
struct queued_msg {
    msg m;
    bool mouse_input = false;
};

struct thread_queue {
    uint32_t thread_id = 0;
    bool alive = true;
    std::deque<queued_msg> posted;
    std::deque<std::shared_ptr<sent_item>> sent;
    // Work queued by other threads for this one (asynchronous placement),
    // run while the thread takes messages.
    std::deque<std::function<void()>> tasks;
    bool quit = false;
    int32_t quit_code = 0;
    std::condition_variable wake;
    // Set with wake: a thread that also waits for the display's connection
    // waits for this descriptor beside it.
    int wake_fd = -1;
    ~thread_queue();
};

struct window_data {
    uintptr_t key = 0;
    std::shared_ptr<window_class> cls;
    uint32_t style = 0, ex_style = 0;
    std::u16string title;
    rect area;                    // screen coordinates; a child's relative to its parent's client area
    hwnd parent = nullptr;        // a child's parent
    hwnd owner = nullptr;         // a top-level window's owner
    std::vector<hwnd> children;   // front first
    std::shared_ptr<thread_queue> queue;   // null for the shell's own windows
    std::vector<uint8_t> extra;
    intptr_t user_data = 0;
    wnd_proc proc = nullptr;
    bool visible = false;
    bool topmost = false;
    bool destroying = false;
    bool has_update = false;
    bool erase = false;
    rect update;                  // client coordinates
    bool track_leave = false;
    // What the window shows: premultiplied blue, green, red, alpha, rows
    // top-down, the window's size. A layered window's pixels come from its
    // last layered update and are composed with their alpha and the
    // constant alpha; other windows are opaque.
    std::vector<uint32_t> pixels;
    int32_t pixels_width = 0, pixels_height = 0;
    uint8_t constant_alpha = 255;
    bool layered_content = false;
    uint64_t pixel_version = 0;   // counts changes of pixels, for the display back end
};

struct monitor_data {
    rect area, work;
    std::u16string device;
};

struct notify_record {
    hwnd window = nullptr;
    uint32_t id = 0;
    uint32_t callback_message = 0;
    hicon icon = nullptr;
    std::u16string tip;
};

struct system_state {
    std::mutex lock;
    std::map<atom, std::shared_ptr<window_class>> classes;
    atom next_atom = 0xC000;
    std::map<uintptr_t, std::unique_ptr<window_data>> windows;
    uintptr_t next_key = 0x10010;
    std::vector<hwnd> zorder;     // top-level windows, front first
    std::map<uint32_t, std::weak_ptr<thread_queue>> queues;
    std::map<std::string, uint32_t> registered_messages;
    uint32_t next_registered_message = 0xC000;

    std::vector<monitor_data> monitors;
    int32_t taskbar_height = 40;
    int32_t taskbar_edge = 3;   // gui::taskbar_edge: 0 left, 1 top, 2 right, 3 bottom
    int32_t bits_per_pixel = 32;
    hwnd taskbar = nullptr, notify_toolbar = nullptr;

    point cursor;
    std::array<uint8_t, 256> keys_down{};
    std::array<uint8_t, 256> keys_toggled{};
    hwnd capture = nullptr;
    hwnd foreground = nullptr;
    hcursor current_cursor = nullptr;
    // The last press, for double clicks.
    hwnd last_press_window = nullptr;
    uint32_t last_press_button = 0, last_press_time = 0;
    point last_press_point;

    std::vector<notify_record> notify_icons;
    uint32_t notify_calls = 0;
    uint32_t notify_add_failures = 0;   // NIM_ADD calls still to refuse
};

system_state& sys();
std::shared_ptr<thread_queue> current_queue();

// Under the lock.
window_data* find_window(system_state& s, hwnd window);
rect screen_rect(system_state& s, const window_data& w);
void post_locked(system_state& s, window_data& w, uint32_t message, wparam wp, lparam lp,
                 bool mouse_input = false);
void resize_pixels(window_data& w);
void set_default_screen(system_state& s);
hwnd window_at(system_state& s, point p);
// A window's own pixels with its visible children drawn over them, as the
// screen shows it, and a number that changes whenever that picture may.
std::vector<uint32_t> composed_pixels(system_state& s, const window_data& w);
uint64_t composed_version(system_state& s, const window_data& w);

// The shell's windows and their layout on the primary monitor.
void make_shell_windows(system_state& s);
// A desktop without the shell's taskbar (an X server): none of its windows.
void remove_shell_windows(system_state& s);
// The strip of the primary monitor the taskbar takes.
rect taskbar_strip(const system_state& s, const rect& primary);

// The display back end, chosen once at process start: KORVALUNE_GUI=x11
// with DISPLAY set shows the windows on that X server, anything else keeps
// the headless screen alone. backend_changed tells it that something a
// desktop shows has changed (callable with the lock held);
// backend_notify_icon takes a notification-area call when the back end has
// a notification area of its own, answering through ok.
void backend_start(system_state& s);
void backend_changed();
// Windows of other programs on a desktop back end (the X server's active
// window): a handle of their own kind, which answers its rectangle and
// class through the back end.
inline constexpr uintptr_t foreign_handle_tag = uintptr_t(0x7E) << 56;
inline bool is_foreign_handle(hwnd window)
{
    return (reinterpret_cast<uintptr_t>(window) & (uintptr_t(0xFF) << 56)) == foreign_handle_tag;
}
// The desktop's active window: one of this process's, a foreign one, or
// null when the desktop does not say (the window system's own choice
// holds then).
hwnd backend_foreground();
bool backend_foreign_rect(hwnd window, rect& out);
int32_t backend_foreign_class(hwnd window, char* out, int32_t size);

// Something the screen shows changed (every back end reports it here).
void note_screen_changed();
// With KORVALUNE_SCREEN_PNG naming a folder, a thread of this process
// writes the headless screen there as <program>.png whenever it changed,
// at most every 100 ms (each file written aside and renamed into place),
// so that tests of whole programs see what a user would.
void start_screen_writer();
bool backend_notify_icon(uint32_t message, const notify_icon_data_w& d, bool& ok);
// The desktop's notification area went away with the program that hosted
// it: its icons are gone, as when the shell ends.
void notify_area_lost();
// A notification area (again): every top-level window is posted the
// registered message "TaskbarCreated", so that programs add their icons.
void notify_area_started();
// The user's desktop session ended under the process (its display went
// away): every top-level window of the process is sent
// WM_QUERYENDSESSION and WM_ENDSESSION for a log-off, as the system does,
// and the process ends then, as the system ends it after a log-off. Its
// exit code is 1: the process did not end of its own accord, and whoever
// waits for it (a test run among them) must not take that for success.
// Runs on the thread that noticed, which must not hold the lock.
[[noreturn]] void end_desktop_session();
// A thread's wait for its queue: with a display connection the thread
// waits for the connection's descriptor too and turns what arrives into
// input (after showing what changed); without one it waits for wake.
// Called and returns with the lock held through guard; false when
// timeout_ms (-1: none) passed.
bool backend_wait(thread_queue& q, std::unique_lock<std::mutex>& guard, int32_t timeout_ms);
bool backend_active();
// A thread's queue descriptor that changed() wakes, added or removed.
void backend_queue_fd(int fd, bool add);

// A window's title changed (WM_SETTEXT of the dialog manager's windows):
// FindWindowW finds it by the new one, also from other processes.
void set_window_title(hwnd window, std::u16string_view title);

// Class and window names compare with ASCII case ignored.
bool same_name_ascii(std::u16string_view a, std::u16string_view b);

// GetSystemMetrics(SM_MENUDROPALIGNMENT), kept with the menus.
int32_t menu_drop_alignment();

// Wakes a thread waiting for its queue; the wait for wake alone.
void wake_queue(thread_queue& q);
bool wait_for_wake(thread_queue& q, std::unique_lock<std::mutex>& guard, int32_t timeout_ms);

}  // namespace gui::detail
