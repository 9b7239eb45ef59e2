// tap_inject_test.cpp: frames the frame tool injects into a tap adapter (no
// filter attached, as no port takes the frames of a closed one), in a
// network namespace the test makes. The protocol side's leave on the wire and
// come back to the adapter on the backend's threads; their buffers, cut to
// the frame, are freed, never filled again with the full-size frames the
// backend reads from the wire afterwards (a sanitized build stops at the
// first byte written past one). Skipped where no namespace and TAP device can
// be made.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/ndis/frame_protocol.h"
#include "platform/ndis/frame_server.h"
#include "platform/ndis/frame_socket.h"
#include "platform/ndis/tests/tap_test_network.h"

namespace {

using tap_test::within_a_minute;

// A frame of a local experimental EtherType, of the size given.
std::vector<uint8_t> test_frame(size_t size, uint8_t fill)
{
    std::vector<uint8_t> f(size, fill);
    const uint8_t head[14] = {0x02, 0, 0, 0, 0x77, 0x02, 0x02, 0, 0, 0, 0x77, 0x01, 0x88, 0xB5};
    std::memcpy(f.data(), head, sizeof head);
    return f;
}

}  // namespace

using tap_inject = tap_test::tap_adapter_test;

TEST_F(tap_inject, injected_frames_come_back_freed_and_the_wire_reads_on)
{
    ndis::adapter& a = adapter();
    ndis::tap_wire& wire = this->wire();

    char pattern[] = "/tmp/kv_inject_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    {
        ndis::frame_server server(root, {&a});
        ASSERT_TRUE(server.listening());
        // Short frames on the protocol side and on the wire side, as the
        // frame tool sends a DNS exchange.
        for (ndis::frame_side side : {ndis::frame_side::protocol, ndis::frame_side::wire}) {
            ndis::frame_request r;
            r.side = side;
            r.adapter = "0009";
            for (size_t size : {60u, 75u, 90u, 42u})
                r.frames.push_back(test_frame(size, uint8_t(size)));
            const std::vector<uint8_t> request = ndis::encode_frame_request(r);
            const int fd = ndis::connect_frame_socket(ndis::frame_socket_path(root.string()));
            ASSERT_GE(fd, 0);
            uint8_t answer[4] = {1};
            EXPECT_TRUE(ndis::write_exact(fd, request.data(), request.size()) && ndis::read_exact(fd, answer, 4));
            EXPECT_EQ(answer[0], uint8_t(ndis::frame_answer::accepted));
            ::close(fd);
        }
        // The sends left on the wire and came back from the backend.
        EXPECT_TRUE(within_a_minute([&] { return a.sends_completed() >= 4 && a.sends_outstanding() == 0; }))
            << a.sends_completed() << " sends back, " << a.sends_outstanding() << " out";
        EXPECT_TRUE(within_a_minute([&] { return wire.counts().to_wire + wire.counts().dropped >= 4; }));
    }
    std::filesystem::remove_all(root);

    // Full-size frames from the wire fill the backend's receive buffers.
    const uint64_t before = wire.counts().from_wire;
    constexpr uint32_t from_peer = 200;
    std::thread peer([&] {
        tap_test::frame_sender to_wire(net.name, "kvpeer");
        for (uint32_t i = 0; i < from_peer; ++i)
            to_wire.send(test_frame(1514, 0x5a));
    });
    peer.join();
    EXPECT_TRUE(within_a_minute([&] { return wire.counts().from_wire >= before + from_peer; }))
        << wire.counts().from_wire - before << " of " << from_peer << " frames read from the wire";
    EXPECT_TRUE(within_a_minute([&] { return a.receives_outstanding() == 0 && a.sends_outstanding() == 0; }));
    EXPECT_EQ(a.edge_faults(), 0u);
}
