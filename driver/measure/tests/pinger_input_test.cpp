// pinger_input_test.cpp: what the pinger takes from user mode and keeps in
// bytes: the service's registrations (checked lengths, swapped ports), the
// user-mode burst request (bounded text) and the burst window's reduction
// for timed-out pings.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/control/driver_start_standin.h"
#include "driver/measure/tests/pinger_fixture.h"
#include "platform/nt/io.h"
#include "platform/shared/memory.h"
#include "platform/shared/protocol.h"

using namespace pinger_test;

namespace {

// A request whose caller sent these bytes from address 0x1000.
struct caller_bytes {
    nt::irp request;
    std::unique_ptr<shared::caller_memory_scope> scope;
    explicit caller_bytes(std::initializer_list<uint8_t> bytes)
    {
        request.system_buffer.resize(sizeof(shared::caller_bytes_header) + bytes.size());
        shared::caller_bytes_header h{0x1000, uint32_t(bytes.size()), 0};
        std::memcpy(request.system_buffer.data(), &h, sizeof h);
        std::copy(bytes.begin(), bytes.end(), request.system_buffer.begin() + sizeof h);
        request.input_length = uint32_t(request.system_buffer.size());
        scope = std::make_unique<shared::caller_memory_scope>(&request, 0);
    }
};

}  // namespace

TEST(pinger_input, registrations_check_their_length)
{
    pinger_chain c;
    {
        caller_bytes b({0x34, 0x12, 0x56});
        umode_icmp_registered(nullptr, 0x1000, 3);   // not two bytes: ignored
        EXPECT_EQ(umode_icmp_id.load(), 1);
        umode_icmp_registered(nullptr, 0x1001, 2);   // beyond what the caller sent... still inside
        EXPECT_EQ(umode_icmp_id.load(), 0x5612);
        umode_icmp_registered(nullptr, 0x1002, 2);   // past the caller's bytes: ignored
        EXPECT_EQ(umode_icmp_id.load(), 0x5612);
        umode_icmp_registered(nullptr, 0x1000, 2);
        EXPECT_EQ(umode_icmp_id.load(), 0x1234);
    }
    umode_icmp_registered(nullptr, 0, 0);
    EXPECT_EQ(umode_icmp_id.load(), 1);
    {
        caller_bytes b({1, 0});
        umode_udp4_registered(nullptr, 0x1000, 2);   // the service's pinger is there
        EXPECT_EQ(umode_udp4_port.load(), 256);
    }
    {
        caller_bytes b({0x39, 0x30});   // 12345
        umode_udp6_registered(nullptr, 0x1000, 2);
        EXPECT_EQ(umode_udp6_port.load(), 0x3930);   // network order
    }
    umode_udp6_registered(nullptr, 0, 0);
    EXPECT_EQ(umode_udp6_port.load(), 0);
}

TEST(pinger_input, the_burst_request_keeps_249_characters)
{
    struct row {
        size_t length, kept;
    };
    const row rows[] = {{0, 0}, {5, 5}, {249, 249}, {250, 249}, {300, 249}};
    for (const row& r : rows) {
        std::u16string text(r.length, u'x');
        uint8_t record[548];
        burst_request_record(record, text);
        EXPECT_EQ(record[0] | record[1] << 8 | record[2] << 16 | uint32_t(record[3]) << 24, 0xdbc66a63u);
        EXPECT_EQ(record[4] | record[5] << 8, 548);
        EXPECT_EQ(record[47], 5);
        size_t n = 0;
        while (n < 250 && (record[48 + 2 * n] | record[49 + 2 * n]))
            ++n;
        EXPECT_EQ(n, r.kept) << r.length;
        for (size_t i = 48 + 2 * r.kept; i < 548; ++i)
            ASSERT_EQ(record[i], 0) << r.length << " at " << i;
    }
}

TEST(pinger_input, timed_out_pings_take_their_bytes_off_the_window)
{
    struct row {
        uint32_t window, timed_out, after;
    };
    const row rows[] = {{14000, 1, 12600}, {14000, 4, 8400}, {2800, 1, 1400},
                        {2800, 4, 1400},   {1400, 1, 1400},  {980000, 4, 974400}};
    for (const row& r : rows)
        EXPECT_EQ(burst_window_after_timeouts(r.window, r.timed_out), r.after) << r.window << " " << r.timed_out;
}
