// segment_records.h: what the fuzz targets of the shaping layers share:
// frames in packet blocks, and the segment record of the TCP targets' input
// (12 bytes and its option bytes) turned into an Ethernet frame of a few
// connections between 192.168.1.10 and 10.0.0.2:80, with valid IP and TCP
// checksums so that it reaches the tracker.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/packet/checksum.h"
#include "common/packet/mem_block.h"
#include "common/packet/tests/packet_builder.h"
#include "driver/analyze/fuzz/fuzz_frames.h"
#include "driver/common/ts_info.h"

namespace shaping_fuzz {

inline uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A parsed packet block holding the frame; null when memory is short.
inline cl::transfer_block* frame_block(const std::vector<uint8_t>& f)
{
    return fuzz_frame_block(f.data(), f.size());
}

// The same with the frame's IPv4 and transport checksums filled in first.
inline cl::transfer_block* block_of(std::vector<uint8_t>& f)
{
    f[24] = f[25] = 0;
    const uint16_t c = cl::inet_checksum(0, f.data() + 14, 20);
    std::memcpy(f.data() + 24, &c, 2);
    cl::mem_block_rd rd(f.data() + 14, uint32_t(f.size() - 14));
    cl::set_transport_checksum(rd, false);
    return frame_block(f);
}

// The records of one input. A record: byte 0 connection (bits 0-2),
// received (bit 3), sequence offsets in thousands (bit 4); byte 1 the TCP
// flags; bytes 2-5 a SYN's sequence number, else sequence and
// acknowledgement offsets from the connection's SYNs; bytes 6-7 window;
// byte 8 and bits 0-2 of byte 9 payload length; bits 0-5 of byte 10 option
// length (a multiple of 4, at most 40); byte 11 payload byte. The option
// bytes follow.
class segment_feed {
public:
    segment_feed(const uint8_t* data, size_t size) : data(data), size(size) {}

    // The next record's frame and direction; false at the input's end.
    bool next(std::vector<uint8_t>& frame, bool& rx, const uint8_t*& record)
    {
        if (at + 12 > size)
            return false;
        const uint8_t* r = data + at;
        const uint32_t options = std::min<uint32_t>(r[10] & 0x3F, 40) & ~3u;
        if (at + 12 + options > size)
            return false;
        const int con = r[0] & 7;
        rx = r[0] & 8;
        const uint8_t flags = r[1];
        // A SYN takes its sequence number whole and acknowledges the other
        // side's SYN; other segments move by offsets, so that they land
        // near what the tracker expects.
        const bool syn = flags & 0x02;
        const uint32_t seq =
            syn ? get32(r + 2) : base[con][rx] + uint32_t(int16_t(r[2] | r[3] << 8)) * ((r[0] & 0x10) ? 1000u : 1u);
        const uint32_t ack = syn ? base[con][!rx] + 1 : base[con][!rx] + uint32_t(int16_t(r[4] | r[5] << 8));
        const uint16_t window = uint16_t(r[6] | r[7] << 8);
        const uint32_t payload = uint32_t(r[8] | (r[9] & 0x07) << 8);
        if (syn)
            base[con][rx] = seq;
        std::vector<uint8_t> opt(r + 12, r + 12 + options);
        std::vector<uint8_t> t = packet_test::tcp_header(rx ? 80 : uint16_t(5000 + con), rx ? uint16_t(5000 + con) : 80,
                                                         seq, ack, flags, window, opt);
        t.resize(t.size() + payload, uint8_t(r[11]));
        const std::initializer_list<uint8_t> local{192, 168, 1, 10}, remote{10, 0, 0, 2};
        frame = packet_test::ethernet(0x0800, rx ? packet_test::ipv4(6, t, remote, local)
                                                 : packet_test::ipv4(6, t, local, remote));
        record = r;
        at += 12 + options;
        return true;
    }

    // Takes n bytes of the input for another purpose; null past its end.
    const uint8_t* take(size_t n)
    {
        if (at + n > size)
            return nullptr;
        const uint8_t* p = data + at;
        at += n;
        return p;
    }
    // The byte the next record starts with (0 at the end).
    uint8_t peek() const { return at < size ? data[at] : 0; }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    // Each connection's own base sequence numbers.
    uint32_t base[8][2] = {};
};

}  // namespace shaping_fuzz
