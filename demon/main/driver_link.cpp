// driver_link.cpp: the tray program's device handle, commands, version
// check, driver retry, no-ping notification and foreground report.
#include "demon/main/driver_link.h"

#include <atomic>

#include "common/drvcall/text_command.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/edit.h"
#include "common/time/tick.h"
#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"
#include "demon/main/branding.h"
#include "demon/messages/calibration_advice.h"
#include "demon/messages/user_messages.h"
#include "demon/main/notifications.h"
#include "demon/main/tray_start.h"
#include "demon/main/tray_state.h"
#include "demon/system/text_helpers.h"
#include "common/text/number_scan.h"
#include "platform/gui/message_box_indirect.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"
#include "platform/win32/device/device_io.h"
#include "platform/win32/sync/handle_table.h"

namespace demon {

namespace {

// Ties the tray program to its driver through one shared device handle. At start-up the link
// either opens the device, arms the tick, registers two events and checks the version, or arms a
// retry that restarts the program once the device opens. Text commands go through the same handle
// and give an empty reply when it is closed, so callers need no check of their own. The last
// reported process and the last no-ping notice are kept in atomics between calls.
constexpr uint64_t retry_period_ms = 5000;
constexpr uint64_t tick_period_ms = 1000;
constexpr uint32_t no_ping_quiet_ms = 900000;
constexpr uint32_t traced_load_logs = 5;
constexpr char16_t driver_service_key[] = u"SYSTEM\\CurrentControlSet\\Services\\Korvalune";

// -1 stands for nothing reported yet; it is outside the range of a 32-bit process id, so the next
// real id differs from it.
std::atomic<int64_t> reported_pid{-1};
std::atomic<uint32_t> last_no_ping_notice{0};
// A separate flag is needed because 0 is also a valid tick count and could not mark "no notice
// yet".
std::atomic<bool> no_ping_noticed{false};

// The reply comes back with its white space; the callers do the trimming.
std::u16string trimmed_command(std::u16string_view command)
{
    std::u16string reply;
    cl::driver_handle& d = tray_driver();
    if (!d.is_open() ||
        cl::string_ioctl_command(d.get(), cl::text_command_ioctl, command, reply, cl::text_reply_limit, false) != 0)
        return {};
    return reply;
}

}  // namespace

cl::driver_handle& tray_driver()
{
    static cl::driver_handle handle(cl::ku_call_code_tray);
    return handle;
}

cl::driver_event& unload_event()
{
    static cl::driver_event e;
    return e;
}

cl::driver_event& no_ping_event()
{
    static cl::driver_event e;
    return e;
}

driver_link_jobs& link_jobs()
{
    static driver_link_jobs jobs;
    return jobs;
}

// Opens a handle of its own, so the state of the shared handle does not change.
bool driver_present()
{
    const win::handle h = win::open_device(u"\\\\.\\" + std::u16string(tray_device_name), false);
    if (h == win::invalid_handle_value) return false;
    win::close_handle(h);
    return true;
}

std::u16string driver_command(std::u16string_view command)
{
    std::u16string reply = trimmed_command(command);
    cl::trim_right_w(reply);
    return reply;
}

void report_foreground_pid()
{
    uint32_t pid = 0;
    int64_t id = -1;
    if (gui::hwnd w = gui::get_foreground_window()) {
        gui::get_window_thread_process_id(w, &pid);
        if (pid) id = pid;
    }
    // Without a foreground process the last id stays, so a return to the same process sends
    // nothing. The exchange stores and compares in one step, so two callers with the same id send
    // one command.
    if (id == -1 || reported_pid.exchange(id) == id) return;
    driver_command(cl::format(u"@foreground_pid %?", id));
}

void forget_foreground_pid() { reported_pid = -1; }

void set_shaping(uint8_t value) { driver_command(cl::format(u"gset shape %?", uint32_t(value))); }
void menu_set_shaping(uintptr_t value) { set_shaping(value ? 1 : 0); }

bool query_latency_mode()
{
    std::u16string reply = driver_command(u"@gset latency");
    const size_t eq = reply.find(u'=');
    // A reply such as "latency = 1" is cut to " 1" and then trimmed; a reply without an equals
    // sign is tested as it stands.
    if (eq != std::u16string::npos) reply.erase(0, eq + 1);
    cl::trim_w(reply);
    return !reply.empty() && reply[0] == u'1';
}

void set_latency_mode(bool favour_ping)
{
    driver_command(favour_ping ? u"gset latency 1 -save" : u"gset latency 2 -save");
}

void menu_set_latency(uintptr_t value) { set_latency_mode(value != 0); }

bool check_driver_version()
{
    std::u16string reply = trimmed_command(u"@version");
    cl::trim_w(reply);
    // No answer counts as a match, so a closed handle or a failed command raises no warning.
    if (reply.empty() || reply == program_version3) return true;
    std::u16string warn;
    // A setting of 0 suppresses the trace line as well as the box, but the mismatch is still
    // returned as false.
    if (tray().global_ini.get_string(u"All", u"_warn_driver_demon_version_mismatch", warn) &&
        cl::str_to_int(warn, false) == 0)
        return false;
    cl::trace_format(&cl::msg_tracer, "Version mismatch!  daemon=%?, driver=%?\n", program_version3, reply);
    const std::u16string text =
        positional_format(ml_text("version_mismatch")).arg(program_version3).arg(std::u16string_view(reply)).str();
    program_msgbox().show(nullptr, text.c_str(), gui::mb_iconhand | gui::mb_taskmodal, nullptr);
    return false;
}

void driver_retry_timer()
{
    cl::driver_handle& d = tray_driver();
    // The load log is traced only during the early failures, so a driver that stays away does not
    // fill the trace every five seconds.
    if (d.failed_opens() <= traced_load_logs) {
        cl::winreg_key key;
        std::string log;
        if (cl::winreg_open(key, driver_service_key, nullptr, win::key_read)) {
            if (cl::winreg_query_narrow_string(key, u"load_log", log) && !log.empty())
                cl::trace_write(&cl::msg_tracer, "driver load log:\n" + log);
            cl::winreg_close(key);
        }
    }
    if (!d.open(tray_device_name)) return;
    // The handle was opened only to learn that the driver is back. It is given up again, and the
    // restart flag is set before the exit, so that the new start builds the whole link.
    d.signal("notify_demon_close");
    d.close();
    tray().restart = true;
    exit_program();
}

void on_no_ping_event()
{
    const std::u16string error = ml_text("no_pings_error");
    const std::u16string help = ml_text("no_pings_help");
    const uint32_t now = cl::tick_count();
    // Unsigned subtraction stays right when the tick count wraps: from 4294967000 to 704 gives
    // 1000 ms, which is still quiet. A gap of exactly 900000 ms is quiet too.
    if (no_ping_noticed && now - last_no_ping_notice <= no_ping_quiet_ms) return;
    display_balloon(error, help);
    // The time is stored before the flag, so whoever sees the flag set also finds a valid time.
    last_no_ping_notice = now;
    no_ping_noticed = true;
}

void forget_no_ping_notice() { no_ping_noticed = false; }

void link_driver(void (*tick)())
{
    tray_state& t = tray();
    driver_link_jobs& jobs = link_jobs();
    cl::driver_handle& d = tray_driver();
    t.driver_open = false;
    if (!d.open(tray_device_name)) {
        // Only the retry is armed here; the tick and the events need an open handle.
        cl::add_timer(&cl::slow_timer, &jobs.retry, driver_retry_timer, retry_period_ms, 0, true);
        return;
    }
    t.driver_open = true;
    cl::add_timer(&cl::slow_timer, &jobs.tick, tick, tick_period_ms, 0, true);
    d.register_event("unload_event", unload_event().handle());
    d.signal("set_bind_event");
    d.register_event("no_ping_event", no_ping_event().handle());
    cl::add_timer(&cl::slow_timer, &jobs.no_ping, on_no_ping_event, no_ping_event(), 0, true);
    // The result is not used: a mismatch warns the user but leaves the link open.
    check_driver_version();
}

void unlink_driver()
{
    cl::driver_handle& d = tray_driver();
    // The driver must be told while the handle is still open.
    d.signal("notify_demon_close");
    d.close();
    tray().driver_open = false;
}

}  // namespace demon
