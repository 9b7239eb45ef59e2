// keeper_fixture.h: a port's chain parts with an analysis layer (for the
// data.ini section name) and a statistics keeper, commands run as "set" and
// the line commands run them, and the driver trace captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/ini/cached_ini.h"
#include "common/ini/tests/memory_storage.h"
#include "common/trace/string_trace.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/chain_parts.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/tests/var_fixture.h"
#include "driver/measure/stat_keeper.h"

namespace keeper_test {

using var_test::wide;

// The driver trace as text.
class trace_capture {
public:
    trace_capture() { set_analysis_trace(list.out()); }
    ~trace_capture() { set_analysis_trace(nullptr); }
    std::string take() { return list.take(); }

    var_test::reply list;
};

inline const std::u16string data_path = u"C:\\ProgramData\\Korvalune\\data.ini";

struct test_chain : chain_parts {
    stat_info block{};
    ini_test::memory_storage disk;
    cl::cached_ini data;
    std::unique_ptr<ts_analyze> layer;
    std::unique_ptr<stat_keeper> owned;
    cl::tracer* wperf_target = nullptr;

    test_chain()
    {
        info = &block;
        owned = std::make_unique<stat_keeper>(this);
        keeper = owned.get();
        layer = std::make_unique<ts_analyze>(this, nullptr, nullptr);
        analyze = layer.get();
        data.storage = &disk;
        data.timer = nullptr;
    }
    ~test_chain()
    {
        layer->data_file = nullptr;
        owned.reset();
        layer.reset();
        var_table_clear(variables);
    }
    // data.ini with this text, read afresh, as the port's file.
    void data_text(const std::string& text)
    {
        disk.write(data_path, text);
        data.set_file(data_path, false);
        layer->data_file = &data;
    }
    std::string data_file_text()
    {
        data.flush();
        return disk.text(data_path);
    }
    // Names the port's data.ini section (registering the line variables).
    void name(const char16_t* section) { layer->select_section(section); }
    std::string set(const std::string& args) { return var_test::set_command(variables, args, keeper); }
    std::string command(const std::string& line)
    {
        var_test::reply r;
        const std::u16string text = wide(line);
        keeper->command(text.c_str(), r.out());
        return r.take();
    }
};

}  // namespace keeper_test
