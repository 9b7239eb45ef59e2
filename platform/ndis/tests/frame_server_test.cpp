// frame_server_test.cpp: the frame tool's capture observes an adapter
// without holding up its data path: a reader that takes nothing costs the
// sends nothing (what its bound cannot hold is dropped, the newest first),
// and what it reads are the frames that left, whole and in order.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/ndis/frame_protocol.h"
#include "platform/ndis/frame_server.h"
#include "platform/ndis/frame_socket.h"
#include "platform/ndis/sim.h"

namespace {

// A capture of adapter 0001's wire side through the frame socket of a
// temporary root, with the simulated adapter under it.
struct capture_fixture {
    std::filesystem::path root;
    std::unique_ptr<ndis::sim_adapter> a;
    std::unique_ptr<ndis::frame_server> server;
    int fd = -1;

    capture_fixture()
    {
        char pattern[] = "/tmp/kv_frames_XXXXXX";
        if (!::mkdtemp(pattern))
            return;
        root = pattern;
        ndis::adapter_description d;
        d.key_name = u"0001";
        d.net_cfg_instance_id = u"{2A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
        a = std::make_unique<ndis::sim_adapter>(d);
        server = std::make_unique<ndis::frame_server>(root, std::vector<ndis::adapter*>{a.get()});
        fd = ndis::connect_frame_socket(ndis::frame_socket_path(root.string()));
        // A frame that never comes fails its read instead of hanging the test.
        const timeval limit{60, 0};
        if (fd >= 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~capture_fixture()
    {
        if (fd >= 0)
            ::close(fd);
        server.reset();
        a.reset();
        if (!root.empty())
            std::filesystem::remove_all(root);
    }

    // Asks for the capture: true when nthost's end accepted it.
    bool start()
    {
        ndis::frame_request r;
        r.op = ndis::frame_op::capture;
        r.side = ndis::frame_side::wire;
        r.adapter = "0001";
        const std::vector<uint8_t> request = ndis::encode_frame_request(r);
        uint8_t answer[4] = {1};
        return fd >= 0 && ndis::write_exact(fd, request.data(), request.size()) && ndis::read_exact(fd, answer, 4) &&
               answer[0] == uint8_t(ndis::frame_answer::accepted);
    }

    // The next frame of the stream (empty when it ended or was malformed).
    ndis::frame next()
    {
        uint8_t length[4];
        if (!ndis::read_exact(fd, length, 4))
            return {};
        const uint32_t n = uint32_t(length[0]) | uint32_t(length[1]) << 8 | uint32_t(length[2]) << 16 |
                           uint32_t(length[3]) << 24;
        ndis::frame f(n);
        if (n == 0 || n > ndis::max_frame || !ndis::read_exact(fd, f.data(), n))
            return {};
        return f;
    }
};

}  // namespace

TEST(frame_capture, frames_arrive_whole_and_in_order_whatever_their_buffers)
{
    capture_fixture c;
    ASSERT_TRUE(c.start());
    // One byte to the largest frame the wire takes, each in one piece and
    // split into MDLs of a few bytes (the copy follows the chain).
    std::vector<ndis::frame> sent;
    for (uint32_t piece : {0u, 7u, 1000u})
        for (uint32_t size : {1u, 60u, 999u, 1514u}) {
            ndis::frame f(size);
            for (uint32_t i = 0; i < size; ++i)
                f[i] = uint8_t(i * 13 + size + piece);
            ASSERT_TRUE(c.a->protocol_send({{f}}, piece)) << size << " in pieces of " << piece;
            sent.push_back(f);
        }
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(c.next(), sent[i]) << "frame " << i;
}

TEST(frame_capture, a_reader_that_takes_nothing_never_holds_up_the_sends)
{
    capture_fixture c;
    ASSERT_TRUE(c.start());
    // Far more than the socket and the capture's bound hold: a capture that
    // wrote inside the send path would block here for good.
    constexpr uint32_t sends = 20000;
    for (uint32_t i = 0; i < sends; ++i) {
        ndis::frame f(1500, uint8_t(i));
        ASSERT_TRUE(c.a->protocol_send({{f}}));
    }
    EXPECT_EQ(c.a->sends_completed(), sends);

    // What the bound holds are the oldest frames: the first 8192 come, whole
    // and in order, however late the reader is.
    for (uint32_t i = 0; i < 8192; ++i)
        ASSERT_EQ(c.next(), ndis::frame(1500, uint8_t(i))) << "frame " << i;
}
