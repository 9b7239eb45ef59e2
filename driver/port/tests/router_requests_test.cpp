// router_requests_test.cpp: the router information request stores the line
// data in the port of its interface, traces it and tells the chain, with the
// port kept alive while the chain is told.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/port/router_requests.h"
#include "driver/port/tests/ports_fixture.h"

using namespace ports_test;

namespace {

// Each test serializes a line_data into a request buffer, passes it to router_info_ioctl and
// checks three results: the rates stored in the port's info, the trace text and what reached a
// notify_spy linked to the port. The port is found by interface index, so a test sets p->ifindex
// to match the request, or to differ from it on purpose. The struct is never copied whole, because
// alignment would pad its 45 bytes of fields to 48.
struct line_data {
    uint32_t size = 45;
    uint32_t ifindex = 0;
    uint64_t up = 0, down = 0, up_max = 0, down_max = 0;
    uint32_t medium = 0;
    uint8_t link_up = 0;
};

// The length argument and d.size are independent, so a test can make either one wrong while the
// other stays 45.
void router_request(nt::irp& r, const line_data& d, uint32_t length = 45)
{
    r.input_length = length;
    // The buffer never falls below 45 bytes, so the fixed copies below stay in bounds even for a
    // length of 0 or 44; only input_length tells the handler of the short input.
    r.system_buffer.assign(std::max<uint32_t>(length, 45), 0);
    uint8_t* b = r.system_buffer.data();
    std::memcpy(b, &d.size, 4);
    std::memcpy(b + 4, &d.ifindex, 4);
    std::memcpy(b + 8, &d.up, 8);
    std::memcpy(b + 16, &d.down, 8);
    std::memcpy(b + 24, &d.up_max, 8);
    std::memcpy(b + 32, &d.down_max, 8);
    std::memcpy(b + 40, &d.medium, 4);
    b[44] = d.link_up;
}

// Below the port: notes each notification and, when asked, removes the port
// from the table while the notification runs (as a routes request on
// another thread may).
class notify_spy final : public cl::old_connection {
public:
    void send(cl::transfer_block*) override {}
    void receive(cl::transfer_block*) override {}
    void connect(cl::message*) override {}
    void disconnect(cl::message*) override {}
    void notify(uint64_t type, uint64_t value) override
    {
        calls.push_back({type, value});
        if (remove_port) {
            client_table_remove(remove_port);
            // Reading the count here relies on the caller still holding a reference, since the
            // table has just given up its own.
            refs_after_removal = remove_port->refs.load();
        }
    }
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    ndis_client* remove_port = nullptr;
    // Stays -1 until a notification has removed the port, which keeps "never ran" apart from a
    // real count.
    int32_t refs_after_removal = -1;
};

}  // namespace

TEST(router_info, line_data_goes_to_the_port_of_the_interface_and_down_its_chain)
{
    ports_driver d;
    ndis_client* p = lan_port();
    p->ifindex = 7;
    notify_spy spy;
    p->link_to(&spy);
    // The four rates differ, so a swapped pair of fields would fail; the medium has all bits set
    // and shows as -1 in the trace.
    line_data data{45, 7, 1000, 2000, 3000, 4000, 0xFFFFFFFF, 1};
    nt::irp r;
    router_request(r, data);
    EXPECT_EQ(router_info_ioctl(&r), nt::status::success);
    EXPECT_EQ(p->info->upstream_rate, 1000u);
    EXPECT_EQ(p->info->downstream_rate, 2000u);
    EXPECT_EQ(p->info->upstream_max_rate, 3000u);
    EXPECT_EQ(p->info->downstream_max_rate, 4000u);
    EXPECT_EQ(p->info->router_medium, 0xFFFFFFFFu);
    EXPECT_EQ(p->info->router_link_up, 1);
    EXPECT_EQ(spy.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{7, 0}}));
    const std::string t = d.trace.peek();
    EXPECT_NE(t.find("router_info: link_up=1 medium=-1 upstream_rate: curr=1000 max=3000 downstream_rate: curr=2000 "
                     "max=4000\n"),
              std::string::npos)
        << t;
    // The spy is destroyed before the driver, as locals go in reverse order, so the port must drop
    // its pointer first.
    p->link_to(nullptr);
}

TEST(router_info, the_switch_off_stores_but_does_not_tell_the_chain)
{
    ports_driver d;
    ndis_client* p = lan_port();
    p->ifindex = 7;
    notify_spy spy;
    p->link_to(&spy);
    the_global_settings()->router_info = false;
    nt::irp r;
    router_request(r, {45, 7, 5, 6, 7, 8, 2, 0});
    EXPECT_EQ(router_info_ioctl(&r), nt::status::success);
    EXPECT_EQ(p->info->upstream_rate, 5u);
    EXPECT_TRUE(spy.calls.empty());
    // The setting is global and would carry over into later tests; a failed EXPECT doesn't leave
    // the function, so this line is still reached.
    the_global_settings()->router_info = true;
    p->link_to(nullptr);
}

TEST(router_info, the_port_stays_referenced_while_the_chain_is_told)
{
    ports_driver d;
    ndis_client* p = lan_port();
    p->ifindex = 9;
    notify_spy spy;
    spy.remove_port = p;
    p->link_to(&spy);
    nt::irp r;
    router_request(r, {45, 9, 1, 2, 3, 4, 5, 1});
    EXPECT_EQ(router_info_ioctl(&r), nt::status::success);
    // Stops here if the chain was not told exactly once, as the count below would then mean
    // nothing.
    ASSERT_EQ(spy.calls.size(), 1u);
    // The table's reference is gone; the request's own one still holds it.
    EXPECT_EQ(spy.refs_after_removal, 1);
    run_slow_jobs();
}

TEST(router_info, bad_input_and_unknown_interfaces_store_nothing)
{
    ports_driver d;
    ndis_client* p = lan_port();
    p->ifindex = 3;
    // Every row carries an upstream rate of 11, so a wrongly accepted request would show against
    // the expected 0. The last row is well formed but names interface 4 while the port has 3: it
    // succeeds and stores nothing.
    struct bad_case {
        const char* name;
        line_data data;
        uint32_t length;
        nt::status expected;
    } cases[] = {
        {"44 bytes", {45, 3, 11}, 44, nt::status::unsuccessful},
        {"46 bytes", {45, 3, 11}, 46, nt::status::unsuccessful},
        {"empty", {45, 3, 11}, 0, nt::status::unsuccessful},
        {"size word 44", {44, 3, 11}, 45, nt::status::unsuccessful},
        {"unknown ifindex", {45, 4, 11}, 45, nt::status::success},
    };
    for (const bad_case& c : cases) {
        nt::irp r;
        router_request(r, c.data, c.length);
        EXPECT_EQ(router_info_ioctl(&r), c.expected) << c.name;
        EXPECT_EQ(p->info->upstream_rate, 0u) << c.name;
    }
    EXPECT_EQ(d.trace.peek().find("router_info:"), std::string::npos);
}
