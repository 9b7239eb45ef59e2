// meta_dump_keeper_test.cpp: what the metadata dump reads of a port's
// keeper: the header line's line values (rates as IP rates, the smallest
// delay, volumes, hours online, the counting method), and the qualification
// of the line that the port's next TCP segment answers once the scheduler
// asked for it.
#include "driver/analyze/tests/dump_fixture.h"

#include "common/sysinfo/system_registry.h"
#include "driver/analyze/meta_dump.h"
#include "driver/analyze/meta_dump_schedule.h"
#include "driver/control/version_text.h"
#include "driver/measure/estimators.h"
#include "driver/measure/regulator_base.h"
#include "driver/measure/tests/keeper_fixture.h"

namespace {

// A regulator whose calibration figure the test sets.
class set_regulator final : public regulator_base {
public:
    set_regulator() : regulator_base(nullptr) {}
    void regulator_step(regulator_line&) override {}
    uint32_t calibrated(const regulator_line&) const override { return figure; }
    uint32_t figure = 0;
};

constexpr uint64_t mib = 1u << 20;

class meta_dump_keeper : public analyze_test::dump_fixture {
protected:
    meta_dump_keeper()
    {
        meta_dump_schedule_reset();
        meta_dump_reset_header();
        chain.block = status;
        chain.layer->link_to(&chain_sink);
        chain.layer->connect(nullptr);
        auto r = std::make_unique<set_regulator>();
        regulator = r.get();
        chain.keeper->regulator = std::move(r);
        // A line in real use for a day and more, calibrated.
        stat_keeper& k = *chain.keeper;
        k.maxtxraw = 1'000'000;
        k.maxtxacked = 900'000;
        k.maxrx = 2'000'000;
        k.maxiplen = 1500;
        k.mindelay = 12'000;
        k.volrx = 300 * mib + 5;
        k.voltxraw = 40 * mib + 5;
        k.time_used = 90'000;
        k.time_used_authoritative = true;
        regulator->figure = 95;
    }
    ~meta_dump_keeper() override
    {
        meta_dump_stop_timers();
        settings().meta_active = false;
        settings().send_usage_metadata = false;
    }
    // A segment that the port of the keeper sends.
    void send_on_port(uint16_t port)
    {
        chain.layer->send(analyze_test::make_block(analyze_test::tcp_frame({192, 168, 1, 10}, port, {1, 2, 3, 4}, 80, 0x02)));
    }
    // One run of the scheduler; the job it arms for later is cancelled.
    static void schedule()
    {
        meta_dump_timer();
        cl::cancel_timer(&settings().meta_timer, true);
    }

    analyze_test::sink_layer chain_sink;
    keeper_test::test_chain chain;
    set_regulator* regulator = nullptr;
};

TEST_F(meta_dump_keeper, the_header_line_shows_the_line_values_of_the_first_port)
{
    struct row {
        uint32_t method;
        bool authoritative;
        uint32_t hours;
    };
    // raw_ip and frame_count carry rates unchanged; online time counts only
    // while it is authoritative.
    const row rows[] = {{5, true, 25}, {10, false, 0}};
    for (const row& r : rows) {
        ASSERT_TRUE(estimator_create(chain.keeper->estimator, r.method));
        chain.keeper->time_used_authoritative = r.authoritative;
        meta_dump_reset_header();
        dump_text.clear();
        settings().meta_active = true;
        send_on_port(uint16_t(6000 + r.method));
        settings().meta_active = false;
        uint32_t major = 0, minor = 0, build = 0;
        cl::system_version_numbers(major, minor, build);
        const std::string header = cl::format("\n:=S %? 1000000 900000 2000000 12000 %? 300 40 %? %?.%?.%? %?\n",
                                              product_version_text(), settings().driver_data, r.hours, major,
                                              minor, build, r.method);
        EXPECT_EQ(dump_text.rfind(header, 0), 0u) << dump_text;
        EXPECT_EQ(count(dump_text, ":=S "), 1u) << dump_text;
    }
}

// An estimator with line overhead shows smaller IP rates than line rates.
TEST_F(meta_dump_keeper, the_header_line_converts_line_rates_to_ip_rates)
{
    ASSERT_TRUE(estimator_create(chain.keeper->estimator, 1));   // pppoe
    settings().meta_active = true;
    send_on_port(7000);
    settings().meta_active = false;
    const estimator_base& e = *chain.keeper->estimator;
    const std::string values = cl::format("\n:=S %? %? %? %? 12000 ", product_version_text(),
                                          e.line_to_ip_rate(0, 1'000'000, 1500), e.line_to_ip_rate(0, 900'000, 1500),
                                          e.line_to_ip_rate(1, 2'000'000, 1500));
    EXPECT_EQ(dump_text.rfind(values, 0), 0u) << dump_text;
    EXPECT_LT(e.line_to_ip_rate(0, 1'000'000, 1500), 1'000'000u);
    EXPECT_NE(dump_text.find(" 1\n"), std::string::npos) << dump_text;
}

// The scheduler asks; the next TCP segment of the port answers with its
// keeper's figures; a line short of any figure is not qualified, and the
// request is used up either way.
TEST_F(meta_dump_keeper, a_tcp_segment_qualifies_the_line_when_the_scheduler_asked)
{
    settings().send_usage_metadata = true;
    send_on_port(7100);
    EXPECT_FALSE(meta_dump_qualified()) << "nobody asked";

    regulator->figure = 94;
    schedule();
    ASSERT_TRUE(meta_dump_check_requested());
    send_on_port(7101);
    EXPECT_FALSE(meta_dump_check_requested());
    EXPECT_FALSE(meta_dump_qualified());

    regulator->figure = 95;
    send_on_port(7102);
    EXPECT_FALSE(meta_dump_qualified()) << "the request was used up";
    schedule();
    ASSERT_TRUE(meta_dump_check_requested());
    send_on_port(7103);
    EXPECT_FALSE(meta_dump_check_requested());
    EXPECT_TRUE(meta_dump_qualified());
}

}  // namespace
