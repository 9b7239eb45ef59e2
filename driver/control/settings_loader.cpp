// settings_loader.cpp: the loader runs once, under its lock, at
// PASSIVE_LEVEL; until the system is far enough it re-arms the settings
// timer and returns.
#include "driver/control/settings_loader.h"

#include <string>
#include <vector>

#include "common/clock/hrtime.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/ini/cached_ini.h"
#include "common/ini/ini_list_reference.h"
#include "common/registry/reg_key.h"
#include "common/sysinfo/info_map.h"
#include "common/sysinfo/os_info.h"
#include "common/sysinfo/system_facts.h"
#include "common/text/convert.h"
#include "common/text/number_scan.h"
#include "common/time/tick.h"
#include "common/timer/passive_timer.h"
#include "common/trace/tracer.h"
#include "driver/common/runtime.h"
#include "driver/control/driver_start_standin.h"
#include "driver/control/driver_statics.h"
#include "driver/control/layer_start.h"
#include "driver/control/global_settings.h"
#include "driver/control/trace_settings.h"
#include "driver/control/version_text.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/irql.h"
#include "platform/nt/registry.h"

std::atomic<bool> settings_loaded{false};
cl::timer_handle settings_timer{nullptr};
cl::timer_handle hibernation_timer{nullptr};

namespace {
nt::kevent loader_lock;
uint32_t last_hibernation_tick = 0;
bool hibernation_seen = false;

// The version before which the clock always takes style 2.
constexpr uint32_t timerstyle_from_version = 10900902;
constexpr uint32_t default_timerstyle = 2;

// The loader lock held for one scope.
class loader_guard {
public:
    loader_guard() { nt::wait_for_single_object(&loader_lock, nullptr); }
    ~loader_guard() { nt::set_event(&loader_lock); }
    loader_guard(const loader_guard&) = delete;
    loader_guard& operator=(const loader_guard&) = delete;
};

void settings_loader_exit()
{
    cl::cancel_timer(&settings_timer);
    cl::cancel_timer(&hibernation_timer);
    cl::set_ini_list_sources({});   // the ini objects go with the driver
}

// Binds one ini file of the program-data directory.
void bind_ini(cl::cached_ini* ini, const std::u16string& directory, const char16_t* name, bool flag)
{
    if (!ini)
        return;
    {
        cl::mutex_auto g(&ini->lock);
        ini->write_delay = 2000;
        ini->refresh_interval = 1000;
    }
    ini->set_file(directory + name, flag);
}

// Steps of the run, in order; the caller holds the loader lock.
void read_directories()
{
    std::u16string install, data;
    cl::get_install_dir(u"korvalune", install);
    cl::read_program_data_dir(data, u"korvalune");
    if (std::u16string* s = install_dir())
        *s = install;
    if (std::u16string* s = program_data_dir())
        *s = data;
    cl::set_info_value("x1 install_dir", cl::format(u"Installation directory is \"%?\"\n", install));
    cl::set_info_value("x2 program_data_dir", cl::format(u"Programdata directory is \"%?\"\n", data));
    cl::set_info_value("g speed", cl::format(u"CPU speed: %? tuops\n", cl::cpu_speed_benchmark()));
    bind_ini(global_ini(), data, u"global.ini", true);
    bind_ini(settings_ini(), data, u"settings.ini", true);   // UTF-8: class and program names keep every character
    bind_ini(user_ini(), data, u"user.ini", true);
    bind_ini(data_ini(), data, u"data.ini", false);
    // Filter lists ("@section", "@file/section") read from here on.
    cl::set_ini_list_sources({settings_ini(), user_ini(), data});
}

// The version that last wrote global.ini (the own one when none did); the
// own version is stamped, and a change of version drops the service dump
// count.
uint32_t stamp_version(cl::cached_ini* ini)
{
    uint32_t previous = product_version;
    std::u16string text;
    if (ini->get_string(u"all", u"last_version", text))
        previous = version_to_int(text.c_str(), 2, 5);
    ini_put_text(ini, u"all", u"last_version", cl::to_wide(product_version_text()).c_str(), true);
    if (previous != product_version)
        ini->delete_key(u"all", u"service_dump_count");
    return previous;
}

// The clock's style: the stored one (2 when none is stored) for a
// global.ini written after 1.9.902, else 2; the style in use is written back.
void select_clock_style(cl::cached_ini* ini, uint32_t previous)
{
    uint32_t style = default_timerstyle;
    std::u16string text;
    if (previous > timerstyle_from_version && ini->get_string(u"param", u"timerstyle", text))
        style = cl::str_to_uint(text, false);
    cl::hrtime_select(cl::hrtime_clock, style);
    ini_put_text(ini, u"param", u"timerstyle", cl::format(u"%?", cl::hrtime_clock.style).c_str(), true);
}
}  // namespace

void settings_loader_init()
{
    // A driver started again in the same image loads afresh.
    settings_loaded.store(false);
    hibernation_seen = false;
    nt::initialize_event(&loader_lock, nt::event_type::synchronization, true);
    rt::atexit(settings_loader_exit);
}

void arm_settings_timer(uint32_t delay_ms)
{
    cl::add_timer(slow_timer(), &settings_timer, load_global_settings, delay_ms, cl::timer_one_shot);
}

void load_global_settings()
{
    if (settings_loaded.load(std::memory_order_acquire))
        return;
    if (nt::current_irql() != nt::passive_level || !cl::win32k_loaded()) {
        arm_settings_timer(settings_retry_ms);
        return;
    }
    loader_guard lock;
    if (settings_loaded.load(std::memory_order_acquire))
        return;
    cl::reg_key software;
    if (!cl::reg_key_open(software, u"Software", nullptr, nt::key_read)) {
        cl::trace_write(&cl::msg_tracer, "SOFTWARE hive not loaded!\n");
        cl::tracer_flush(&cl::msg_tracer);
        arm_settings_timer(settings_hive_retry_ms);
        return;
    }
    rt::assert_init();
    read_directories();
    // A record collected at boot, before the software hive was there, lacks
    // the product name, type and build; the hive is there now.
    if (!cl::os_record().product_data_read)
        cl::os_record_collect_again();
    cl::cached_ini* global = global_ini();
    uint32_t previous = global ? stamp_version(global) : product_version;
    std::vector<std::u16string> param_lines;
    if (global) {
        global->get_section_fresh(global_settings_section, param_lines, 0);
        select_clock_style(global, previous);
    }

    std::u16string report = cl::format(u"Service path is '%?'\nreg_home_all is '%?'\n",
                                       service_path() ? *service_path() : std::u16string(),
                                       reg_home_all() ? *reg_home_all() : std::u16string());
    cl::trace_msg_w(report + u"\n\n");
    if (global_settings* settings = the_global_settings())
        trace_files_setup(*settings);
    cl::trace_msg_sz("[param] section contains:\n");
    for (const std::u16string& line : param_lines)
        cl::trace_msg_w(cl::format(u"   %?\n", line));
    load_module_settings(global);
    layer_settings_load_budgets();
    cl::trace_msg_sz("\n");

    cl::add_timer(fast_timer(), &hibernation_timer, hibernation_check, hibernation_check_ms, 0);
    layer_settings_load_lists();
    if (global_settings* settings = the_global_settings())
        cl::add_timer(slow_timer(), &settings->meta_timer, meta_dump_timer, 10000, cl::timer_one_shot);
    settings_loaded.store(true, std::memory_order_release);
}

void hibernation_check()
{
    uint32_t now = cl::tick_count();
    if (hibernation_seen && now - last_hibernation_tick > hibernation_gap_ms)
        cl::trace_msg_sz("System had hibernated.\n");
    last_hibernation_tick = now;
    hibernation_seen = true;
}

bool ini_put_text(cl::cached_ini* ini, const char16_t* section, const char16_t* key, const char16_t* value,
                  bool flag)
{
    return ini->put_string(section, key, value, flag);
}

uint32_t version_to_int(const char16_t* text, int minor_digits, int build_digits)
{
    auto pow10 = [](int n) {
        uint32_t p = 1;
        while (n-- > 0)
            p *= 10;
        return p;
    };
    auto digits = [](const char16_t*& p, int most) {
        uint32_t v = 0;
        for (int n = 0; *p >= u'0' && *p <= u'9' && (most < 0 || n < most); ++n, ++p)
            v = v * 10 + uint32_t(*p - u'0');
        return v;
    };
    const char16_t* p = text;
    while (*p == u' ' || *p == u'\t' || *p == u'\r' || *p == u'\n')
        ++p;
    uint32_t value = digits(p, -1);
    if (minor_digits <= 0)
        return value;
    value *= pow10(minor_digits);
    if (*p != u'.')
        return value;
    ++p;
    value += digits(p, minor_digits);
    if (build_digits <= 0)
        return value;
    value *= pow10(build_digits);
    digits(p, -1);
    if (*p != u'.')
        return value;
    ++p;
    return value + digits(p, build_digits);
}
