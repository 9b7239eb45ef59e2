// dump_fixture.h: an analysis layer inside a started driver (its global
// settings, timers and program-data folder on a fresh machine root), with
// the driver's packet dump captured and text commands sent as the control
// device sends them.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/ini/cached_ini.h"
#include "common/trace/string_trace.h"
#include "driver/analyze/tests/analyze_fixture.h"
#include "driver/port/tests/command_fixture.h"
#include "driver/control/tests/driver_clock_restart.h"
#include "driver/control/trace_settings.h"

namespace analyze_test {

class dump_fixture : public ::testing::Test {
protected:
    dump_fixture()
    {
        the_analysis_vars() = analysis_vars{};
        *program_data_dir() = u"C:\\ProgramData\\Korvalune\\";
        std::filesystem::create_directories(folder());
        global_ini()->set_file(u"C:\\ProgramData\\Korvalune\\global.ini", false);
        // As the settings load does: dump.txt named and in the dump list.
        trace_files_setup(settings());
        status.is_port_open = 1;
        status.is_routed = 1;
        status.secondary_ip[0] = cl::ip_adr{{192, 168, 1, 10}};
        status.ip_addr = cl::ip_adr{{192, 168, 1, 10}};
        layer.emplace(&status);
        layer->link_to(&sink);
        forget_dns_names();
        driver_clock_restart();
        clock_update(global_driver_clock);
        cl::tracer_add(&settings().dump_list, &dump_sink);
        layer->connect(nullptr);
    }
    ~dump_fixture() override
    {
        layer.reset();
        cl::tracer_remove(&settings().dump_list, &dump_sink);
    }

    static global_settings& settings() { return *the_global_settings(); }
    std::filesystem::path folder() const { return drv.root.path() / "c" / "ProgramData" / "Korvalune"; }

    void send(const bytes& frame) { layer->send(make_block(frame)); }
    void receive(const bytes& frame) { layer->receive(make_block(frame)); }
    std::string command(std::string_view line) { return drv.command(line); }
    // Lets the due jobs of the passive timers run.
    static void run_timers()
    {
        fast_timer()->shutdown(0);
        slow_timer()->shutdown(0);
    }
    void advance_ms(int64_t ms)
    {
        drv.clock.advance_ms(ms);
        clock_update(global_driver_clock);
    }
    // The names of the folder's files that start with the text given.
    std::vector<std::string> files_starting(const std::string& start) const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder()))
            if (e.path().filename().string().rfind(start, 0) == 0)
                names.push_back(e.path().filename().string());
        return names;
    }
    std::string file_text(const std::string& name) const
    {
        std::ifstream in(folder() / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
            ++n;
        return n;
    }

    command_test::driver_fixture drv;
    stat_info status{};
    sink_layer sink;
    std::optional<ts_analyze> layer;
    std::string dump_text;
    cl::string_trace dump_sink{&dump_text};
};

}  // namespace analyze_test
