// budget_fixture.h: an analysis layer above the egress layer (which runs the
// accounting step) over a recording bottom layer, with data.ini and
// global.ini held in memory, and the budget table emptied for each test.
#pragma once

#include <memory>
#include <string>

#include "common/ini/cached_ini.h"
#include "common/ini/tests/memory_storage.h"
#include "driver/analyze/budgets.h"
#include "driver/analyze/tests/analyze_fixture.h"
#include "driver/shaping/ts_egress.h"

namespace analyze_test {

inline const std::u16string data_path = u"C:\\ProgramData\\Korvalune\\data.ini";
inline const std::u16string global_path = u"C:\\ProgramData\\Korvalune\\global.ini";

inline void budget_table_clear()
{
    for (budget_rec& r : the_budget_table().recs)
        r = budget_rec{};
}

class budget_fixture : public analyze_fixture {
protected:
    budget_fixture()
    {
        budget_table_clear();
        layer.link_to(&egress);
        egress.link_to(&sink);
        data.storage = &disk;
        data.timer = nullptr;
        global.storage = &disk;
        global.timer = nullptr;
        layer.data_file = &data;
        layer.global_file = &global;
    }
    ~budget_fixture() override
    {
        // The layer outlives the files; it saves nothing once they are gone.
        layer.data_file = nullptr;
        layer.global_file = nullptr;
        budget_table_clear();
    }

    // data.ini (and global.ini) with this text, read afresh.
    void data_text(const std::string& text)
    {
        disk.write(data_path, text);
        data.set_file(data_path, false);
    }
    void global_text(const std::string& text)
    {
        disk.write(global_path, text);
        global.set_file(global_path, false);
    }
    std::string data_file_text()
    {
        data.flush();
        return disk.text(data_path);
    }
    std::u16string data_value(const char16_t* section, const char16_t* key)
    {
        std::u16string v;
        data.get_string(section, key, v);
        return v;
    }
    // Connects and selects the port's section, which binds its budget.
    void start(const char16_t* section = u"line A")
    {
        connect();
        layer.select_section(section);
    }
    // How many times the trace holds the text.
    size_t traced(const std::string& text) const
    {
        size_t n = 0;
        for (size_t at = trace_text.find(text); at != std::string::npos; at = trace_text.find(text, at + 1))
            ++n;
        return n;
    }

    ts_egress egress;
    ini_test::memory_storage disk;
    cl::cached_ini data;
    cl::cached_ini global;
};

// A UDP frame of ip_bytes IP bytes (at least 28).
inline bytes udp_of_size(uint32_t ip_bytes)
{
    return udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 53, bytes(ip_bytes - 28, 'u'));
}

inline bytes arp_frame()
{
    bytes arp(28);
    arp[1] = 1;
    arp[2] = 0x08;
    arp[4] = 6;
    arp[5] = 4;
    arp[7] = 1;
    return packet_test::ethernet(0x0806, arp);
}

}  // namespace analyze_test
