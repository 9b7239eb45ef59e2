// receive_checksum_test.cpp: received IPv4 and UDP headers judged by the
// offload flags as the packet entry writes them (checksum failed, good or
// not checked), with and without the software checks.
#include <gtest/gtest.h>

#include "driver/analyze/tests/analyze_fixture.h"

namespace {

using namespace analyze_test;

// One UDP frame per table row goes through the receive path of a connected layer, and four
// counters tell how its headers were judged. A row sets the offload flags, switches the software
// checks and may damage either checksum, so it shows which source of the verdict wins. The layer
// stays connected across rows, which is why its counters are cleared before each frame.
class receive_checksum : public analyze_fixture {};

TEST_F(receive_checksum, the_offload_flags_tell_failed_good_and_not_checked)
{
    struct row {
        const char* what;
        uint8_t offload;
        bool checksum_ip, checksum_udp, break_ip, break_udp;
        uint64_t ipv4_good, ipv4_errors, udp_good, udp_checksum_errors;
    };
    // A header with neither its good nor its unchecked flag counts as failed: offload_l4_good
    // alone means a bad IP checksum, and UDP then counts nothing. A good flag outranks the
    // software check, so the second row passes with both checksums damaged.
    const row rows[] = {
        {"no checksum information", offload_ip_unchecked | offload_l4_unchecked, false, false, false, false, 1, 0, 1,
         0},
        {"both good", offload_ip_good | offload_l4_good, true, true, true, true, 1, 0, 1, 0},
        {"IP checksum failed", offload_l4_good, false, false, false, false, 0, 1, 0, 0},
        {"UDP checksum failed", offload_ip_good, false, false, false, false, 1, 0, 0, 1},
        {"not checked, software check on, header wrong", offload_ip_unchecked | offload_l4_unchecked, true, false,
         true, false, 0, 1, 0, 0},
        {"not checked, software check on, header right", offload_ip_unchecked | offload_l4_unchecked, true, true,
         false, false, 1, 0, 1, 0},
        {"not checked, UDP check on, datagram wrong", offload_ip_unchecked | offload_l4_unchecked, true, true, false,
         true, 1, 0, 0, 1},
        {"not checked, checks off, both wrong", offload_ip_unchecked | offload_l4_unchecked, false, false, true, true,
         1, 0, 1, 0},
    };
    connect();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        layer.stats = protocol_stats{};
        the_analysis_vars().checksum_ip = r.checksum_ip;
        the_analysis_vars().checksum_udp = r.checksum_udp;
        bytes f = udp_frame({1, 2, 3, 4}, 53, {192, 168, 1, 10}, 5000, bytes(20, 'a'));
        // Byte 24 is the IP header checksum: 14 bytes of Ethernet plus offset 10.
        if (r.break_ip)
            f[24] ^= 0xFF;
        // 14 + 20 + 6 = 40 is the UDP checksum, outside the IP header, so the IP verdict is
        // unaffected.
        if (r.break_udp)
            f[40] ^= 0xFF;
        cl::transfer_block* b = make_block(f);
        ts_info_of(b)->entry.offload_flags = r.offload;
        layer.receive(b);
        EXPECT_EQ(layer.stats.ipv4_good.packets[1], r.ipv4_good);
        EXPECT_EQ(layer.stats.ipv4_header_errors.packets[1], r.ipv4_errors);
        EXPECT_EQ(layer.stats.udp_good.packets[1], r.udp_good);
        EXPECT_EQ(layer.stats.udp_checksum_errors.packets[1], r.udp_checksum_errors);
    }
}

}  // namespace
