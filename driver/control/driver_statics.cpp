// driver_statics.cpp: the driver's static objects and their initialiser
// table. Every row builds one object (or group) and registers its clean-up
// right after, so a start that fails part-way cleans up exactly what was
// built, newest first.
#include "driver/control/driver_statics.h"

#include <array>

#include "common/ini/cached_ini.h"
#include "common/sysinfo/cpuid_info.h"
#include "common/sysinfo/os_info.h"
#include "common/timer/passive_timer.h"
#include "common/trace/default_traces.h"
#include "common/trace/tracer.h"
#include "driver/common/bin_allocator.h"
#include "driver/control/global_settings.h"
#include "driver/control/kernel_user_sharer.h"
#include "driver/control/layer_start.h"
#include "driver/control/timer_styles.h"
#include "platform/nt/clock.h"

uint32_t meta_random[2] = {};
uint32_t ping_random = 0;
std::atomic<uint32_t> mac_control_frames{0};

namespace {
constinit cl::static_slot<cl::passive_timer> fast;
constinit cl::static_slot<cl::passive_timer> slow;
constinit cl::static_slot<cl::passive_timer> flush;
constinit cl::static_slot<cl::cached_ini> settings_cache;
constinit cl::static_slot<cl::cached_ini> user_cache;
constinit cl::static_slot<cl::cached_ini> data_cache;
constinit cl::static_slot<cl::cached_ini> global_cache;
constinit cl::static_slot<std::string> payload;
constinit cl::static_slot<std::u16string> program_data;
constinit cl::static_slot<std::u16string> install;
constinit cl::static_slot<std::u16string> service;
constinit cl::static_slot<std::u16string> reg_home;

// The ini caches write back this long after their first change.
constexpr uint32_t ini_write_delay_ms = 2000;
// At unload the "fast" and "slow" timers let their due jobs run, waiting
// up to this long each.
constexpr uint32_t timer_shutdown_ms = 5000;

}  // namespace

void register_exit(void (*callback)())
{
    if (rt::atexit(callback) != 0)
        rt::init_error = true;   // a clean-up that cannot be registered: the driver does not load
}

namespace {

// ---- the rows, in the order of the table below ----

void select_pool_row()
{
    rt::select_nx_pool();
}

void bin_allocator_row()
{
    cl::bin_allocator_construct();
}

// The driver runs only on Windows 6.1 and later.
void os_record_row()
{
    if (!cl::os_record().at_least_601)
        rt::init_error = true;
}

void fast_timer_row()
{
    fast.construct("fast");
    register_exit([] { fast.destroy(); });
}

void slow_timer_row()
{
    slow.construct("slow");
    register_exit([] { slow.destroy(); });
}

void debug_trace_row()
{
    cl::default_debug_trace_construct();
    register_exit(cl::default_debug_trace_destroy);
}

void file_trace_row()
{
    cl::default_file_trace_construct(slow.get());
    register_exit(cl::default_file_trace_destroy);
}

// The three lists are constant objects: their row enables them empty (a
// driver loaded again finds them as the last unload left them).
template <cl::tracer* List>
void tracer_list_row()
{
    List->sinks.clear();
    List->enabled = true;
    register_exit([] { cl::tracer_disable(List); });
}

void trace_wiring_row()
{
    cl::trace_setup_defaults();
    register_exit(cl::trace_setup_defaults_exit);
}

void cpu_record_row()
{
    cl::cpuid_record();
}

// Any unpredictable bits will do: the two clocks as they stand at start.
void random_states_row()
{
    seed_random_states(uint64_t(nt::performance_counter()) * 0x9E3779B97F4A7C15ull ^ nt::interrupt_time());
}

void bin_trim_row()
{
    cl::bin_allocator_start_trim_timer(slow.get());
}

void self_test_row()
{
    rt::i64toa_self_test();
}

// The ini caches arm their write-back jobs on "slow".
template <cl::static_slot<cl::cached_ini>* Slot>
void ini_cache_row()
{
    cl::set_ini_write_timer(slow.get());
    Slot->construct()->write_delay = ini_write_delay_ms;
    register_exit([] { Slot->destroy(); });
}

void flush_timer_row()
{
    flush.construct("flush");
    register_exit([] { flush.destroy(); });
}

// global.ini's cache is built further down the table; until then the
// settings see no ini file, so every variable takes its registry copy or
// its default.
void global_settings_row()
{
    global_settings_object.construct(global_cache.get(), global_settings_section, global_settings_reg_path,
                                     flush.get(), slow.get());
    register_exit([] { global_settings_object.destroy(); });
}

void ping_payload_row()
{
    static constexpr std::string_view text = "They made me do it\n";
    std::string* p = payload.construct();
    p->reserve(ping_payload_size);
    while (p->size() < ping_payload_size)
        p->append(text.substr(0, ping_payload_size - p->size()));
    register_exit([] { payload.destroy(); });
}

template <cl::static_slot<std::u16string>* Slot>
void string_row()
{
    Slot->construct();
    register_exit([] { Slot->destroy(); });
}

void global_ini_row()
{
    cl::set_ini_write_timer(slow.get());
    cl::cached_ini* ini = global_cache.construct();
    ini->write_delay = ini_write_delay_ms;
    if (global_settings* settings = the_global_settings())
        settings->ini = ini;
    register_exit([] {
        if (global_settings* settings = the_global_settings())
            settings->ini = nullptr;
        global_cache.destroy();
    });
}

void timer_styles_row()
{
    timer_styles_construct();
    register_exit(timer_styles_destroy);
}

// Registered last, so it runs first at unload: the timers' threads stop
// while every object their jobs touch still exists.
void timers_shutdown_row()
{
    register_exit([] {
        if (fast)
            fast->shutdown(timer_shutdown_ms);
        if (slow)
            slow->shutdown(timer_shutdown_ms);
    });
}

constexpr static_row rows[] = {
    {"select_nx_pool", select_pool_row},
    {"bin_allocator", bin_allocator_row},
    {"os_info", os_record_row},
    {"timer fast", fast_timer_row},
    {"timer slow", slow_timer_row},
    {"debug_trace", debug_trace_row},
    {"file_trace", file_trace_row},
    {"tracer 0", tracer_list_row<&cl::error_tracer>},
    {"tracer 1", tracer_list_row<&cl::msg_tracer>},
    {"tracer 2", tracer_list_row<&cl::file_only_tracer>},
    {"trace_setup_defaults", trace_wiring_row},
    {"cpuid_info", cpu_record_row},
    {"random states", random_states_row},
    {"bin_allocator trim", bin_trim_row},
    {"i64toa_self_test", self_test_row},
    {"settings.ini", ini_cache_row<&settings_cache>},
    {"user.ini", ini_cache_row<&user_cache>},
    {"data.ini", ini_cache_row<&data_cache>},
    {"timer flush", flush_timer_row},
    {"global_settings", global_settings_row},
    {"ping payload", ping_payload_row},
    {"program_data_dir", string_row<&program_data>},
    {"install_dir", string_row<&install>},
    {"service_path", string_row<&service>},
    {"global.ini", global_ini_row},
    {"kernel_user_sharer", kernel_user_sharer_init},   // registers its own shutdown
    {"reg_home_all", string_row<&reg_home>},
    {"timer styles", timer_styles_row},
    {"layer commands", layer_commands_row},
    {"rdns sweep", rdns_sweep_row},
    {"timers shutdown", timers_shutdown_row},
};

constexpr auto init_entries = [] {
    std::array<rt::init_fn, std::size(rows)> entries{};
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i] = rows[i].init;
    return entries;
}();

constexpr rt::init_fn terminators[] = {cl::file_trace_flush_hook};
}  // namespace

cl::passive_timer* fast_timer() { return fast.get(); }
cl::passive_timer* slow_timer() { return slow.get(); }
cl::passive_timer* flush_timer() { return flush.get(); }
cl::cached_ini* settings_ini() { return settings_cache.get(); }
cl::cached_ini* user_ini() { return user_cache.get(); }
cl::cached_ini* data_ini() { return data_cache.get(); }
cl::cached_ini* global_ini() { return global_cache.get(); }

std::u16string* program_data_dir() { return program_data.get(); }
std::u16string* install_dir() { return install.get(); }
std::u16string* service_path() { return service.get(); }
std::u16string* reg_home_all() { return reg_home.get(); }

const std::string* ping_payload() { return payload.get(); }

void seed_random_states(uint64_t value)
{
    meta_random[0] = uint32_t(value % 714025);
    meta_random[1] = uint32_t((value / 714025) % 312500);
    ping_random = uint32_t(value) % 714025;
}

std::span<const static_row> driver_static_rows() { return rows; }

void install_driver_init_tables()
{
    rt::set_init_tables({.early = {}, .statics = init_entries, .pre_terminators = {}, .terminators = terminators});
}
