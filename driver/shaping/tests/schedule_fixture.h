// schedule_fixture.h: a port's chain of analysis, scheduler and egress layers
// over a recording bottom layer, with the line statistics keeper's figures,
// the port's statistics record and the driver clock under a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/analyze/tests/analyze_fixture.h"
#include "driver/classify/rules/class_command.h"
#include "driver/control/chain_parts.h"
#include "driver/control/tests/clock_follow.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/ts_egress.h"
#include "driver/shaping/ts_schedule.h"

namespace schedule_test {

using analyze_test::bytes;

// The parts a chain hands its layers.
struct test_parts : chain_parts {
    test_parts(stat_info* record, stat_keeper* line, ts_analyze* analysis)
    {
        info = record;
        keeper = line;
        analyze = analysis;
    }
};

// A UDP datagram from this PC to 8.8.8.8 of the IP length given (at least 28).
inline bytes datagram(uint32_t ip_length, uint16_t destination_port = 5000, uint8_t tos = 0)
{
    bytes f = analyze_test::udp_frame({192, 168, 1, 10}, 40000, {8, 8, 8, 8}, destination_port,
                                      bytes(ip_length - 28, 'u'));
    f[15] = tos;
    analyze_test::fix_ipv4_checksum(f);
    return f;
}

class schedule_fixture : public ::testing::Test {
protected:
    schedule_fixture()
    {
        the_analysis_vars() = analysis_vars{};
        status.is_port_open = 1;
        status.is_routed = 1;
        status.ts_state = 2;
        status.secondary_ip[0] = cl::ip_adr{{192, 168, 1, 10}};
        status.ip_addr = cl::ip_adr{{192, 168, 1, 10}};
        clock_test::follow_the_fake_clock(clock);
        analysis.link_to(&scheduler);
        scheduler.link_to(&egress);
        egress.link_to(&sink);
        analysis.connect(nullptr);
    }

    // A command of the regular set ("limit ..." for the limit set) as the
    // port's scheduler answers it.
    std::string command(const std::u16string& line)
    {
        std::string out;
        cl::string_trace t(&out);
        cl::tracer list;
        cl::tracer_add(&list, &t);
        scheduler.command(line.c_str(), &list);
        cl::tracer_remove(&list, &t);
        return out;
    }
    void send(const bytes& frame) { analysis.send(analyze_test::make_block(frame)); }
    // Moves the clock on and lets the 5 ms tick run.
    void advance_ms(int64_t ms)
    {
        clock.advance_ms(ms);
        scheduler.tick();
    }
    size_t sent() const { return sink.sent.size(); }
    nt::fake_clock clock;
    stat_info status{};
    stat_keeper keeper{nullptr};
    ts_analyze analysis{&status};
    test_parts parts{&status, &keeper, &analysis};
    ts_schedule scheduler{&parts};
    ts_egress egress{&parts, 1, egress_links{}};
    analyze_test::sink_layer sink;
};

}  // namespace schedule_test
