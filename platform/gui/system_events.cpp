// system_events.cpp: the thread that turns the login manager's signals and
// the kernel's device announcements into window messages, the session
// notification registrations of WTSAPI32.DLL, and WM_DISPLAYCHANGE.
#include "platform/gui/system_events.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gui/device_notify.h"
#include "platform/gui/uevent_source.h"
#include "platform/gui/window_state.h"
#include "platform/gui/window_system.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/session/logind_watch.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

namespace {

// Turns login manager events and kernel device announcements into posted window messages, on one
// detached thread. start_system_events opens the device socket and launches the thread; the thread
// opens the login watch, reports itself subscribed and stays in run_events, which hands login
// events to deliver_login and device changes to detail::deliver_device_change. The registration
// calls and deliver_login share one window list under its mutex. The thread's progress has a mutex
// of its own, on which system_events_sync waits. broadcast_display_change does not need the
// thread.
struct session_registrations {
    std::mutex lock;
    std::vector<hwnd> windows;
};

session_registrations& sessions()
{
    static auto* r = new session_registrations;   // windows may outlive static destruction
    return *r;
}

// Whether the thread was started and has subscribed.
struct thread_state {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false, subscribed = false;
};

thread_state& events_thread()
{
    static auto* t = new thread_state;   // the thread outlives static destruction
    return *t;
}

// The export table takes the addresses of these two forwarders, so a program that looks the
// functions up by name shares the checks and the list of the functions below.
bool wts_register_export(hwnd window, uint32_t flags) { return wts_register_session_notification(window, flags); }
bool wts_unregister_export(hwnd window) { return wts_unregister_session_notification(window); }

void deliver_login(const win::login_event& e)
{
    using kind = win::login_event::kind;
    switch (e.what) {
    case kind::suspend:
        post_message_w(hwnd_broadcast, wm_powerbroadcast, pbt_apmsuspend, 0);
        return;
    case kind::resume:
        // The platform tells of every wake-up, then of one that the user
        // may see (the machine here wakes for its user).
        post_message_w(hwnd_broadcast, wm_powerbroadcast, pbt_apmresumeautomatic, 0);
        post_message_w(hwnd_broadcast, wm_powerbroadcast, pbt_apmresumesuspend, 0);
        return;
    default:
        break;
    }
    // The last branch takes every remaining kind, so a kind added to login_event would be reported
    // as a console disconnect unless it gets its own case.
    const uint32_t event = e.what == kind::lock     ? wts_session_lock
                           : e.what == kind::unlock ? wts_session_unlock
                           : e.what == kind::connect ? wts_console_connect
                                                     : wts_console_disconnect;
    std::vector<hwnd> windows;
    {
        session_registrations& r = sessions();
        std::lock_guard<std::mutex> guard(r.lock);
        // Windows destroyed without unregistering are forgotten here.
        r.windows.erase(std::remove_if(r.windows.begin(), r.windows.end(), [](hwnd w) { return !is_window(w); }),
                        r.windows.end());
        // Copied so that the posting runs without the lock; a window unregistered in between can
        // still get this one message.
        windows = r.windows;
    }
    for (hwnd w : windows) post_message_w(w, wm_wtssession_change, event, e.session_id);
}

// Waits for the bus and the device announcements until both are gone.
void run_events(std::unique_ptr<win::logind_watch> login, int uevents)
{
    std::vector<uint8_t> buffer(16384);
    // Read once before the first poll: what the watch may have taken off its socket while opening
    // would not make the descriptor readable again.
    if (login && !login->read(deliver_login)) login.reset();
    while (login || uevents >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        const int login_fd = login ? login->fd() : -1;
        if (login_fd >= 0) fds[n++] = pollfd{login_fd, POLLIN, 0};
        if (uevents >= 0) fds[n++] = pollfd{uevents, POLLIN, 0};
        // With nothing to wait for, a poll without a timeout would block for good, so the thread
        // ends instead.
        if (n == 0) return;
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // Hang-up and error bits count too: the read that follows then fails, and that is how
            // a dead source leaves the next round's set.
            if (!fds[i].revents) continue;
            if (fds[i].fd == login_fd) {
                // A bus that went away is not waited for again.
                if (!login->read(deliver_login)) login.reset();
                continue;
            }
            size_t size = 0;
            if (!detail::read_uevent(uevents, buffer.data(), buffer.size(), size)) {
                ::close(uevents);
                uevents = -1;
                continue;
            }
            if (auto change = detail::parse_uevent(buffer.data(), size)) detail::deliver_device_change(*change);
        }
    }
}

}  // namespace

bool wts_register_session_notification(hwnd window, uint32_t flags)
{
    if (flags != notify_for_this_session) {
        win::set_last_error(win::error_invalid_parameter);
        return false;
    }
    if (!is_window(window)) {
        win::set_last_error(error_invalid_window_handle);
        return false;
    }
    session_registrations& r = sessions();
    std::lock_guard<std::mutex> guard(r.lock);
    // A second registration succeeds but adds no entry, so each event reaches the window once and
    // one unregistration is enough.
    if (std::find(r.windows.begin(), r.windows.end(), window) == r.windows.end()) r.windows.push_back(window);
    return true;
}

bool wts_unregister_session_notification(hwnd window)
{
    session_registrations& r = sessions();
    std::lock_guard<std::mutex> guard(r.lock);
    // The window's existence is not checked here: a destroyed window can still be unregistered
    // until deliver_login has purged it, and after that the call fails.
    auto it = std::find(r.windows.begin(), r.windows.end(), window);
    if (it == r.windows.end()) {
        win::set_last_error(win::error_invalid_parameter);
        return false;
    }
    r.windows.erase(it);
    return true;
}

namespace detail {

void start_system_events()
{
    static std::once_flag once;
    std::call_once(once, [] {
        win::add_virtual_library_exports(
            win::system_library_path(u"WTSAPI32.DLL"),
            {{"WTSRegisterSessionNotification", reinterpret_cast<void*>(&wts_register_export)},
             {"WTSUnRegisterSessionNotification", reinterpret_cast<void*>(&wts_unregister_export)}});
        // The socket is opened here, on the thread that starts the desktop,
        // so that it hears the devices of that thread's network namespace.
        const int uevents = open_uevent_socket();
        thread_state& t = events_thread();
        {
            // Set before the thread exists, so that a system_events_sync right after the start
            // waits for the subscription instead of returning at once.
            std::lock_guard<std::mutex> guard(t.lock);
            t.started = true;
        }
        std::thread([uevents, &t] {
            auto login = std::make_unique<win::logind_watch>();
            if (!login->open()) login.reset();
            {
                // Reached even when the login watch did not open, so a system without the bus does
                // not hold up system_events_sync.
                std::lock_guard<std::mutex> guard(t.lock);
                t.subscribed = true;
            }
            t.changed.notify_all();
            run_events(std::move(login), uevents);
        }).detach();
    });
}

bool system_events_sync(uint32_t timeout_ms)
{
    thread_state& t = events_thread();
    std::unique_lock<std::mutex> guard(t.lock);
    // wait_for answers the predicate's value, so a subscription that is already there gives true
    // without waiting.
    return t.changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return !t.started || t.subscribed; });
}

void broadcast_display_change()
{
    wparam depth = 32;
    lparam size = 0;
    {
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        depth = wparam(s.bits_per_pixel);
        if (!s.monitors.empty()) {
            const rect& primary = s.monitors.front().area;
            // Height in the upper 16 bits, width in the lower: 1920 by 1080 gives 0x04380780. The
            // mask keeps a large width out of the height's half; without monitors the size stays
            // 0.
            size = lparam((uint32_t(rect_height(primary)) << 16) | (uint32_t(rect_width(primary)) & 0xFFFF));
        }
    }
    post_message_w(hwnd_broadcast, wm_displaychange, depth, size);
}

}  // namespace detail

}  // namespace gui
