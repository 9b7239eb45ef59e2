// sim_path_test.cpp: the simulated path behind a sim adapter: which frames
// its routers and far end answer and with what, and that the answers come
// up the wire side once the fake clock has moved past their delay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/host/tests/test_frames.h"
#include "platform/machine/registry.h"
#include "platform/machine/test_root.h"
#include "platform/ndis/sim.h"
#include "platform/ndis/sim_registry.h"
#include "platform/nt/clock.h"

namespace {

using ndis::frame;
using ndis::ipv4_address;

// `elsewhere` is neither a router nor the far end of the path below, so an echo to it gets no
// answer.
const ipv4_address own = {192, 168, 1, 10}, access_router = {192, 168, 1, 1}, hop1 = {203, 0, 113, 2},
                   hop2 = {203, 0, 113, 6}, far = {198, 51, 100, 10}, elsewhere = {8, 8, 8, 8};

// Three routers and then the far end, so the far end is at distance 4. The delay is the whole
// round trip to it; the first router, a quarter of the way, answers after 20 * 1 / 4 = 5 ms.
ndis::sim_path_config line()
{
    ndis::sim_path_config p;
    p.routers = {access_router, hop1, hop2};
    p.far_end = far;
    p.delay_ms = 20;
    return p;
}

// IPv4 from the adapter's address to `to`: protocol 1 with an ICMP message
// of `type` and 16 bytes of payload, or 17 with an 8-byte UDP header.
frame packet(const ipv4_address& to, uint8_t ttl, uint8_t protocol, uint8_t type = 8)
{
    // 24 bytes for ICMP and 8 for anything else, which makes frames of 58 and 42 bytes. The TCP
    // row also gets the 8 bytes laid out for UDP; only its protocol number differs.
    const uint32_t l4 = protocol == 1 ? 8 + 16 : 8;
    frame f(14 + 20 + l4, 0);
    const uint8_t router_mac[6] = {2, 0, 0, 0, 0, 1}, own_mac[6] = {2, 0, 0x4B, 0x56, 0x4C, 1};
    std::memcpy(f.data(), router_mac, 6);
    std::memcpy(f.data() + 6, own_mac, 6);
    // EtherType 0x0800, IPv4; the low byte is already zero.
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    // The total length, 44 or 28, fits in the low byte. Both the header checksum and the ICMP
    // checksum stay zero, and the tests expect answers all the same.
    ip[3] = uint8_t(20 + l4);
    ip[4] = 0x12;
    ip[5] = 0x34;
    ip[8] = ttl;
    ip[9] = protocol;
    std::memcpy(ip + 12, own.data(), 4);
    std::memcpy(ip + 16, to.data(), 4);
    uint8_t* t = ip + 20;
    if (protocol == 1) {
        t[0] = type;
        t[4] = 0xCF, t[5] = 0x05, t[6] = 7;   // identifier and sequence
        for (uint32_t i = 8; i < l4; ++i)
            t[i] = uint8_t(i);
    } else {
        // Source port 0xB4F7, destination port 0x652F and a UDP length of 8; a zero checksum means
        // none was computed.
        t[0] = 0xB4, t[1] = 0xF7, t[2] = 0x65, t[3] = 0x2F, t[5] = 8;
    }
    return f;
}

// Yields until the condition holds, or a minute has passed (a loaded
// machine may take a while to run the path's thread).
template <typename F>
void soon(F holds)
{
    // Real time, not the fake clock, which stands still unless a test advances it. On a timeout
    // this just returns, so the caller has to check the condition again.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!holds() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
}

// The source address lies 12 bytes into the IP header, which follows the 14 bytes of Ethernet
// header.
ipv4_address source_of(const frame& f)
{
    ipv4_address a;
    std::memcpy(a.data(), f.data() + 14 + 12, 4);
    return a;
}

}  // namespace

TEST(sim_path, routers_and_the_far_end_answer_as_a_line_does)
{
    struct row {
        const char* what;
        frame sent;
        bool answered;
        ipv4_address from;
        uint8_t type, code;
        uint32_t distance;
    };
    // The TTL picks who answers. To the far end, TTL 2 runs out at the second router, which sends
    // time exceeded (11, 0) from distance 2; TTL 4 or more arrives and gets an echo reply (0, 0),
    // or port unreachable (3, 3) for UDP. A router addressed itself replies to an echo only if the
    // TTL reaches it: with TTL 1, an echo to hop2 expires at the access router.
    const row rows[] = {
        {"echo, TTL 1, to the far end", packet(far, 1, 1), true, access_router, 11, 0, 1},
        {"echo, TTL 2", packet(far, 2, 1), true, hop1, 11, 0, 2},
        {"echo, TTL 3", packet(far, 3, 1), true, hop2, 11, 0, 3},
        {"echo, TTL 4: the far end", packet(far, 4, 1), true, far, 0, 0, 4},
        {"echo, TTL 64", packet(far, 64, 1), true, far, 0, 0, 4},
        {"UDP probe, TTL 2", packet(far, 2, 17), true, hop1, 11, 0, 2},
        {"UDP probe at the far end", packet(far, 9, 17), true, far, 3, 3, 4},
        {"echo to a router on the way", packet(hop1, 255, 1), true, hop1, 0, 0, 2},
        {"echo to a router, TTL 1", packet(hop2, 1, 1), true, access_router, 11, 0, 1},
        {"echo elsewhere", packet(elsewhere, 64, 1), false, {}, 0, 0, 0},
        {"an ICMP error is never answered", packet(far, 1, 1, 3), false, {}, 0, 0, 0},
        {"an echo reply is not answered", packet(far, 64, 1, 0), false, {}, 0, 0, 0},
        {"TCP", packet(far, 64, 6), false, {}, 0, 0, 0},
        {"TTL 0", packet(far, 0, 1), false, {}, 0, 0, 0},
    };
    for (const row& r : rows) {
        ndis::path_answer a;
        ASSERT_EQ(ndis::sim_path_answer(line(), r.sent, a), r.answered) << r.what;
        if (!r.answered)
            continue;
        const frame& f = a.bytes;
        // Ethernet, IP and ICMP headers: the fixed offsets read below need at least these 42
        // bytes, so a shorter answer ends the test here.
        ASSERT_GE(f.size(), 14u + 20 + 8) << r.what;
        EXPECT_EQ(a.distance, r.distance) << r.what;
        // Back to the sender, from the router's MAC.
        EXPECT_TRUE(std::equal(f.begin(), f.begin() + 6, r.sent.begin() + 6)) << r.what;
        EXPECT_TRUE(std::equal(f.begin() + 6, f.begin() + 12, r.sent.begin())) << r.what;
        const uint8_t* ip = f.data() + 14;
        EXPECT_EQ(source_of(f), r.from) << r.what;
        EXPECT_EQ(std::memcmp(ip + 16, own.data(), 4), 0) << r.what;
        EXPECT_EQ(size_t(ip[2] << 8 | ip[3]), f.size() - 14) << r.what;
        // Summed with its checksum field included, a correct header gives all ones, whose
        // complement is 0.
        EXPECT_EQ(host_test::checksum_of(host_test::ones_sum(ip, 20)), 0) << r.what;   // header checksum
        EXPECT_EQ(host_test::checksum_of(host_test::ones_sum(ip + 20, f.size() - 34)), 0) << r.what;   // ICMP
        EXPECT_EQ(ip[9], 1) << r.what;
        EXPECT_EQ(ip[20], r.type) << r.what;
        EXPECT_EQ(ip[21], r.code) << r.what;
        // Type 0 is an echo reply. The comparison starts at offset 38, past the type, code and
        // checksum, which differ from the request's.
        if (r.type == 0) {
            // The request's identifier, sequence and payload come back.
            EXPECT_TRUE(std::equal(f.begin() + 38, f.end(), r.sent.begin() + 38)) << r.what;
        } else {
            // The sent IP header and the first eight bytes of its data.
            ASSERT_EQ(f.size(), 14u + 20 + 8 + 28) << r.what;
            // The quote starts at 14 + 20 + 8 = 42 and is compared with the request from its IP
            // header on, 28 bytes in all. The TTL is among them, so it must be quoted as sent, not
            // as counted down.
            EXPECT_TRUE(std::equal(f.begin() + 42, f.end(), r.sent.begin() + 14)) << r.what;
        }
    }
}

TEST(sim_path, a_frame_too_short_for_its_ip_length_is_not_answered)
{
    frame f = packet(far, 1, 1);
    // The frame has only 44 bytes after its Ethernet header.
    f[14 + 3] = 200;   // claims more than the frame holds
    ndis::path_answer a;
    EXPECT_FALSE(ndis::sim_path_answer(line(), f, a));
    // Now even the IP header is incomplete: it would need 14 + 20 = 34 bytes.
    f.resize(30);
    EXPECT_FALSE(ndis::sim_path_answer(line(), f, a));
}

TEST(sim_path, answers_come_up_the_wire_when_their_delay_has_passed)
{
    // Declared before the adapter, and so destroyed after it, since the path's timing runs on this
    // clock.
    nt::fake_clock clock;
    ndis::adapter_description d;
    d.key_name = u"0001";
    d.net_cfg_instance_id = u"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    ndis::sim_adapter a(d, line());
    a.record(true);
    ASSERT_TRUE(a.start_wire());
    // The far end's answer is due after the whole 20 ms, the first
    // router's after a quarter of it.
    ASSERT_TRUE(a.protocol_send({{packet(far, 64, 1)}, {packet(far, 1, 17)}, {packet(elsewhere, 1, 1)}}));
    // Gives the path's thread a bounded number of chances to deliver and returns the count
    // reached, so a missing frame fails the assertion with a number instead of hanging the test.
    auto arrived = [&a](size_t n) {
        for (int i = 0; i < 100000 && a.protocol_frames().size() < n; ++i)
            std::this_thread::yield();
        return a.protocol_frames().size();
    };
    // The path must already be waiting on the fake clock before time is moved; this also makes the
    // empty list below mean "not due yet" and not "not yet looked at".
    nt::await_timed_waiters(1);
    EXPECT_TRUE(a.protocol_frames().empty());
    clock.advance_ms(5);
    ASSERT_EQ(arrived(1), 1u);
    EXPECT_EQ(source_of(a.protocol_frames()[0]), access_router);
    // After delivering the first answer the path waits anew for the second; advancing before that
    // would make the next check prove nothing.
    nt::await_timed_waiters(1);
    // 5 + 14 = 19 ms, one short of the far end's 20.
    clock.advance_ms(14);
    EXPECT_EQ(a.protocol_frames().size(), 1u);
    clock.advance_ms(1);
    ASSERT_EQ(arrived(2), 2u);
    EXPECT_EQ(source_of(a.protocol_frames()[1]), far);
    EXPECT_EQ(a.receives_outstanding(), 0u);
}

TEST(sim_path, a_lossy_leg_loses_its_share_of_frames_and_the_same_ones_for_the_same_seed)
{
    struct row {
        uint32_t ppm, seed;
        uint32_t low, high;   // lost of 100 000 frames
    };
    // 20000 ppm of 100 000 frames is 2000 on average, and the bounds allow 200 either way. A rate
    // above one million behaves as one million: everything is lost.
    const row rows[] = {{0, 1, 0, 0}, {20000, 1, 1800, 2200}, {20000, 77, 1800, 2200}, {1'000'000, 5, 100000, 100000},
                        {2'000'000, 5, 100000, 100000}};
    for (const row& r : rows) {
        // Two models with the same seed and one with the next seed. All three are asked once per
        // frame, so they stay in step and can be compared frame by frame.
        ndis::path_loss a(r.ppm, r.seed), b(r.ppm, r.seed), other(r.ppm, r.seed + 1);
        uint32_t lost = 0, same = 0, differ = 0;
        for (int i = 0; i < 100000; ++i) {
            const bool x = a.lose();
            lost += x;
            same += x == b.lose();
            differ += x != other.lose();
        }
        EXPECT_GE(lost, r.low) << r.ppm;
        EXPECT_LE(lost, r.high) << r.ppm;
        EXPECT_EQ(same, 100000u) << r.ppm;
        // When nothing or everything is lost, every seed gives the same result, so there is no
        // difference to look for.
        if (lost != 0 && lost != 100000)
            EXPECT_GT(differ, 0u) << "another seed loses other frames";
    }
}

TEST(sim_path, a_path_losing_two_percent_of_one_direction_answers_the_rest)
{
    // 1000 echo requests to the far end on a path that loses 2 % of its
    // answers, and the same on one that loses 2 % of the requests: the
    // answers that arrive are exactly those the seeded loss lets through.
    for (const bool inward : {true, false}) {
        nt::fake_clock clock;
        ndis::sim_path_config p = line();
        (inward ? p.loss_in_ppm : p.loss_out_ppm) = 20000;
        p.loss_seed = 9;
        // A second copy of the loss the adapter will apply. The outward direction uses the seed as
        // given and the inward one its complement, so one configured seed gives two separate
        // sequences.
        ndis::path_loss model(20000, inward ? ~p.loss_seed : p.loss_seed);
        uint32_t expected = 0;
        std::vector<frame> requests;
        for (uint32_t i = 0; i < 1000; ++i) {
            frame f = packet(far, 64, 1);
            f[14 + 20 + 6] = uint8_t(i >> 8);   // the echo sequence number
            f[14 + 20 + 7] = uint8_t(i);
            requests.push_back(f);
            // One draw per request, in sending order. This also fits the inward case, since each
            // request reaches the far end and gives one answer to draw for.
            expected += !model.lose();
        }
        // 980 answers are expected on average. The bounds make sure the model itself loses some
        // frames, but not far too many, before the adapter is held to it.
        EXPECT_GE(expected, 960u);
        EXPECT_LE(expected, 995u);
        ndis::adapter_description d;
        d.key_name = u"0001";
        d.net_cfg_instance_id = u"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
        ndis::sim_adapter a(d, p);
        a.record(true);
        ASSERT_TRUE(a.start_wire());
        for (const frame& f : requests)
            ASSERT_TRUE(a.protocol_send({{f}}));
        nt::await_timed_waiters(1);
        // The clock stood still while all requests were sent, so the far end's 20 ms end together
        // for every one of them.
        clock.advance_ms(20);
        // Every answer was due at once: none is left on its way.
        soon([&a] { return a.path_in_flight() == 0; });
        EXPECT_EQ(a.path_in_flight(), 0u);
        EXPECT_EQ(a.protocol_frames().size(), expected) << (inward ? "inward" : "outward");
    }
}

TEST(sim_path, an_adapter_key_gives_its_path_the_loss_of_either_direction)
{
    struct row {
        const char* what;
        std::vector<std::pair<std::u16string, uint32_t>> values;
        uint32_t out_ppm, in_ppm, seed;
    };
    const row rows[] = {
        {"no loss given", {}, 0, 0, 1},
        {"2 % inward", {{u"PathLossInPpm", 20000}, {u"PathLossSeed", 9}}, 0, 20000, 9},
        {"1 % outward", {{u"PathLossOutPpm", 10000}}, 10000, 0, 1},
    };
    for (const row& r : rows) {
        // A root for each row, so that values from the row before do not carry over: the last row
        // expects seed 1 after a row that set 9.
        machine::test_root root;
        std::shared_ptr<machine::registry_store> reg = machine::registry();
        ASSERT_TRUE(reg) << r.what;
        const nt::status st = reg->transact([&] {
            machine::key_id a;
            // One status runs through the whole transaction: after a first failure the later
            // writes are skipped, and that failure is what the test sees.
            nt::status s = reg->create_key(machine::no_key, std::u16string(ndis::network_class_key) + u"\\0001", a);
            auto text = [&](std::u16string_view n, std::u16string_view v) {
                if (nt::success(s))
                    s = reg->set_value(a, n, machine::reg_sz, machine::reg_sz_bytes(v));
            };
            text(u"NetCfgInstanceId", u"{3F2A6C1E-8B4D-4E7A-9C05-D1E2F3A4B5C6}");
            // Two addresses separated by a space, read back below as two routers.
            text(u"PathRouters", u"192.168.1.1 203.0.113.2");
            text(u"PathFarEnd", u"198.51.100.10");
            for (const auto& [name, value] : r.values)
                if (nt::success(s))
                    s = reg->set_value(a, name, machine::reg_dword, machine::reg_dword_bytes(value));
            return s;
        });
        ASSERT_TRUE(nt::success(st)) << r.what;
        std::vector<std::string> notes;
        const std::vector<ndis::described_adapter> found = ndis::adapters_in_registry(notes);
        ASSERT_EQ(found.size(), 1u) << r.what;
        // A note would mean the reader had something to say about the key; these values should
        // give it no cause.
        EXPECT_TRUE(notes.empty()) << r.what;
        const ndis::sim_path_config& p = found[0].path;
        EXPECT_EQ(p.routers.size(), 2u) << r.what;
        EXPECT_EQ(p.loss_out_ppm, r.out_ppm) << r.what;
        EXPECT_EQ(p.loss_in_ppm, r.in_ppm) << r.what;
        EXPECT_EQ(p.loss_seed, r.seed) << r.what;
    }
}

TEST(sim_path, frames_of_the_far_end_come_up_after_half_the_round_trip_less_what_the_path_loses)
{
    nt::fake_clock clock;
    ndis::sim_path_config p = line();
    p.loss_in_ppm = 20000;
    p.loss_seed = 3;
    // Frames from the far end travel inward, so the model takes the complement of the seed, as the
    // adapter does for that direction.
    ndis::path_loss model(20000, ~p.loss_seed);
    ndis::adapter_description d;
    d.key_name = u"0001";
    d.net_cfg_instance_id = u"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    ndis::sim_adapter a(d, p);
    a.record(true);
    EXPECT_FALSE(a.from_far_end(packet(own, 64, 17)));   // the path does not run yet
    ASSERT_TRUE(a.start_wire());
    uint32_t expected = 0;
    for (uint32_t i = 0; i < 500; ++i) {
        frame f = packet(own, 64, 17);
        f[14 + 4] = uint8_t(i >> 8);   // the IPv4 identification tells them apart
        f[14 + 5] = uint8_t(i);
        // True means accepted, not delivered: all 500 calls must succeed although some of the
        // frames are then lost.
        ASSERT_TRUE(a.from_far_end(f));
        expected += !model.lose();
    }
    // 490 are expected on average. Fewer than 500 is required so that at least one loss really
    // takes place.
    EXPECT_GE(expected, 480u);
    EXPECT_LT(expected, 500u);
    nt::await_timed_waiters(1);
    // Half of the 20 ms is 10, so at 9 nothing may have come up.
    clock.advance_ms(9);
    EXPECT_EQ(a.path_delivered(), 0u);
    nt::await_timed_waiters(1);
    clock.advance_ms(1);
    // Waits for at least the expected number; the assertion after it is what catches a frame too
    // many.
    soon([&a, expected] { return a.path_delivered() >= expected; });
    ASSERT_EQ(a.path_delivered(), uint64_t(expected));
    // In the order they were sent.
    const std::vector<frame> up = a.protocol_frames();
    ASSERT_EQ(up.size(), expected);
    // Bytes 18 and 19 hold the identification. Strictly rising values allow the gaps that lost
    // frames leave, but neither a swap nor a duplicate.
    for (size_t i = 1; i < up.size(); ++i)
        EXPECT_LT(up[i - 1][18] << 8 | up[i - 1][19], up[i][18] << 8 | up[i][19]) << i;
}
