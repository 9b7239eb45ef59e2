// ping_record.cpp: reading and writing the ping queue's records.
#include "dll/service/ping_record.h"

#include <cstring>

namespace velkond {

namespace {

// Turns raw queue bytes into headers and neighbour-search bodies, and headers back into bytes.
// Each field is copied with memcpy, so a record may start at any alignment. read_nm_request checks
// its two counts one after the other, because the place of the second follows from the first.
uint32_t u32_at(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

ping_header read_ping_header(const uint8_t* b)
{
    ping_header h;
    h.magic = u32_at(b);
    h.length = u32_at(b + 4);
    std::memcpy(h.source.b.data(), b + 8, 16);
    std::memcpy(h.destination.b.data(), b + 24, 16);
    h.port_number = u32_at(b + 40);
    std::memcpy(&h.size_or_port, b + 44, 2);
    h.ttl = b[46];
    h.kind = b[47];
    return h;
}

void write_ping_header(const ping_header& h, uint8_t* out)
{
    std::memcpy(out, &h.magic, 4);
    std::memcpy(out + 4, &h.length, 4);
    std::memcpy(out + 8, h.source.b.data(), 16);
    std::memcpy(out + 24, h.destination.b.data(), 16);
    std::memcpy(out + 40, &h.port_number, 4);
    std::memcpy(out + 44, &h.size_or_port, 2);
    out[46] = h.ttl;
    out[47] = h.kind;
}

bool ping_header_sane(const ping_header& h)
{
    return h.magic == ping_record_magic && h.length >= ping_header_size && h.length <= ping_ring_size;
}

bool read_nm_request(const uint8_t* record, size_t length, nm_request& out)
{
    if (length < ping_header_size + 4)
        return false;
    const ping_header h = read_ping_header(record);
    const uint64_t n = u32_at(record + 48);
    // The target count lies behind the networks: with n = 2 it is at 52 + 16 = 68, so the record
    // needs 72 bytes before it can be read. The 64-bit arithmetic keeps a huge count from wrapping
    // past the checks.
    const uint64_t targets_at = 52 + 8 * n;
    if (targets_at + 4 > length)
        return false;
    const uint64_t m = u32_at(record + targets_at);
    if (targets_at + 4 + 4 * m > length)
        return false;
    out.networks.resize(size_t(n));
    for (size_t i = 0; i < n; ++i) {
        out.networks[i].network = u32_at(record + 52 + 8 * i);
        out.networks[i].mask = u32_at(record + 56 + 8 * i);
    }
    out.targets.resize(size_t(m));
    for (size_t i = 0; i < m; ++i)
        out.targets[i] = u32_at(record + targets_at + 4 + 4 * i);
    out.hops = h.ttl;
    // Offset 20 holds the last four bytes of the 16-byte source address that starts at 8.
    out.local = u32_at(record + 20);
    return true;
}

}  // namespace velkond
