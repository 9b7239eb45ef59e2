// keeper_ping_steps_test.cpp: the keeper's slot tick drives the port's
// pinger: the boot of a fresh named port runs from the ticks alone, and the
// current pinger pings once per slot while pings are asked for ("ping_hist",
// "send_pings", always_ping) and not otherwise.
#include <gtest/gtest.h>

#include "driver/control/global_settings.h"
#include "driver/measure/tests/pinger_fixture.h"

using namespace pinger_test;

namespace {

// A fresh named port whose pinger started; no automatic burst.
void fresh_start(pinger_chain& c)
{
    pinger_vars.auto_burst = false;
    c.name(u"L");
    c.pinger->running = false;
    c.pinger->start();
    c.trace.take();
}

}  // namespace

TEST(keeper_ping_steps, the_slot_ticks_boot_the_pinger_of_a_fresh_named_port)
{
    pinger_chain c;
    fresh_start(c);
    std::string trace;
    int slots = 0;
    while (slots < 400 && trace.find("pinger boot finished\n") == std::string::npos) {
        c.keeper->slot_tick(1);
        trace += c.trace.take();
        ++slots;
    }
    EXPECT_EQ(trace.rfind("initial pinger boot\n", 0), 0u) << trace;
    ASSERT_NE(trace.find("pinger boot finished\n"), std::string::npos) << trace;
    EXPECT_EQ(slots, 3 + 5 * 24);
    // The boot's test pings went out, and a pinger was chosen at its end;
    // without samples of its own it asks for pings, and its first one
    // leaves in the same slot.
    EXPECT_NE(c.pinger->pinger_name(), "none");
    EXPECT_EQ(c.port->sent.size(), size_t(2 * 23 * 5 + 1));
    EXPECT_EQ(c.keeper->ping_request, 4u);
}

TEST(keeper_ping_steps, the_current_pinger_pings_once_per_slot_while_pings_are_asked_for)
{
    struct row {
        const char* command;   // run before the ticks ("" none)
        bool always_ping;
        int ticks;
        size_t pings;
    };
    const row rows[] = {
        {"", false, 5, 0},            // nobody asks: no pings
        {"ping_hist", false, 5, 2},   // two slots' worth
        {"send_pings", false, 5, 5},  // sixty slots' worth, five ticks
        {"", true, 4, 4},             // always_ping: every slot
    };
    for (const row& r : rows) {
        var_test::driver_settings d;
        d.start();
        d.load_ini(r.always_ping ? "[param]\nalways_ping=1\n" : "[param]\n");
        pinger_chain c;
        c.name(u"L");
        meta_pinger& m = *c.pinger;
        // Watching with icmp_km3 current; no boot, no burst, no probes.
        pinger_vars.ping_fixed = true;
        m.booted = m.bursted = true;
        m.boot_round = -1;
        m.switch_pinger(&c.at(0, 3), true);
        // The switch asked for pings (the new pinger has no samples yet):
        // only the rows' own requests count here.
        c.keeper->ping_request = 0;
        c.port->sent.clear();
        if (*r.command)
            c.command(r.command);
        for (int i = 0; i < r.ticks; ++i)
            c.keeper->slot_tick(1);
        EXPECT_EQ(c.port->sent.size(), r.pings) << r.command << " always_ping=" << r.always_ping;
        // The last slot counts its step when it pinged (no timer runs the
        // second step here).
        EXPECT_EQ(c.keeper->pinger_steps, r.pings == size_t(r.ticks) ? 1u : 0u) << r.command;
        for (const bytes& frame : c.port->sent) {
            ASSERT_GE(frame.size(), 34u);
            EXPECT_EQ(frame[14 + 8], 3) << "TTL";        // the current pinger's TTL
            EXPECT_EQ(frame[14 + 9], 1) << "protocol";   // ICMP
        }
    }
}
