// frame_protocol_test.cpp: the frame tool's requests round-trip, and
// malformed ones are refused whole.
#include <gtest/gtest.h>

#include "platform/ndis/frame_protocol.h"

// Both tests build requests with the encoder and hand the parser the result without its first four
// bytes, so the body offsets used below count from the fifth encoded byte.
TEST(frame_protocol, requests_round_trip)
{
    ndis::frame_request r;
    r.op = ndis::frame_op::inject;
    r.side = ndis::frame_side::wire;
    r.adapter = "0001";
    r.frames = {{1, 2, 3}, std::vector<uint8_t>(1514, 7)};
    std::vector<uint8_t> bytes = ndis::encode_frame_request(r);
    ndis::frame_request back;
    ASSERT_TRUE(ndis::parse_frame_request(bytes.data() + 4, bytes.size() - 4, back));
    EXPECT_EQ(back.op, r.op);
    EXPECT_EQ(back.side, r.side);
    EXPECT_EQ(back.adapter, "0001");
    EXPECT_EQ(back.frames, r.frames);
    // r still lists two frames and back still holds those of the first parse; a capture must
    // nevertheless come back with none.
    r.op = ndis::frame_op::capture;
    bytes = ndis::encode_frame_request(r);
    ASSERT_TRUE(ndis::parse_frame_request(bytes.data() + 4, bytes.size() - 4, back));
    EXPECT_TRUE(back.frames.empty());
}

TEST(frame_protocol, malformed_requests_are_refused)
{
    ndis::frame_request r;
    r.adapter = "0001";
    r.frames = {{1, 2, 3}};
    const std::vector<uint8_t> good = ndis::encode_frame_request(r);
    std::vector<uint8_t> body(good.begin() + 4, good.end());
    struct row {
        const char* what;
        size_t at;
        uint8_t value;
    };
    // The offsets fit this body only: the name's length is at 6, its four characters at 8 to 11,
    // the frame count at 12 and the first frame's length at 16. Another name length would shift
    // the last three rows.
    const row rows[] = {{"magic", 0, 'X'},       {"operation", 4, 3},   {"side", 5, 2},
                        {"empty name", 6, 0},    {"long name", 6, 65},  {"no frames", 12, 0},
                        {"zero frame", 16, 0},   {"frame past end", 16, 9}};
    for (const row& x : rows) {
        // A fresh copy keeps each row to its own corruption.
        std::vector<uint8_t> bad = body;
        bad[x.at] = x.value;
        if (std::string(x.what) == "long name")
            bad[x.at + 1] = 0;
        ndis::frame_request out;
        EXPECT_FALSE(ndis::parse_frame_request(bad.data(), bad.size(), out)) << x.what;
    }
    ndis::frame_request out;
    // Every proper prefix is tried, the empty one included.
    for (size_t n = 0; n < body.size(); ++n)
        EXPECT_FALSE(ndis::parse_frame_request(body.data(), n, out)) << n;   // cut short
    std::vector<uint8_t> longer = body;
    longer.push_back(0);
    EXPECT_FALSE(ndis::parse_frame_request(longer.data(), longer.size(), out));   // trailing bytes
}
