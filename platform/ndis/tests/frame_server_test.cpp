// frame_server_test.cpp: the frame tool's capture observes an adapter
// without holding up its data path: a reader that takes nothing costs the
// sends nothing (what its bound cannot hold is dropped), and what it reads
// are the frames that left.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/ndis/frame_protocol.h"
#include "platform/ndis/frame_server.h"
#include "platform/ndis/frame_socket.h"
#include "platform/ndis/sim.h"

TEST(frame_capture, a_reader_that_takes_nothing_never_holds_up_the_sends)
{
    char pattern[] = "/tmp/kv_frames_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    ndis::adapter_description d;
    d.key_name = u"0001";
    d.net_cfg_instance_id = u"{2A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    {
        ndis::sim_adapter a(d);
        ndis::frame_server server(root, {&a});
        ASSERT_TRUE(server.listening());
        int fd = ndis::connect_frame_socket(ndis::frame_socket_path(root.string()));
        ASSERT_GE(fd, 0);
        ndis::frame_request r;
        r.op = ndis::frame_op::capture;
        r.side = ndis::frame_side::wire;
        r.adapter = "0001";
        const std::vector<uint8_t> request = ndis::encode_frame_request(r);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        uint8_t answer[4];
        ASSERT_TRUE(ndis::read_exact(fd, answer, 4));
        EXPECT_EQ(answer[0], uint8_t(ndis::frame_answer::accepted));

        // Far more than the socket and the capture's bound hold: a capture
        // that wrote inside the send path would block here for good.
        constexpr uint32_t sends = 20000;
        for (uint32_t i = 0; i < sends; ++i) {
            ndis::frame f(1500, uint8_t(i));
            ASSERT_TRUE(a.protocol_send({{f}}));
        }
        EXPECT_EQ(a.sends_completed(), sends);

        uint8_t length[4];
        ASSERT_TRUE(ndis::read_exact(fd, length, 4));
        EXPECT_EQ(uint32_t(length[0] | length[1] << 8), 1500u);
        ndis::frame first(1500);
        ASSERT_TRUE(ndis::read_exact(fd, first.data(), first.size()));
        EXPECT_EQ(first, ndis::frame(1500, 0));
        ::close(fd);
    }
    std::filesystem::remove_all(root);
}
