// conn_snapshot.cpp: the decoder of the binary connection table and the
// time span text of its listing.
#include "kez/conn_snapshot.h"

#include <cstring>
#include <set>
#include <vector>

#include "common/format/format.h"

namespace kez {

namespace {

// Decodes a reply laid out as a 64-byte header, records of 112 bytes, then a table of narrow and a
// table of wide strings that the records refer to by index. The sizes and both string tables are
// checked before the map is touched, so a refused reply changes nothing. The records then add or
// update map entries by id, and entries missing from the reply may be marked closed.
template <typename T>
T get(std::span<const uint8_t> b, size_t at)
{
    T v;
    // Copied because a field may lie unaligned; there is no bounds check here, so the caller must
    // know that the value fits in b.
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Reads one string table; false when an entry runs past the reply.
template <typename S>
bool read_table(std::span<const uint8_t> b, size_t& at, uint32_t count, std::vector<S>& out)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 4 > b.size())
            return false;
        const uint32_t n = get<uint32_t>(b, at);
        // Entries are padded to 4 bytes: n = 5 takes 4 + 8 bytes. A wide string with an odd n is
        // refused below.
        const size_t padded = (size_t(n) + 3) & ~size_t(3);
        if (at + 4 + padded > b.size() || n % sizeof(typename S::value_type))
            return false;
        S s(n / sizeof(typename S::value_type), 0);
        std::memcpy(s.data(), b.data() + at + 4, n);
        out.push_back(std::move(s));
        at += 4 + padded;
    }
    return true;
}

}  // namespace

bool decode_connection_snapshot(connection_map& map, std::span<const uint8_t> b, bool keep)
{
    if (b.size() < 64 || get<uint32_t>(b, 0) != 0xF3BCC908 || get<uint32_t>(b, 4) != 1)
        return false;
    const uint32_t slot_us = get<uint32_t>(b, 16);
    const uint32_t records = get<uint32_t>(b, 20);
    const uint64_t clock_ms = get<uint64_t>(b, 32);
    const uint64_t now_s = get<uint64_t>(b, 56) >> 1;
    size_t at = 64 + size_t(records) * 112;
    if (at > b.size())
        return false;
    std::vector<std::string> narrow;
    std::vector<std::u16string> wide;
    if (!read_table(b, at, get<uint32_t>(b, 24), narrow) || !read_table(b, at, get<uint32_t>(b, 28), wide))
        return false;
    // An index past its table gives an empty text instead of failing the reply.
    auto n_at = [&](uint32_t i) { return i < narrow.size() ? narrow[i] : std::string(); };
    auto w_at = [&](uint32_t i) { return i < wide.size() ? wide[i] : std::u16string(); };
    std::set<uint64_t> listed;
    for (uint32_t i = 0; i < records; ++i) {
        const auto r = b.subspan(64 + size_t(i) * 112, 112);
        const uint64_t id = get<uint64_t>(r, 40);
        listed.insert(id);
        auto [it, added] = map.try_emplace(id);
        connection_entry& e = it->second;
        if (added) {
            e.id = id;
            std::memcpy(e.remote, r.data(), 16);
            std::memcpy(e.local, r.data() + 16, 16);
            e.remote_port = get<uint16_t>(r, 32);
            e.local_port = get<uint16_t>(r, 34);
            e.tcp = r[36] & 0x80;
            const uint64_t created_ms = get<uint64_t>(r, 80);
            // Set once, when the id is first seen, so it does not drift between passes: now_s
            // 1000, clock_ms 90000 and created_ms 30000 give an age of 60 s and a start of 940.
            e.start = now_s - (clock_ms - created_ms) / 1000;
        }
        e.l7 = r[36] & 0x7F;
        e.closed = r[37] & 1;
        e.tx_bytes = get<uint64_t>(r, 48);
        e.rx_bytes = get<uint64_t>(r, 56);
        // Rates scale the bytes of one slot to a second: 5000 bytes in a slot of 500000 µs give
        // 10000. A slot length of 0 counts as 1 to avoid a division by zero.
        const uint64_t span = slot_us ? slot_us : 1;
        e.tx_rate = e.closed ? 0 : get<uint64_t>(r, 64) * 1000000 / span;
        e.rx_rate = e.closed ? 0 : get<uint64_t>(r, 72) * 1000000 / span;
        e.rtt_us = get<uint32_t>(r, 88);
        e.program = w_at(get<uint32_t>(r, 92));
        e.data = n_at(get<uint32_t>(r, 96));
        e.cls = w_at(get<uint32_t>(r, 100));
        e.base_cls = w_at(get<uint32_t>(r, 104));
        e.host = n_at(get<uint32_t>(r, 108));
    }
    // With bit 0 of the clock word set, absence from the reply is not taken as closing.
    if (!keep && !(b[56] & 1)) {
        for (auto& [id, e] : map)
            if (!listed.count(id)) {
                e.closed = true;
                e.rx_rate = e.tx_rate = 0;
            }
    }
    return true;
}

std::string format_time_span(uint64_t seconds)
{
    const uint64_t h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    if (h)
        return cl::format("%?:%02?:%02?", h, m, s);
    if (m)
        return cl::format("%?:%02?", m, s);
    return cl::format("%?", s);
}

}  // namespace kez
