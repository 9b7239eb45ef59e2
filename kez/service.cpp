// service.cpp: global.ini and the trace of the service, the start and stop
// of the service core through velkond's exports, service mode and console
// service mode.
#include "kez/service.h"

#include <termios.h>
#include <unistd.h>

#include <memory>

#include "common/dll/dll_cache.h"
#include "common/format/tformat.h"
#include "common/ini/cached_ini.h"
#include "common/text/number_scan.h"
#include "common/trace/default_traces.h"
#include "common/trace/file_trace.h"
#include "kez/service_host.h"
#include "platform/win32/module/module.h"
#include "platform/win32/service/service.h"
#include "platform/win32/sync/win_error.h"

namespace kez {

namespace {

// Runs the service core through velkond's exports and sets up the file trace from global.ini. The
// paths held here must be stored before either mode starts, since the later steps read them. Both
// modes load global.ini first and call stop_service last; console mode calls start_service itself,
// while service mode reaches it through service_main, which the dispatcher runs. The bindings, the
// paths and the load error live in function-local statics shared by these steps.
service_paths& paths()
{
    static service_paths p;
    return p;
}

cl::cached_ini& global_ini()
{
    static cl::cached_ini* ini = new cl::cached_ini;   // used by threads until exit
    return *ini;
}

// The bindings of start_service_ex (held while the service core runs) and
// of stop_service_ex.
std::unique_ptr<cl::dll_func>& start_binding()
{
    static std::unique_ptr<cl::dll_func> b;
    return b;
}
std::unique_ptr<cl::dll_func>& stop_binding()
{
    static std::unique_ptr<cl::dll_func> b;
    return b;
}

void flush_file_trace()
{
    if (cl::file_trace* t = cl::default_file_trace.get())
        t->flush(true);
}

// One key press at the console, read without echo.
void wait_for_key()
{
    // When standard input is no terminal, as with a pipe, the settings are left alone and the read
    // takes one byte or returns at the end of input.
    termios saved;
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        // Without ICANON the read does not wait for Enter; VMIN 1 with VTIME 0 makes it block
        // until one byte is there.
        raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    char c;
    (void)!::read(STDIN_FILENO, &c, 1);
    if (terminal)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}


constexpr uint32_t default_max_trace_size = 0xA10000;
constexpr uint64_t roll_at_start = 0x9F0000;

}  // namespace

void set_service_paths(service_paths p) { paths() = std::move(p); }

void service_trace_setup()
{
    cl::file_trace* t = cl::default_file_trace.get();
    if (!t)
        return;
    std::u16string value;
    // The trace is on when the entry is missing; an entry that reads as the number 0 turns it off.
    const bool on = !global_ini().get_string(u"param", u"trace", value) || cl::wsv_to_uint(value, true) != 0;
    if (!on) {
        // The trace leaves all three tracers before its buffer is discarded, so lines written
        // later through them no longer reach it.
        cl::tracer_remove(&cl::msg_tracer, t);
        cl::tracer_remove(&cl::error_tracer, t);
        cl::tracer_remove(&cl::file_only_tracer, t);
        t->discard_buffer(true);
        return;
    }
    const std::u16string& dir = paths().program_data;
    t->set_file_name(dir + u"trace.txt");
    uint32_t max_size = default_max_trace_size;
    if (global_ini().get_string(u"param", u"max_trace_size", value))
        max_size = cl::wsv_to_uint(value, true);
    t->set_old_file(dir + u"trace_old.txt", max_size);
    t->set_buffer(0x40000, 0x1000000, 0x10000, true);
    t->set_flush_each(false);
    t->set_time_stamp(true, true);
    t->check_size(roll_at_start);
}

void service_load_global_ini()
{
    cl::cached_ini& ini = global_ini();
    // The file has to be set before service_trace_setup, which reads its settings from it.
    ini.set_file(paths().program_data + u"global.ini", true);
    {
        cl::mutex_auto guard(&ini.lock);
        ini.write_delay = 2000;
    }
    service_trace_setup();
}

// Why the last start_service found no start_service_ex: the loader's error.
uint32_t& load_error()
{
    static uint32_t e = 0;
    return e;
}

uint32_t start_service_load_error() { return load_error(); }

bool start_service()
{
    // Cleared on each attempt, so that service_main can tell a missing library or export (nonzero)
    // from a core that started and reported failure (0).
    load_error() = 0;
    cl::trace_write(&cl::msg_tracer, "start_service()\n");
    if (paths().mordat) {
        cl::dll_func set_mordat(paths().velkond_path, "set_mordat");
        if (set_mordat)
            set_mordat.as<void()>()();
    }
    flush_file_trace();
    // Dropped before the new binding is made; a plain assignment would build the new one while the
    // old one still existed.
    start_binding().reset();
    start_binding() = std::make_unique<cl::dll_func>(paths().velkond_path, "start_service_ex");
    if (!*start_binding()) {
        // Read before the trace call, which could change the last error. A last error of 0 becomes
        // error_mod_not_found, because 0 would tell service_main that the export had been called.
        load_error() = win::get_last_error() ? win::get_last_error() : win::error_mod_not_found;
        cl::trace_format(&cl::msg_tracer, "Unable to load %?\n", paths().velkond_path);
        return false;
    }
    return start_binding()->as<bool(uint64_t)>()(caller_value);
}

// Both modes call this even after a failed start, so it relies on no start binding. The start
// binding is released only after stop_service_ex has returned.
void stop_service()
{
    cl::trace_write(&cl::msg_tracer, "stop_service()\n");
    flush_file_trace();
    stop_binding() = std::make_unique<cl::dll_func>(paths().velkond_path, "stop_service_ex");
    if (*stop_binding())
        stop_binding()->as<void(uint64_t)>()(caller_value);
    stop_binding().reset();
    start_binding().reset();
}

int run_service_mode()
{
    service_load_global_ini();
    const win::service_table_entry_a table[] = {{"KorvaluneS", service_main}, {nullptr, nullptr}};
    // The dispatcher returns once the service has stopped. The control handler only reports that
    // state, so the core itself is stopped here.
    if (win::start_service_ctrl_dispatcher_a(table)) {
        stop_service();
        return 0;
    }
    cl::trace_format(&cl::msg_tracer, "StartServiceCtrlDispatcher error %?\n", win::get_last_error());
    stop_service();
    return 1;
}

bool is_user_admin() { return ::geteuid() == 0; }

int run_console_service_mode()
{
    if (!is_user_admin()) {
        // The home platform shows this in a message box titled "kez.exe".
        cl::trace_write(&cl::error_tracer, "You need admin rights for -win32 mode\n");
        return 1;
    }
    service_load_global_ini();
    // A failed start is only traced: the mode still waits for the key, calls stop_service and
    // returns 0.
    if (!start_service())
        cl::trace_write(&cl::msg_tracer, "start_service reported an error\n");
    cl::trace_write(&cl::msg_tracer, "press key to exit ");
    wait_for_key();
    cl::trace_write(&cl::msg_tracer, "\n");
    stop_service();
    return 0;
}

}  // namespace kez
