// var_fixture.h: helpers of the variable tests: a reply collected through a
// tracer list as "set"/"gset" write it, and a driver-like setting with a
// fresh machine root, the fake clock, the passive timers, global.ini (in
// memory or on disk) and the global settings object.
#pragma once

#include <memory>
#include <string>

#include "common/ini/cached_ini.h"
#include "common/ini/tests/memory_storage.h"
#include "common/text/convert.h"
#include "common/timer/passive_timer.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/control/global_settings.h"
#include "driver/control/tests/standin_recorder.h"
#include "driver/control/var_table.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"

namespace var_test {

inline std::string utf8(const std::u16string& text)
{
    return cl::to_multibyte(cl::cp_utf8, text);
}

inline std::u16string wide(const std::string& text)
{
    return cl::to_wide(cl::cp_utf8, text);
}

// A reply sink list over a string, as the command dispatcher builds one.
struct reply {
    std::u16string text;
    cl::wstring_trace sink{&text};
    cl::tracer list;
    reply() { cl::tracer_add(&list, &sink); }
    cl::tracer* out() { return &list; }
    std::string take()
    {
        std::string s = utf8(text);
        text.clear();
        return s;
    }
};

// "set"/"gset" with the arguments behind the command word.
inline std::string set_command(var_table& table, const std::string& args, stat_keeper* keeper = nullptr)
{
    reply r;
    const std::u16string a = wide(args);
    var_set_command(a.c_str(), r.out(), table, keeper);
    return r.take();
}

inline const std::u16string global_ini_path = u"C:\\ProgramData\\Korvalune\\global.ini";

// The driver's pieces that the global variables meet: registry and files
// in a fresh machine root, global.ini, the timers under the fake clock, and
// the global settings object in its static slot.
struct driver_settings {
    machine::test_root root;
    nt::fake_clock clock;
    cl::passive_timer flush_timer{"flush"};
    cl::passive_timer slow_timer{"slow"};
    ini_test::memory_storage disk;
    cl::cached_ini global_ini;
    global_settings* settings = nullptr;

    // in_memory: global.ini lives in disk above; otherwise in the machine
    // root's files.
    explicit driver_settings(bool in_memory = true)
    {
        if (in_memory)
            global_ini.storage = &disk;
        global_ini.timer = &slow_timer;
        standin_log() = {};
    }
    ~driver_settings() { stop(); }

    // Static initialisation: global.ini is not loaded yet.
    global_settings& start()
    {
        settings = global_settings_object.construct(&global_ini, global_settings_section, global_settings_reg_path,
                                                    &flush_timer, &slow_timer);
        return *settings;
    }
    void stop()
    {
        global_settings_object.destroy();
        settings = nullptr;
    }
    // The settings loader: global.ini gets its file (text, or none), and
    // every variable is loaded from it.
    void load_ini(const std::string& text)
    {
        if (!text.empty())
            disk.write(global_ini_path, text);
        global_ini.set_file(global_ini_path, false);
        for (auto& [name, h] : settings->vars.map)
            if (h->available())
                h->load_ini(name.c_str());
    }
    std::string gset(const std::string& args) { return set_command(settings->vars, args); }
    // Moves the clock and lets the jobs due by then run.
    void advance(int64_t ms)
    {
        clock.advance_ms(ms);
        slow_timer.shutdown(0);
        flush_timer.shutdown(0);
    }
    std::string ini_file() { return disk.text(global_ini_path); }
};

}  // namespace var_test
