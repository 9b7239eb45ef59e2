// port_settings_timer_test.cpp: a LAN port's data.ini section and its usage
// reports on the driver's own timers: the first frame opens the port, its
// section is named after its router, and under the fake clock the usage
// timer reports after 600 s and then after 3600 s more.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <thread>

#include "common/ini/cached_ini.h"
#include "driver/common/serializer.h"
#include "driver/control/driver_statics.h"
#include "driver/control/settings_loader.h"
#include "driver/port/tests/ports_fixture.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

std::u16string data_value(const char16_t* section, const char16_t* key)
{
    std::u16string v;
    data_ini()->get_string(section, key, v);
    return v;
}

}  // namespace

TEST(port_settings_timers, usage_reports_come_from_the_usage_timer_after_600_s_then_3600_s)
{
    ports_driver d;
    ASSERT_EQ(d.drv.control(0x80002030), nt::status::success);   // the settings load
    ASSERT_TRUE(settings_loaded);
    global_ini()->put_string(u"param", u"send_usage_stats", u"1", false);
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    std::copy(router_mac.begin(), router_mac.end(), p->info->router_mac.b.begin());
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    ASSERT_NE(p->chain, nullptr);
    const char16_t* section = u"Router-02-99-88-77-66-55";
    EXPECT_EQ(p->chain->section_name(), section);
    EXPECT_NE(d.trace.peek().find("section set to 'Router-02-99-88-77-66-55'"), std::string::npos);
    EXPECT_EQ(data_value(section, u"budget"), u"");

    struct step {
        int64_t advance_ms;
        const char16_t* count;
    };
    const step steps[] = {{599000, u""}, {1000, u"1"}, {3599000, u"1"}, {1000, u"2"}};
    for (const step& s : steps) {
        for (int64_t left = s.advance_ms; left > 0; left -= 10000) {
            d.drv.clock.advance_ms(std::min<int64_t>(left, 10000));
            run_slow_jobs();
            drain(p->chain);
        }
        EXPECT_EQ(data_value(section, u"send_usage_cnt"), s.count) << s.advance_ms;
    }
    // The periodic save wrote the port's budget number (none).
    EXPECT_EQ(data_value(section, u"budget"), u"0");
}
