// headers_fuzz.cpp: the packet header parser, the checksum check and the
// checksum setter over arbitrary bytes, read as IPv4 and as IPv6, in one
// piece and split into two spans.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/packet/checksum.h"
#include "common/packet/headers.h"
#include "common/packet/transfer_block.h"

namespace {

void run(cl::mem_block_rd_base& rd, uint16_t ether_type)
{
    cl::packet_info info;
    rd.set_pos(0);
    if (!cl::parse_packet_headers(rd, ether_type, info)) return;
    rd.set_pos(info.transport_offset);
    cl::transport_checksum_check(rd, info);
    rd.set_pos(info.transport_offset);
    cl::set_transport_checksum(rd, info);
    if (info.tcp_options) cl::tcp_options_valid(info.tcp_options, info.tcp_header_length() - 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 70000) return 0;
    // Exact-size copies, so that any read past the end is seen.
    std::vector<uint8_t> a(data, data + size);
    cl::mem_block_rd one(a.data(), uint32_t(a.size()));
    const uint16_t types[] = {0x0800, 0x86DD, 0x0806};
    for (uint16_t t : types) {
        if (size) std::memcpy(a.data(), data, size);
        run(one, t);
    }
    // The same bytes in two pieces cut at the first byte's value.
    const size_t cut = size ? data[0] % (size + 1) : 0;
    std::vector<uint8_t> head(data, data + cut), tail(data + cut, data + size);
    cl::transfer_block* b = cl::transfer_block_new(0, 2, 0, 0);
    if (!b) return 0;
    b->spans()[0] = {head.data(), head.size()};
    b->spans()[1] = {tail.data(), tail.size()};
    b->recount_length();
    b->pkt.own_nbl = b;
    for (uint16_t t : types) run(*b, t);
    b->release();
    return 0;
}
