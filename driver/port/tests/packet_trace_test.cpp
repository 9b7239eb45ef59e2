// packet_trace_test.cpp: the packet dump at the port table's lookup ("Rx " and
// "Tx ", with "(ignored)" or "(never checked)" for frames no port takes) and
// at the port's send and receive ("tx N: ", "rx N: ").
#include <gtest/gtest.h>

#include <string>

#include "driver/port/tests/ports_fixture.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

// Collects what reaches the packet dump while it lives, with every dump
// switch of the port off at both ends.
class dump_sink {
public:
    // The dump list holds the address of the member text from here until the destructor takes it
    // out, so the object must stay where it was built.
    dump_sink() { cl::tracer_add(&the_global_settings()->dump_list, &text); }
    ~dump_sink()
    {
        // The settings are global and would carry a switch left on into the next test. The option
        // bits are computed only after the flags are cleared, so they match the cleared state.
        global_settings& g = *the_global_settings();
        g.dump_lookup_rx = g.dump_lookup_tx = g.dump_port_rx = g.dump_port_tx = false;
        g.dump_wshark = g.dump_arp = false;
        g.compute_dump_option_bits();
        cl::tracer_remove(&g.dump_list, &text);
    }
    collected_trace text;
};

// Counts occurrences, overlapping ones too, since the search resumes one character after each hit:
// "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(packet_trace, the_lookup_dump_tells_what_became_of_a_frame)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    // Declared after the driver, so it is destroyed first and leaves the dump list while the
    // driver still stands.
    dump_sink sink;
    global_settings& g = *the_global_settings();
    struct row {
        const char* name;
        bool with_port, wshark, send;
        ndis::frame frame;
        const char* prefix;   // null: the capture-import form, without one
        const char* ending;   // null: no ending line
    };
    // The third and fourth rows send the same frame. With a port that takes it the dump has a
    // prefix but no ending; in the wshark form it has neither, although no port exists.
    const row rows[] = {
        {"no port", false, false, true, outbound({8, 8, 8, 8}), "Tx ", "(never checked)\n"},
        {"a port that does not take it", true, false, true, outbound({192, 168, 1, 20}), "Tx ", "(ignored)\n"},
        {"taken", true, false, true, outbound({8, 8, 8, 8}), "Tx ", nullptr},
        {"wshark: no ending", false, true, true, outbound({8, 8, 8, 8}), nullptr, nullptr},
        {"received, no port", false, false, false, inbound({8, 8, 8, 8}), "Rx ", "(never checked)\n"},
    };
    for (const row& r : rows) {
        // The port lives for one row only and is removed at the end of the loop body, so a row
        // without a port really finds none.
        ndis_client* p = r.with_port ? lan_port() : nullptr;
        g.dump_wshark = r.wshark;
        g.compute_dump_option_bits();
        // Just one direction is switched on per row, so the text can come only from the lookup
        // under test.
        g.dump_lookup_tx = r.send;
        g.dump_lookup_rx = !r.send;
        sink.text.take();
        if (r.send)
            ASSERT_TRUE(a.protocol_send({{r.frame}})) << r.name;
        else
            ASSERT_TRUE(a.wire_receive({{r.frame}})) << r.name;
        const std::string t = sink.text.take();
        ASSERT_FALSE(t.empty()) << r.name;
        if (r.prefix) {
            EXPECT_EQ(t.find(std::string("\n") + r.prefix), 0u) << r.name << ": " << t;
        }
        // Both endings are counted in every row: the "(ignored)" row expects 1 here and 0 below,
        // the "taken" row 0 in both.
        EXPECT_EQ(count(t, "(ignored)\n"), r.ending && std::string(r.ending) == "(ignored)\n" ? 1u : 0u)
            << r.name << ": " << t;
        EXPECT_EQ(count(t, "(never checked)\n"), r.ending && std::string(r.ending) == "(never checked)\n" ? 1u : 0u)
            << r.name << ": " << t;
        if (r.ending) {
            EXPECT_EQ(t.substr(t.size() - std::string(r.ending).size()), r.ending) << r.name;
        }
        if (p)
            client_table_remove(p);
    }
    // The main trace gets none of it.
    EXPECT_EQ(d.trace.peek().find("(never checked)"), std::string::npos);
    run_slow_jobs();
}

TEST(packet_trace, arp_frames_are_dumped_only_with_dump_arp)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    dump_sink sink;
    global_settings& g = *the_global_settings();
    g.dump_lookup_rx = true;
    for (bool arp_on : {false, true}) {
        g.dump_arp = arp_on;
        sink.text.take();
        ASSERT_TRUE(a.wire_receive({{arp_frame(2, router_mac, router_ip, own_mac, own_ip)}}));
        // Position 0 means the dump opens with the line break and "Rx "; npos means that no such
        // line was written at all.
        EXPECT_EQ(sink.text.take().find("\nRx "), arp_on ? 0u : std::string::npos) << arp_on;
    }
}

TEST(packet_trace, the_port_dumps_what_it_sends_and_receives_with_its_number)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    dump_sink sink;
    global_settings& g = *the_global_settings();
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));   // builds the chain
    ASSERT_NE(p->chain, nullptr);
    // The number can be read only now, because the chain that carries it did not exist before the
    // first send.
    const std::string number = std::to_string(p->chain->number);
    g.dump_port_tx = true;
    sink.text.take();
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 4, 4})}}));
    std::string t = sink.text.take();
    // Each dump begins with an empty line.
    EXPECT_EQ(t.find("\ntx " + number + ": "), 0u) << t;
    EXPECT_NE(t.find("8.8.4.4"), std::string::npos) << t;
    // Sending goes off before receiving goes on, so the next text must begin with "rx".
    g.dump_port_tx = false;
    g.dump_port_rx = true;
    ASSERT_TRUE(a.wire_receive({{inbound({8, 8, 4, 4})}}));
    t = sink.text.take();
    EXPECT_EQ(t.find("\nrx " + number + ": "), 0u) << t;
    // Switched off: nothing.
    g.dump_port_rx = false;
    ASSERT_TRUE(a.wire_receive({{inbound({8, 8, 4, 4})}}));
    EXPECT_EQ(sink.text.take(), "");
    // The frames themselves pass unchanged.
    EXPECT_EQ(a.wire_frames().size(), 2u);
    // The wire holds just the two sent frames, as received ones go up to the protocols; the last
    // one is compared whole with a freshly built copy.
    EXPECT_EQ(a.wire_frames().back(), outbound({8, 8, 4, 4}));
}
