// service_start.cpp: velkond's service exports: the start and stop of the
// service core in their fixed order, the library use count that starts and
// stops the "fast" and "slow" timer threads, global.ini and the trace file.
#include "dll/service/service_start.h"

#include "common/crash/crash_handler.h"
#include "common/crash/report_params.h"
#include "common/file/folders.h"
#include "common/format/tformat.h"
#include "common/text/number_scan.h"
#include "common/timer/global_timers.h"
#include "common/trace/default_traces.h"
#include "common/trace/file_trace.h"
#include "common/wlan/vwifi.h"
#include "dll/service/connection_table.h"
#include "dll/service/dns_refresh.h"
#include "dll/service/ping_executive.h"
#include "dll/service/routing_handler.h"
#include "dll/service/service_globals.h"
#include "dll/service/upnp_gateway.h"
#include "dll/service/usage_report.h"
#include "dll/service/web_server.h"
#include "platform/net/winsock.h"
#include "platform/com/com.h"
#include "platform/win32/sysinfo/system_sources.h"
#include "platform/win32/sysinfo/memory_status.h"

#include <cstdint>
#include <thread>

namespace velkond {

namespace {

// The size limit handed to set_old_file when global.ini has no max_trace_size entry.
constexpr uint32_t default_max_trace_size = 0xa00000;
// Lies 0x20000 below the default limit, so a trace that is nearly full at configuration time
// already counts as too large.
constexpr uint64_t roll_at_start = 0x9e0000;

// COM is initialised per thread, so the slow timer thread needs this call of its own;
// com_exit_hook balances it on the same thread.
void com_init_hook() { com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded); }
void com_exit_hook() { com::co_uninitialize(); }

// Before a crash dump is written: what the trace has not yet written
// reaches the file beside the dump.
void trace_dump_hook(void*)
{
    // The pointer is empty when no default file trace exists, and then the dump goes ahead without
    // a flush.
    if (cl::file_trace* t = cl::default_file_trace.get())
        t->flush(true);
}

void timer_threads_start()
{
    // An earlier last_user_teardown leaves this flag set, so it is cleared before the threads of a
    // new round start.
    cl::set_library_stopped(false);
    // The hooks are set before start_thread so that the new thread finds them; the fast timer gets
    // none and runs without COM.
    cl::slow_timer.before_run = com_init_hook;
    cl::slow_timer.after_run = com_exit_hook;
    cl::slow_timer.start_thread();
    cl::fast_timer.start_thread();
}

void last_user_teardown()
{
    // The trace is flushed and its flush timer cancelled while the timer threads still run. The
    // stops then wait without limit, and only afterwards is the library marked as stopped.
    if (cl::file_trace* t = cl::default_file_trace.get()) {
        t->flush(true);
        t->cancel_flush_timer();
    }
    cl::fast_timer.stop_thread(cl::infinite_ms);
    cl::slow_timer.stop_thread(cl::infinite_ms);
    cl::set_library_stopped(true);
}

}  // namespace

void lib_enter()
{
    service_globals& g = globals();
    // Tests the count before the increment: 0 becomes 1 and starts the threads, 1 becomes 2 and
    // does not.
    if (g.use_count++ <= 0)
        timer_threads_start();
}

void lib_leave()
{
    service_globals& g = globals();
    // Tests the count after the decrement: 2 becomes 1 and nothing happens, 1 becomes 0 and the
    // threads stop.
    if (--g.use_count <= 0)
        last_user_teardown();
}

void configure_trace()
{
    service_globals& g = globals();
    cl::file_trace* t = cl::default_file_trace.get();
    if (!t)
        return;
    std::u16string value;
    // Tracing is on by default: a missing entry counts as on, and an entry that reads as 0 turns
    // it off.
    const bool on = !g.global_ini.get_string(u"param", u"trace", value) || cl::wsv_to_uint(value, true) != 0;
    if (!on) {
        // The sink leaves all three tracers first, so that no further line reaches it from them
        // once its buffer is dropped.
        cl::tracer_remove(&cl::msg_tracer, t);
        cl::tracer_remove(&cl::error_tracer, t);
        cl::tracer_remove(&cl::file_only_tracer, t);
        t->discard_buffer(true);
        return;
    }
    uint32_t max_size = default_max_trace_size;
    if (g.global_ini.get_string(u"param", u"max_trace_size", value))
        max_size = cl::wsv_to_uint(value, true);
    t->set_file_name(g.program_data_dir + u"trace.txt");
    t->set_old_file(g.program_data_dir + u"trace_old.txt", max_size);
    t->set_buffer(0x40000, 0x1000000, 0x10000, true);
    t->set_flush_each(false);
    t->set_time_stamp(true, true);
    // Comes last, because the check needs the file names and the limit set above.
    t->check_size(roll_at_start);
}

void load_global_ini()
{
    service_globals& g = globals();
    std::u16string install_dir;
    // If the lookup fails, g.install_dir keeps the value it had.
    if (cl::get_install_dir(product_word, install_dir))
        g.install_dir = install_dir;
    g.program_data_dir = cl::program_data_dir(product_word);
    // program_data_dir must be set by now: this path and both trace paths are built from it by
    // plain concatenation.
    g.global_ini.set_file(g.program_data_dir + u"global.ini", true);
    {
        // The block releases the lock before configure_trace reads from the same ini. The short
        // interval holds only during the start; service_start raises it to 20000.
        cl::mutex_auto guard(&g.global_ini.lock);
        g.global_ini.refresh_interval = 2000;
    }
    configure_trace();
}

void flush_all()
{
    cl::tracer_flush(&cl::msg_tracer);
    service_globals& g = globals();
    cl::mutex_auto guard(&g.global_ini.lock);
    g.global_ini.write_back(guard);
}

bool service_start()
{
    service_globals& g = globals();
    cl::install_crash_handler(product_word, 2);
    cl::set_crash_message_box(false);
    cl::report_params_init(product_word, product_word, u"13.10.3004");
    cl::set_crash_callback(trace_dump_hook, nullptr);
    lib_enter();
    // service_stop leaves this event set, so a second start in the same process must reset it or
    // web requests would end at once.
    g.network_stop.reset();
    // Initialises COM for the calling thread. service_stop holds the matching co_uninitialize, so
    // start and stop belong on the same thread.
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    winsock_startup();
    load_global_ini();
    init_skins();
    if (cl::vwifi_autostart_enabled())
        std::thread(cl::vwifi_autostart_thread).detach();
    {
        cl::mutex_auto guard(&g.global_ini.lock);
        g.global_ini.refresh_interval = 20000;
    }
    g.service_process_id = win::get_current_process_id();
    dns_start();
    start_routing();
    arm_usage_report_job();
    cl::trace_write(&cl::msg_tracer, "srv: start.  \n");
    win::memory_status_ex memory;
    win::global_memory_status_ex(&memory);
    // Adding half a MiB before the shift rounds to the nearest one: 0x180000 bytes print as 2,
    // 0x17FFFF as 1.
    cl::trace_format(&cl::msg_tracer, "physical memory: %'? MB total; %'? MB available\n",
                     (memory.total_phys + 0x80000) >> 20, (memory.avail_phys + 0x80000) >> 20);
    flush_all();
    return true;
}

void service_stop()
{
    service_globals& g = globals();
    // Set before anything is cancelled, so that a usage report under way ends early instead of
    // delaying the steps below.
    g.network_stop.set();
    cl::cancel_timer(&g.usage_report_job, true);
    stop_notifications();
    dns_stop();
    stop_web_server();
    winsock::wsa_cleanup();
    com::co_uninitialize();
    cl::trace_write(&cl::msg_tracer, "srv: stopped\n");
    cl::tracer_flush(&cl::msg_tracer);
    {
        cl::mutex_auto guard(&g.global_ini.lock);
        g.global_ini.write_back(guard);
    }
    // Stays last: it may stop the timer threads, and by now the jobs are cancelled and the trace
    // and global.ini are written.
    lib_leave();
}

}  // namespace velkond

// The exports, by their plain names.
extern "C" {

// The last argument of the _ex exports is the caller's 64-bit value, not used.
__attribute__((visibility("default"))) bool start_service_ex(uint64_t) { return velkond::service_start(); }
__attribute__((visibility("default"))) bool start_service() { return velkond::service_start(); }
__attribute__((visibility("default"))) void stop_service_ex(uint64_t) { velkond::service_stop(); }
__attribute__((visibility("default"))) void stop_service() { velkond::service_stop(); }
__attribute__((visibility("default"))) void calibrate_burst(uint32_t, const char16_t* const*) {}
__attribute__((visibility("default"))) uint8_t calibrate_file(uint32_t, const char16_t* const*) { return 0; }
// The local connection table on the console (kez -tcpview).
__attribute__((visibility("default"))) void dump_connections()
{
    // Works without service_start: the use count supplies the timer threads, and load_global_ini
    // sets the directories and the trace.
    velkond::lib_enter();
    velkond::load_global_ini();
    velkond::print_connections();
    velkond::flush_all();
    velkond::lib_leave();
}

}  // extern "C"
