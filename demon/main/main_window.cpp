// main_window.cpp: the main window's messages, the stand-in windows, the
// tray icon, the message loop, the one-second tick and the port-list update.
#include "demon/main/main_window.h"

#include <cstring>
#include <mutex>

#include "common/dll/dll_cache.h"
#include "common/file/files.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/shell/shell_open.h"
#include "common/strutil/compare.h"
#include "common/time/tick.h"
#include "common/trace/tracer.h"
#include "demon/browser/browser.h"
#include "demon/main/branding.h"
#include "demon/main/driver_link.h"
#include "demon/menus/main_menu.h"
#include "demon/menus/menu_actions.h"
#include "demon/messages/calibration_advice.h"
#include "demon/messages/user_messages.h"
#include "demon/main/status_windows.h"
#include "demon/main/tray_start.h"
#include "demon/main/tray_state.h"
#include "demon/pages/file_utilities.h"
#include "demon/pages/html_pages.h"
#include "demon/system/system_queries.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"
#include "platform/win32/module/virtual_library.h"

namespace demon {

namespace {

// Turns window messages, tray clicks and a one-second tick into actions of the tray program. The
// tick reads the driver's shared records, compares them with the stored port list, and posts the
// making and dropping of status windows to the main window, so that this work runs on its thread.
// The port list, the rebuild flag and the mapper are shared between threads and need the
// status-window list's lock. Handlers end the program by posting WM_QUIT; message_loop then leaves
// its loop and calls the window's on_destroy, so flags such as restart have to be set before the
// quit is posted.
constexpr uint32_t pbt_apmresumesuspend = 7;
constexpr uint32_t wts_console_connect = 1, wts_console_disconnect = 2, wts_remote_connect = 3,
                   wts_remote_disconnect = 4;
constexpr uint32_t notify_for_this_session = 0;
constexpr uint32_t winopen_window_ms = 5000;

using wts_register_fn = bool(gui::hwnd, uint32_t);
using wts_unregister_fn = bool(gui::hwnd);

cl::static_dll_func& wts_register()
{
    static cl::static_dll_func f(win::system_library_path(u"WTSAPI32.DLL"), "WTSRegisterSessionNotification");
    return f;
}

cl::static_dll_func& wts_unregister()
{
    static cl::static_dll_func f(win::system_library_path(u"WTSAPI32.DLL"), "WTSUnRegisterSessionNotification");
    return f;
}

// The port list and the rebuild flag live under the status-window list's lock.
struct port_state {
    // The list last accepted by handle_window_event; its entries point at the mapped records and
    // do not copy them.
    std::vector<port_entry> ports;
    // Set by refresh_skins and cleared when the next list is accepted; it forces an update even if
    // the port names are unchanged.
    bool rebuild = false;
    // When empty, the driver link maps the shares.
    std::function<uint64_t(std::string_view)> mapper;
};

port_state& ports()
{
    static port_state s;
    return s;
}

// Reads the mapper without locking, so the caller must hold the list's lock. A mapper therefore
// runs under that lock and must not call port_list or set_share_mapper, which would lock the same
// std::mutex again.
uint64_t map_share(std::string_view name)
{
    const port_state& s = ports();
    return s.mapper ? s.mapper(name) : tray_driver().map_share(name);
}

// The values last written to the ini file. -1 equals neither 0 nor 1, so the first tick writes
// both.
std::atomic<int32_t> written_winopen{-1}, written_fullscreen{-1};

// The port name of a record: UTF-16 from offset 1222 to its NUL, never past
// its field of 256 units.
std::u16string record_port_name(const uint8_t* record)
{
    std::u16string name;
    // 512 bytes are 256 units: offsets 1222 to 1733, well inside the 2328 bytes of a record. A
    // name that fills the field needs no NUL.
    for (size_t at = stat_info_port_name; at < stat_info_port_name + 512; at += 2) {
        char16_t c;
        std::memcpy(&c, record + at, 2);
        if (c == 0) break;
        name += c;
    }
    return name;
}

// False when there is no main window to run the job.
bool post_to_main_window(std::function<void()> job)
{
    _speed_wnd* w = tray().main_window;
    if (!w || !w->hwnd) return false;
    w->post_job(std::move(job));
    return true;
}

}  // namespace

// Handled messages also go on to the default procedure, since the cases break instead of
// returning.
gui::lresult _speed_wnd::wnd_proc(uint32_t message, gui::wparam w, gui::lparam l)
{
    tray_state& t = tray();
    switch (message) {
    case gui::wm_close:
        gui::post_quit_message(0);
        break;
    case gui::wm_copydata: {
        const auto* data = reinterpret_cast<const gui::copy_data_struct*>(l);
        if (data && data->data == 0) {
            // The size is in bytes and the view in UTF-16 units: 10 bytes give 5 units. The view
            // points into the message's own buffer, which is valid only while this message is
            // being handled.
            handle_add_msg(std::u16string_view(static_cast<const char16_t*>(data->bytes), data->size / 2));
            // For WM_COPYDATA, w is the sender's window. A cdw takes wm_app as the answer and ends
            // its loop.
            gui::send_message_w(reinterpret_cast<gui::hwnd>(w), gui::wm_app, 0, 0);
        }
        break;
    }
    case gui::wm_rbuttondown:
    case msg_context_menu:
        show_context_menu();
        break;
    case gui::wm_powerbroadcast:
        // After a resume the driver is told to bind again, provided that the link is open.
        if (w == pbt_apmresumesuspend && tray_driver().is_open()) tray_driver().signal("set_bind_event");
        if (t.power_trace) cl::trace_write(&cl::msg_tracer, power_event_name(uint32_t(w), uint32_t(l)) + "\n");
        break;
    case gui::wm_devicechange: {
        // Logitech USB devices (vendor 046D) coming and going: nothing to do.
        const auto* device = reinterpret_cast<const gui::dev_broadcast_deviceinterface_w*>(l);
        if ((w == gui::dbt_devicearrival || w == gui::dbt_deviceremovecomplete) && device &&
            device->device_type == gui::dbt_devtyp_deviceinterface && cl::wcsistr(device->name, u"VID_046D")) {
        }
        break;
    }
    case gui::wm_wtssession_change:
        cl::trace_format(&cl::msg_tracer, "session change: %?\n", session_event_name(uint32_t(w), uint32_t(l)));
        if (w == wts_console_disconnect || w == wts_remote_disconnect) {
            // Both flags are set before the quit, so they are in place when message_loop calls
            // on_destroy and returns.
            t.restart = true;
            t.session_wait = true;
            gui::post_quit_message(0);
        }
        break;
    case msg_show_calibration: {
        const std::u16string& suffix = branding().url_param_suffix;
        show_user_message(ml_text("after_calibration_new") + suffix, ml_text("after_calibration") + suffix);
        break;
    }
    default:
        break;
    }
    return gui::def_window_proc_w(hwnd, message, w, l);
}

void _speed_wnd::on_destroy() { shutdown_instance(*this); }

// The counterpart of the disconnect case in _speed_wnd: this window waits while the session is
// away, and a console or remote connect ends its loop with restart set.
gui::lresult _user_switch_wnd::wnd_proc(uint32_t message, gui::wparam w, gui::lparam l)
{
    if (message == gui::wm_wtssession_change) {
        cl::trace_format(&cl::msg_tracer, "session change: %?\n", session_event_name(uint32_t(w), uint32_t(l)));
        if (w == wts_console_connect || w == wts_remote_connect) {
            tray().restart = true;
            gui::post_quit_message(0);
        }
    }
    return gui::def_window_proc_w(hwnd, message, w, l);
}

void _user_switch_wnd::on_destroy()
{
    // The flag is set only after a successful registration, so without WTSAPI32.DLL nothing is
    // unregistered.
    if (tray().session_registered) unregister_session_notification(hwnd);
}

gui::lresult cdw::wnd_proc(uint32_t message, gui::wparam w, gui::lparam l)
{
    // wm_app is the running instance's answer to the forwarded text; wm_close ends the wait
    // without one.
    if (message == gui::wm_app || message == gui::wm_close) gui::post_quit_message(0);
    return gui::def_window_proc_w(hwnd, message, w, l);
}

void _statwin_icon::on_lbuttondown(gui::wparam, gui::lparam) { raise_status_windows(); }

void _statwin_icon::on_rbuttondown(gui::wparam, gui::lparam)
{
    raise_status_windows();
    show_context_menu();
}

void _statwin_icon::on_lbuttondblclk(gui::wparam, gui::lparam)
{
    tray_state& t = tray();
    if (branding().oem_dblclick_preferences) {
        // The page on disk decides the way: with preferences.htm the browser opens it through the
        // local web address, without it the HTA page is run.
        if (cl::file_exists(t.data_dir + u"pub\\preferences.htm"))
            open_browser(local_web_url(t.global_ini) + u"/korvalune/preferences.htm");
        else
            cl::run_hta_page(t.data_dir + u"pub\\", u"preferences.tuhta");
        return;
    }
    // If even one window is shut, the second argument is true; it is false only when all are open.
    status_window_open(-1, !all_status_windows_open());
}

int message_loop(cl::window& w)
{
    gui::msg m;
    for (;;) {
        const int32_t r = gui::get_message_w(&m, nullptr, 0, 0);
        // 0 is WM_QUIT and -1 an error; testing for zero alone would keep looping on a failing
        // call.
        if (r == 0 || r == -1) break;
        // Dialog keys such as Tab are used up here and must not be dispatched a second time.
        if (gui::is_dialog_message_w(w.hwnd, &m)) continue;
        gui::translate_message(&m);
        // A false result from pre_dispatch withholds the message from its window procedure.
        if (w.pre_dispatch(m)) gui::dispatch_message_w(&m);
    }
    w.on_destroy();
    return int(m.w);
}

int show_context_menu()
{
    tray_state& t = tray();
    for (cl::cached_ini* ini : {&t.user_ini, &t.global_ini}) {
        // The guard lasts for one turn of the loop, so neither ini file is locked while the menu
        // is open.
        cl::mutex_auto guard(&ini->lock);
        ini->write_back(guard);
    }
    return show_main_menu(t.main_window ? t.main_window->hwnd : nullptr);
}

bool register_session_notification(gui::hwnd window)
{
    auto* f = wts_register().as<wts_register_fn>();
    if (!f || !f(window, notify_for_this_session)) return false;
    tray().session_registered = true;
    return true;
}

void unregister_session_notification(gui::hwnd window)
{
    if (auto* f = wts_unregister().as<wts_unregister_fn>()) f(window);
}

void rebind_session_functions()
{
    wts_register().release();
    wts_unregister().release();
}

bool register_device_notification(_speed_wnd& w)
{
    gui::dev_broadcast_deviceinterface_w filter;
    std::memcpy(filter.class_guid, gui::guid_devinterface_usb_device, sizeof filter.class_guid);
    w.device_notification = gui::register_device_notification_w(w.hwnd, &filter, gui::device_notify_window_handle);
    return w.device_notification != nullptr;
}

std::vector<port_entry> port_list()
{
    // The caller gets a copy, so it can walk the list after the lock is released.
    std::lock_guard<std::mutex> guard(status_window_list_lock());
    return ports().ports;
}

void clear_port_list()
{
    std::lock_guard<std::mutex> guard(status_window_list_lock());
    ports().ports.clear();
}

void set_share_mapper(std::function<uint64_t(std::string_view name)> mapper)
{
    std::lock_guard<std::mutex> guard(status_window_list_lock());
    ports().mapper = std::move(mapper);
}

// Runs in three stages: the unload test, the comparison and update under the list's lock, then the
// work that must wait until the lock is free. A mismatch leaves the stored list as it was.
void handle_window_event()
{
    if (unload_event().is_signalled()) {
        cl::trace_write(&cl::msg_tracer, "unload event\n");
        exit_program();
        return;
    }
    bool changed = false, mismatch = false;
    {
        std::lock_guard<std::mutex> guard(status_window_list_lock());
        port_state& s = ports();
        std::vector<port_entry> collected;
        for (uint32_t i = 0;; ++i) {
            // Shares are numbered without gaps from stat_info0; the first one that cannot be
            // mapped ends the search.
            const uint64_t address = map_share(cl::format("stat_info%?", i));
            if (!address) break;
            auto* record = reinterpret_cast<uint8_t*>(uintptr_t(address));
            uint32_t size;
            std::memcpy(&size, record, 4);
            // The first four bytes of a record give its size. A size other than 2328 means a
            // different layout, so no other field of it may be read.
            if (size != stat_info_size) {
                mismatch = true;
                break;
            }
            // An inactive or nameless record is passed over, but the search goes on to the next
            // number.
            if (record[stat_info_active] == 0) continue;
            std::u16string name = record_port_name(record);
            if (name.empty()) continue;
            collected.push_back({record, strip_trailing_mac(name)});
        }
        std::vector<uint8_t*> records;
        for (const port_entry& p : collected) records.push_back(p.record);
        // The index of the first differing name. The lists are alike only if it equals both
        // lengths: with 2 stored and 3 collected ports whose first two agree, it is 2, not 3, and
        // the update runs.
        const size_t same = first_port_name_mismatch(s.ports, records);
        // A record that no window shows (its skin did not load) counts as
        // new, so that the next pass tries again.
        const bool unshown = std::any_of(collected.begin(), collected.end(),
                                         [](const port_entry& p) { return !record_shown_locked(p.record); });
        if (!mismatch &&
            (s.rebuild || same != s.ports.size() || same != collected.size() || unshown)) {
            s.rebuild = false;
            s.ports = collected;
            std::vector<window_ref> gone = take_windows_of_gone_records_locked(collected);
            if (!gone.empty()) {
                changed = true;
                // The last references go on the window thread, where the
                // windows were made.
                post_to_main_window([gone = std::move(gone)]() mutable { gone.clear(); });
            }
            for (const port_entry& p : collected) {
                if (record_shown_locked(p.record)) continue;
                const int32_t zero = 0;
                // Cleared before the record gets a window, whether an existing one or a new one.
                std::memcpy(p.record + stat_info_window_opened, &zero, 4);
                // A window already there for the same port takes over the record, so none is
                // created.
                if (give_record_to_same_port_locked(p.record)) continue;
                // The job runs later, when the loop's entry is gone, so it captures the record's
                // pointer by value.
                uint8_t* record = p.record;
                // The creation is noted as pending only if the job was posted; otherwise a later
                // pass finds the record unshown and tries again.
                if (post_to_main_window([record] { add_status_window(record); }))
                    note_creation_pending_locked(record);
                changed = true;
            }
        }
    }
    // The box is shown outside the list's lock: it waits for the user, and
    // the UI thread and the automation calls need the lock meanwhile.
    if (mismatch) {
        program_msgbox().show(nullptr, ml_text("component_mismatch").c_str(), 0, nullptr);
        exit_program();
        return;
    }
    set_any_port_window_open(false);
    update_status_windows(changed);
    // Moves windows only if automatic arrangement is on and the windows are not locked.
    if (changed) rearrange_if_auto();
}

void one_second_tick()
{
    report_foreground_pid();
    handle_window_event();
    tray_state& t = tray();
    const uint32_t last = last_status_value_update();
    // 0 means that no status value has arrived yet. An update 4999 ms ago still gives 1, one 5000
    // ms ago gives 0.
    const int32_t winopen = last != 0 && cl::tick_count() - last < winopen_window_ms ? 1 : 0;
    // exchange stores the new value and returns the old one, so the ini file is written on a
    // change and not every second.
    if (written_winopen.exchange(winopen) != winopen) t.global_ini.set_int(u"All", u"last_winopen", winopen, true);
    const int32_t fullscreen = fullscreen_state() ? 1 : 0;
    if (written_fullscreen.exchange(fullscreen) != fullscreen)
        t.global_ini.set_int(u"All", u"last_fullscreen", fullscreen, true);
    status_windows_tick();
}

void refresh_skins()
{
    post_to_main_window([] {
        clear_status_windows();
        std::lock_guard<std::mutex> guard(status_window_list_lock());
        // Set after the windows are cleared; set earlier, a tick in between could use up the flag
        // while the old windows still stand.
        ports().rebuild = true;
    });
}

// Makes the next tick write both values, even if they have not changed.
void forget_written_tick_values()
{
    written_winopen = -1;
    written_fullscreen = -1;
}

}  // namespace demon
