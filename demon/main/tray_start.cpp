// tray_start.cpp: WinMain's steps, the one-shot options, the single
// instance, exit_program and the shutdown.
#include "demon/main/tray_start.h"

#include <chrono>
#include <thread>

#include "common/dll/dll_cache.h"
#include "common/crash/maker_hosts.h"
#include "common/file/files.h"
#include "common/file/folders.h"
#include "demon/automation/config_object.h"
#include "demon/browser/browser.h"
#include "demon/main/notifications.h"
#include "demon/main/web_window.h"
#include "demon/notify/notify.h"
#include "common/format/tformat.h"
#include "common/lang/ml.h"
#include "common/security/admin.h"
#include "common/strutil/compare.h"
#include "common/sysinfo/os_info.h"
#include "common/system/smbios.h"
#include "common/registry/winreg_key.h"
#include "common/system/system_helpers.h"
#include "common/text/convert.h"
#include "common/text/number_scan.h"
#include "common/timer/global_timers.h"
#include "common/trace/default_traces.h"
#include "common/trace/file_trace.h"
#include "common/trace/tracer.h"
#include "demon/main/branding.h"
#include "demon/main/driver_link.h"
#include "demon/main/crash_dumps.h"
#include "demon/main/incompatible_software.h"
#include "demon/menus/main_menu.h"
#include "demon/menus/menu_actions.h"
#include "demon/messages/calibration_advice.h"
#include "demon/messages/user_messages.h"
#include "demon/main/main_window.h"
#include "demon/main/status_windows.h"
#include "demon/main/tray_state.h"
#include "demon/main/update_link.h"
#include "demon/pages/file_utilities.h"
#include "demon/pages/html_pages.h"
#include "demon/system/process_helpers.h"
#include "demon/system/system_queries.h"
#include "demon/system/text_helpers.h"
#include "platform/com/com.h"
#include "platform/gui/dialog.h"
#include "platform/gui/message_box_indirect.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"
#include "platform/net/winsock.h"
#include "platform/win32/crash/user_geo.h"
#include "platform/win32/nls/locale_info.h"
#include "platform/win32/path/path_names.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/named_mutex.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sysinfo/power_status.h"

namespace demon {

namespace {

// Takes the tray program from its command line to its end. WinMain opens the settings and trace,
// starts COM, Winsock and the language, then either serves a one-shot option and returns or takes
// the instance mutex and enters run_instance. That function builds the main window and tray icon,
// takes the device mutex, links the driver and stays in the message loop; afterwards it may wait
// for the session or restart, depending on flags set meanwhile. Most steps meet in the tray_state
// returned by tray(), so their order matters: folders before ini files, icons before windows,
// device mutex before driver link.
constexpr uint32_t ini_write_delay_ms = 2000;
constexpr uint32_t instance_tries = 4, instance_wait_ms = 1000;
constexpr uint64_t add_msg_wait_ms = 5000;
constexpr uint32_t default_max_trace_size = 0xa00000;
constexpr char16_t instance_mutex_name[] = u"Global\\Korvalune loaded";
constexpr char16_t device_mutex_name[] = u"Korvalune device access";
constexpr uint32_t main_class_style = gui::cs_vredraw | gui::cs_hredraw | gui::cs_dblclks | gui::cs_noclose;

// With delayed set, the file gets a write delay of 2000 ms, so a change may exist only in memory
// for that time. open_settings asks for this on global.ini and user_data.ini, the same two that
// shutdown_instance writes back; another file opened with a delay needs its own write_back there.
void open_ini(cl::cached_ini& ini, const std::u16string& path, bool utf8, bool delayed)
{
    ini.set_file(path, utf8);
    if (!delayed) return;
    cl::mutex_auto guard(&ini.lock);
    ini.write_delay = ini_write_delay_ms;
}

// The lock is taken here and handed on as the guard, so the caller must not expect to hold it
// already.
void write_back(cl::cached_ini& ini)
{
    cl::mutex_auto guard(&ini.lock);
    ini.write_back(guard);
}

// global.ini [param] trace (default on) and max_trace_size: trace.txt of the
// common data directory, rolled over to trace_old.txt.
void configure_trace()
{
    tray_state& t = tray();
    cl::file_trace* f = cl::default_file_trace.get();
    if (!f) return;
    std::u16string value;
    if (t.global_ini.get_string(u"param", u"trace", value) && cl::str_to_uint(value, false) == 0) {
        cl::tracer_remove(&cl::msg_tracer, f);
        cl::tracer_remove(&cl::error_tracer, f);
        cl::tracer_remove(&cl::file_only_tracer, f);
        f->discard_buffer(true);
        return;
    }
    uint32_t max_size = default_max_trace_size;
    if (t.global_ini.get_string(u"param", u"max_trace_size", value)) max_size = cl::str_to_uint(value, false);
    f->set_file_name(t.data_dir + u"trace.txt");
    f->set_old_file(t.data_dir + u"trace_old.txt", max_size);
    f->check_size(max_size);
}

// A battery flag of unknown counts as no battery, as does a failed query, so only a definite
// answer makes the trace say laptop=1.
bool has_system_battery()
{
    win::system_power_status status;
    return win::get_system_power_status(&status) && status.battery_flag != win::battery_flag_no_battery &&
           status.battery_flag != win::battery_flag_unknown;
}

// When the SMBIOS table can't be read the answer is false, so vm=0 in the trace can also mean that
// nothing was found out.
bool is_virtual_machine()
{
    cl::smbios_info table;
    return cl::read_smbios_table(table) && smbios_is_virtual(table.entries);
}

void trace_user_and_machine()
{
    tray_state& t = tray();
    cl::trace_write(&cl::msg_tracer, cl::admin_status_text());
    cl::trace_format(&cl::msg_tracer, "user data dir: \"%?\"\nvm=%?, geoid=%?, tablet=%?, laptop=%?\n", t.user_dir,
                     is_virtual_machine() ? 1 : 0, win::get_user_geo_id(win::geoclass_nation),
                     cl::os_record().tablet ? 1 : 0, has_system_battery() ? 1 : 0);
}

void show_error_box(const std::u16string& text)
{
    program_msgbox().show(nullptr, text.c_str(), gui::mb_iconhand | gui::mb_taskmodal, nullptr);
}

gui::hwnd running_instance() { return gui::find_window_w(main_window_class, nullptr); }

// "-add_msg": the rest of the wide command line to the running instance,
// which answers with WM_APP; without an answer the wait ends after 5000 ms.
void forward_add_msg()
{
    // The wide command line is read afresh because tray_state keeps only the narrow one, which
    // can't hold every character of a message.
    const std::u16string whole = win::get_command_line_w();
    const char16_t* at = cl::wcsistr(whole.c_str(), u"-add_msg");
    // Skips the 8 characters of the option itself and keeps what follows, including the blank:
    // "-add_msg hello" gives " hello", 6 characters, so data.size becomes 12 bytes. The
    // terminating null isn't counted, so the receiver must go by the size.
    const std::u16string text = at ? std::u16string(at + 8) : std::u16string();
    cdw window;
    window.create_window(main_class_style, tray().large_icon, tray().small_icon, nullptr,
                         branding().full_title.c_str(), gui::ws_overlappedwindow, 0, nullptr, nullptr, nullptr);
    gui::copy_data_struct data;
    data.data = 0;
    data.size = uint32_t(text.size() * sizeof(char16_t));
    data.bytes = text.data();
    gui::send_message_w(running_instance(), gui::wm_copydata, reinterpret_cast<gui::wparam>(window.hwnd),
                        reinterpret_cast<gui::lparam>(&data));
    cl::timer_handle quit_job{nullptr};
    // The handle is copied so that the timer job doesn't refer to the local window object.
    const gui::hwnd target = window.hwnd;
    cl::add_timer(&cl::slow_timer, &quit_job, [target] { gui::post_message_w(target, gui::wm_quit, 0, 0); },
                  add_msg_wait_ms, cl::timer_one_shot, true);
    message_loop(window);
    // The job is cancelled before the window goes, so a late WM_QUIT isn't posted to a destroyed
    // handle.
    cl::cancel_timer(&quit_job, true);
    window.destroy_window();
}

// The file must be korvalune.exe (without regard to case), or the 8.3 name
// of a korvalune.exe beside it.
bool name_is_korvalune(std::u16string& own_name)
{
    const std::u16string path = cl::own_module_path();
    const size_t slash = path.find_last_of(u"\\:");
    own_name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    constexpr std::u16string_view expected = u"korvalune.exe";
    if (cl::wcsnicmp_len(own_name.data(), own_name.size(), expected.data(), expected.size()) == 0) return true;
    if (slash == std::u16string::npos) return false;
    const std::u16string long_path = path.substr(0, slash + 1) + std::u16string(expected);
    char16_t short_path[260] = {};
    const uint32_t n = win::get_short_path_name_w(long_path.c_str(), short_path, 260);
    // The call returns 0 when it fails, for instance when no korvalune.exe is there, and the
    // needed size when the buffer is too small; neither leaves a usable name in short_path.
    if (n == 0 || n >= 260) return false;
    std::u16string short_name(short_path, n);
    const size_t s = short_name.find_last_of(u"\\:");
    if (s != std::u16string::npos) short_name.erase(0, s + 1);
    return cl::wcsnicmp_len(own_name.data(), own_name.size(), short_name.data(), short_name.size()) == 0;
}

// "-install", "-uninstall"/"-deinstall": velkond's export; 1 when it is missing.
int run_driver_install(bool install, bool beep)
{
    const std::u16string library = tray().install_dir + u"velkond.dll";
    const std::u16string log = cl::windows_dir() + u"Korvalune_Setup_Log.txt";
    cl::dll_func f(library, install ? "install_driver_ex" : "uninstall_driver_ex");
    int result = 1;
    if (f) {
        if (install)
            result = int(f.as<uint32_t(const char16_t*, const char16_t*, uint64_t)>()(tray().install_dir.c_str(),
                                                                                    log.c_str(), caller_value));
        else
            result = int(f.as<uint32_t(const char16_t*, uint64_t)>()(log.c_str(), caller_value));
    }
    if (beep) gui::message_beep(0xFFFFFFFF);
    // Released only after the call has returned, so the library stays loaded while its code runs.
    cl::dll_func_release(f);
    return result;
}

// The installed files that the running instance needs.
bool installation_intact()
{
    for (const char16_t* name : {u"velkond.dll", u"varoml.txt", u"korvalune.exe"}) {
        if (cl::file_exists(tray().install_dir + name)) continue;
        cl::trace_format(&cl::msg_tracer, "integrity check failed: %? is missing\n", std::u16string(name));
        return false;
    }
    return true;
}

// Only reports: run_instance goes on starting afterwards. The text comes from the driver service's
// load_log value, and "(unknown)" stands in when the service key can't be opened.
void report_driver_missing()
{
    std::u16string text = branded_text("demon_driver_not_loaded");
    std::string log = "(unknown)\n";
    cl::winreg_key key;
    if (cl::winreg_open(key, u"System\\CurrentControlSet\\Services\\Korvalune", nullptr, win::key_read)) {
        cl::winreg_query_narrow_string(key, u"load_log", log);
        cl::winreg_close(key);
    }
    text += u"\nError: " + cl::to_wide(log);
    cl::trace_write_w(&cl::msg_tracer, text + u"\n");
    show_error_box(text);
    open_browser(std::u16string(cl::maker_web_site) + u"driver-not-loaded/" + branding().url_param_suffix);
}

// Step 40: while the session is away, a small window waits for it to come
// back.
void wait_for_session()
{
    tray_state& t = tray();
    cl::trace_write(&cl::msg_tracer, "wts mode start\n");
    _user_switch_wnd w;
    w.create_window(main_class_style, t.large_icon, t.small_icon, nullptr, branding().full_title.c_str(),
                    gui::ws_overlappedwindow, 0, nullptr, nullptr, nullptr);
    register_session_notification(w.hwnd);
    message_loop(w);
    cl::trace_write(&cl::msg_tracer, "wts mode end\n");
    w.destroy_window();
}

void restart_program()
{
    cl::cancel_timer(&link_jobs().retry, true);
    cl::trace_write(&cl::msg_tracer, "daemon restarting...\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The path is quoted because it may contain blanks, which would otherwise split it in a
    // command line.
    std::u16string self = cl::own_module_path();
    quote_w(self);
    run_process(self, u"", false, false);
}

bool option(const char* name) { return find_cmdline_option(tray().command_line.c_str(), name) != nullptr; }

// Steps 21 to 42: the running instance.
int run_instance()
{
    tray_state& t = tray();
    std::u16string value;
    // The delay is in seconds and passes with the instance mutex held, so with startup_delay=10 a
    // second start in the first seconds gives up after its 4 tries instead of running alongside.
    const int32_t delay = t.global_ini.get_int(u"All", u"startup_delay", 0);
    if (delay != 0) {
        cl::trace_format(&cl::msg_tracer, "startup delayed by %? secs\n", delay);
        std::this_thread::sleep_for(std::chrono::seconds(delay));
    }
    check_incompatible_software();
    read_branding_settings();
    // A missing file ends the start here, before the window, the device mutex and the driver link
    // exist, so there is nothing of them to undo. A missing driver doesn't end it.
    if (!installation_intact()) return 1;
    if (!driver_present()) report_driver_missing();
    arm_update_check();
    // Both icons must be loaded before the windows are created, which take them as arguments; the
    // small one is also the tray icon's image.
    t.small_icon = load_program_icon(t.install_dir + u"varo_sm.ico", u"IDR_0MAINSM", true);
    t.large_icon = load_program_icon(t.install_dir + u"varo.ico", u"IDR_0MAIN", false);
    t.hand_cursor = gui::load_cursor_w(nullptr, reinterpret_cast<const char16_t*>(uintptr_t(gui::idc_hand)));
    register_config_object();
    count_crash_dumps();
    app_visibility_subscribe();

    auto* w = new _speed_wnd;
    t.main_window = w;
    w->create_window(main_class_style, t.large_icon, t.small_icon, nullptr, branding().full_title.c_str(),
                     gui::ws_overlappedwindow, 0, nullptr, nullptr, main_window_class);
    register_device_notification(*w);
    load_status_window_settings(t.user_ini);
    t.logitech_enabled = t.user_ini.get_bool(u"logitech", u"enabled", t.logitech_enabled);
    register_session_notification(w->hwnd);

    auto* icon = new _statwin_icon;
    t.tray_icon = icon;
    const std::u16string tip = branding().full_title + u", " + ml_text("trayicon_tip");
    icon->create(w, tip.c_str(), 1);
    // The image has to be in slot 0 before set_icon(0) selects it.
    icon->images[0] = t.small_icon;
    icon->set_icon(0, false);

    t.test_allowed = t.user_ini.get_bool(u"All", u"test_allowed", false);
    // The mutex is created unowned and then waited for without a time limit, so start-up stops
    // here while another program holds it. Its name has no Global prefix, so it is shared within
    // one session only, unlike the instance mutex, which spans all sessions. link_driver follows
    // only after the wait.
    t.device_mutex = win::create_mutex_w(nullptr, false, device_mutex_name);
    if (t.device_mutex) win::wait_for_single_object(t.device_mutex, 0xFFFFFFFF);
    link_driver(one_second_tick);
    cl::register_popup_menu_hooks(main_popup_menu(), *w);
    init_web_window();

    message_loop(*w);
    // shutdown_instance works on this object at the end of the loop, so it may be deleted only
    // after message_loop has returned. The pointer is then cleared because other code tests
    // main_window for null.
    delete w;
    t.main_window = nullptr;

    if (t.session_wait) wait_for_session();
    if (t.restart) restart_program();
    return 0;
}

}  // namespace

// A function-local static: built on the first call, whichever code makes it, and then the same
// object for everyone, which makes pointers to its ini files valid for the whole run.
tray_state& tray()
{
    static tray_state state;
    return state;
}

void log_startup_banner()
{
    cl::trace_write(&cl::msg_tracer, "------ Korvalune (x64) daemon v13.10.3004 starting ------\n");
    cl::trace_write_w(&cl::msg_tracer, u"OS: " + cl::os_record().description + u"\n");
    cl::trace_format(&cl::msg_tracer, "System ANSI CP=%?;  ", win::ansi_code_page());
    cl::trace_format(&cl::msg_tracer, "Thread ANSI CP=%?.\n", win::thread_ansi_code_page());
}

// Waits up to 4 times 1000 ms, which gives an instance that is just closing, such as one being
// restarted, time to release the mutex. On success the handle is stored and stays owned until
// shutdown_instance. A mutex that can't be created also counts as another instance, so the program
// then ends.
bool acquire_single_instance_mutex()
{
    tray_state& t = tray();
    win::handle m = win::create_mutex_w(nullptr, false, instance_mutex_name);
    if (!m) return true;
    for (uint32_t i = 0; i < instance_tries; ++i) {
        if (win::wait_for_single_object(m, instance_wait_ms) == win::wait_object_0) {
            t.instance_mutex = m;
            return false;
        }
    }
    win::close_handle(m);
    return true;
}

// Works through the window class name, so it serves both the running instance's own menu and a
// separate process started with "-d". The close is posted, not sent: a true result means it was
// queued, and the shutdown may still lie ahead.
bool exit_program()
{
    close_hta_pages();
    return post_close_to_class(main_window_class, 0) != 0;
}

void menu_exit()
{
    // An earlier language change or driver retry may have left the flag set; without this the
    // program would start again right after the user closed it.
    tray().restart = false;
    exit_program();
}

// Must run on the thread that ran WinMain, because Windows lets only the owning thread release a
// mutex and both mutexes were taken there. Jobs are cancelled before the things they work on go
// away, and each released handle is set to null.
void shutdown_instance(_speed_wnd& w)
{
    tray_state& t = tray();
    // Sent first, while the driver is still linked.
    driver_command(u"@foreground_pid -1");
    destroy_web_window();
    driver_link_jobs& jobs = link_jobs();
    cancel_update_check();
    cancel_calibration_advice();
    cancel_incompatible_software_hints();
    // The tick and ping jobs go before the status windows are cleared, so no tick is left pending
    // for an emptied list.
    cl::cancel_timer(&jobs.tick, true);
    cl::cancel_timer(&jobs.no_ping, true);
    clear_status_windows();
    if (t.tray_icon) {
        t.tray_icon->set_icon(-1, false);
        delete t.tray_icon;
        t.tray_icon = nullptr;
    }
    if (t.session_registered) {
        unregister_session_notification(w.hwnd);
        t.session_registered = false;
    }
    app_visibility_unsubscribe();
    revoke_config_object();
    // Cancelled before the unlink, so that no retry stays scheduled for a link that is being taken
    // down. The device mutex is released only after the unlink, which keeps the next holder from
    // overlapping with this one.
    cl::cancel_timer(&jobs.retry, true);
    unlink_driver();
    if (t.device_mutex) {
        win::release_mutex(t.device_mutex);
        win::close_handle(t.device_mutex);
        t.device_mutex = nullptr;
    }
    if (t.instance_mutex) {
        win::release_mutex(t.instance_mutex);
        win::close_handle(t.instance_mutex);
        t.instance_mutex = nullptr;
    }
    if (w.device_notification) {
        gui::unregister_device_notification(w.device_notification);
        w.device_notification = nullptr;
    }
    w.destroy_window();
    // WM_CLOSE's default handling destroyed the window before: its class,
    // registered by name, is left to unregister.
    gui::unregister_class_w(main_window_class, cl::main_module_handle());
    t.hand_cursor = nullptr;
    // Changes made within the last 2000 ms may still be waiting for their delayed write; these
    // calls put them on disk. They come late so that settings changed by the steps above are
    // included.
    write_back(t.global_ini);
    write_back(t.user_ini);
    winsock::wsa_cleanup();
    cl::trace_write(&cl::msg_tracer, "exit instance done\n");
}

// The order is fixed by what each step reads: the folders come before the files in them, and
// global.ini before the two switches taken from it.
void open_settings()
{
    tray_state& t = tray();
    program_msgbox().caption = branding().full_title;
    t.install_dir.clear();
    cl::get_install_dir(product_name_key, t.install_dir);
    t.data_dir = cl::program_data_dir(u"Korvalune");
    t.user_dir = cl::program_data_dir(win::folderid_local_app_data, u"Korvalune");
    t.product_key = product_registry_key(product_name_key, 1310);
    open_ini(t.global_ini, t.data_dir + u"global.ini", true, true);
    // Has to precede opening user_data.ini, so that a new user's first read already sees the
    // defaults.
    copy_file_checked(t.data_dir + u"default_user_data.ini", t.user_dir + u"user_data.ini", false, true, false);
    open_ini(t.user_ini, t.user_dir + u"user_data.ini", true, true);
    t.power_trace = t.global_ini.get_int(u"param", u"func_trace", 0) != 0;
    t.auto_hide_default = t.global_ini.get_int(u"param", u"auto_hide_default", 1) != 0;
    open_ini(t.branding_ini, t.data_dir + branding_file_name, false, false);
    open_ini(t.install_ini, t.install_dir + u"install.ini", false, false);
    open_ini(t.version_ini, t.install_dir + u"version.ini", false, false);
}

int WinMain(const char* command_line, int show_command)
{
    tray_state& t = tray();
    t.show_command = show_command;
    t.ui_thread = gui::get_current_thread_id();
    t.command_line = command_line ? command_line : "";
    // Checked before any folder or ini file is touched; version 600 itself is still refused.
    if (cl::os_record().version <= 600) {
        gui::message_box_w(nullptr, u"Operating system not supported.", u"Korvalune", gui::mb_ok | gui::mb_iconerror);
        return 1;
    }
    open_settings();
    configure_trace();
    trace_user_and_machine();
    // The runtime apartment of this thread (COM included) for the toasts'
    // activator and shortcut; it ends when the program returns.
    struct runtime_apartment {
        runtime_apartment() { com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded); }
        ~runtime_apartment() { com::co_uninitialize(); }
    } runtime;
    register_activator();
    winsock::wsadata wsa;
    if (winsock::wsa_startup(0x0202, &wsa) != 0) {
        cl::trace_write(&cl::msg_tracer, "error starting winsock\n");
        return 1;
    }
    if (!init_startup_language()) {
        show_error_box(u"Fatal error in multilingual support!");
        return 1;
    }
    set_language_variables();
    html_conversion pages;
    pages.data_dir = t.data_dir;
    pages.global_ini = &t.global_ini;
    pages.html_language = html_language();
    pages.version3 = branding().version3;
    pages.mark_all = option("-html_ta");
    pages.mark_untranslated = option("-html_tu");
    check_html_conversion(pages, t.command_line.c_str());
    // A second initialisation on the same thread; COM counts them. one_shot undoes this one and
    // the destructor of runtime the first, so every return below has to go through one_shot to
    // keep the count even.
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);

    // The argument is evaluated before the body runs, so in one_shot(run_instance()) the whole run
    // is over before COM is released.
    const auto one_shot = [](int code) {
        com::co_uninitialize();
        return code;
    };
    if (option("-d")) {
        exit_program();
        return one_shot(0);
    }
    if (option("-context_menu")) {
        gui::post_message_w(running_instance(), msg_context_menu, 0, 0);
        return one_shot(0);
    }
    if (option("-show_calibration_msg")) {
        gui::post_message_w(running_instance(), msg_show_calibration, 0, 0);
        return one_shot(0);
    }
    // Unlike its neighbours this option doesn't return: the program goes on, and either becomes
    // the running instance or ends at the mutex.
    if (option("-settings")) open_preferences();
    if (option("-add_msg")) {
        forward_add_msg();
        return one_shot(0);
    }
    std::u16string own_name;
    // Stands after the options that only talk to the running instance, so a renamed file can still
    // send those, but can't install the driver or run.
    if (!name_is_korvalune(own_name)) {
        show_error_box(u"You must not rename korvalune.exe!\nName is now '" + own_name + u"'");
        return one_shot(0);
    }
    for (cl::tracer* list : {&cl::msg_tracer, &cl::error_tracer, &cl::file_only_tracer}) cl::tracer_flush(list);
    // Kept in a variable because it also picks the direction: with both options given, "-install"
    // wins.
    const bool install = option("-install");
    if (install || option("-uninstall") || option("-deinstall"))
        return one_shot(run_driver_install(install, option("-b")));
    // Comes after the driver options, so installing and uninstalling don't depend on whether an
    // instance is running.
    if (acquire_single_instance_mutex() || option("-exit")) return one_shot(0);
    return one_shot(run_instance());
}

}  // namespace demon
