// estimators.cpp: the line-overhead estimators of every counting method and
// their factory. Every figure is integer arithmetic with 64-bit
// intermediates: wire_size runs for every packet.
#include "driver/measure/estimators.h"

#include <algorithm>

#include "common/format/tformat.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/ts_info.h"

namespace {

// The segments a packet stands for: count segments of IP size full, one last
// of IP size last, and bare header-only segments (coalesced receives).
struct segments {
    // The defaults describe a plain packet: with count 1 the full size is multiplied by zero and
    // only last counts.
    uint32_t count = 1;   // including the last
    uint32_t full = 0;
    uint32_t last = 0;
    uint32_t bare = 0;
    uint32_t bare_size = 0;
};

// Sizes are IP sizes, and h is the part of the headers repeated in every segment. The meaning of
// p.segment depends on direction: payload bytes per segment when sending, number of merged
// segments when receiving.
segments split(const estimator_packet& p)
{
    segments s;
    const uint32_t h = p.header_len >= 14 ? p.header_len - 14 : 0;
    const uint32_t body = p.ip_len > h ? p.ip_len - h : 0;
    s.last = p.ip_len;
    if (p.large && !p.received && p.segment != 0 && body > 0) {
        // Rounds up. With ip_len 3040, h 40 and segment 1460, the body of 3000 gives n = 3, two
        // segments of 1500 and a last one of 3040 - 2920 = 120, its own header included.
        const uint32_t n = (body + p.segment - 1) / p.segment;
        s.count = n;
        s.full = p.segment + h;
        s.last = p.ip_len - (n - 1) * p.segment;
    } else if (p.large && p.received && p.segment > 1) {
        const uint32_t g = p.segment;
        // The merged sizes are unknown, so the body is shared out evenly, rounded up: 3000 bytes
        // over 3 segments give 1000 each, and 1040 with h.
        const uint32_t pay = (body + g - 1) / g;
        s.count = g;
        s.full = pay + h;
        const uint64_t before = uint64_t(g - 1) * pay;
        // Rounding up can make the earlier shares exceed ip_len: body 1, h 40 and 100 segments
        // give 99 against 41. The test keeps the unsigned subtraction from wrapping.
        s.last = before < p.ip_len ? uint32_t(p.ip_len - before) : 0;
        s.bare = p.extra;
        s.bare_size = h;
    }
    return s;
}

uint32_t frames_of(const estimator_packet& p)
{
    if (p.large && !p.received && p.segment != 0)
        return split(p).count;
    if (p.large && p.received && p.segment > 1)
        return p.segment + p.extra;
    return 1;
}

uint32_t raw_ip_size(const estimator_packet& p)
{
    const segments s = split(p);
    const uint32_t h = p.header_len >= 14 ? p.header_len - 14 : 0;
    // ip_len already holds one header, so only the other segments and the bare ones add h: 3040
    // bytes sent as 3 segments count 3040 + 2 * 40 = 3120.
    return uint32_t(p.ip_len + uint64_t(s.count - 1 + s.bare) * h);
}

class estimator_atm : public estimator_base {
public:
    estimator_atm(uint32_t method, uint32_t pre, uint32_t post, bool fits)
        : estimator_base(method), overhead_pre(pre), overhead_post(post), fits(fits)
    {
    }
    // The floor of 46 applies after overhead_pre and before overhead_post, so the two are not
    // interchangeable here. With 8 and 32, 1500 bytes give (1508 + 32 + 47) / 48 = 33 cells.
    uint32_t cells(uint64_t x) const { return uint32_t((std::max<uint64_t>(x + overhead_pre, 46) + overhead_post + 47) / 48); }
    uint32_t wire_size(const estimator_packet& p) const override
    {
        const segments s = split(p);
        const uint64_t c = uint64_t(s.count - 1) * cells(s.full) + cells(s.last) + uint64_t(s.bare) * (s.bare ? cells(s.bare_size) : 0);
        // Counts the 48 payload bytes of each cell, without the cell header.
        return uint32_t(48 * c);
    }
    // Proposes the largest size not above the given one that fills its last cell, and takes it
    // only if the share of payload in the cells rises. With overhead 40, 1500 becomes 1496 (32
    // full cells instead of 33), while 1495 stays, since dropping to 1448 would lower the share.
    uint32_t fit_cells(uint32_t size) const override
    {
        if (!fits)
            return size;
        const uint64_t o = overhead_pre + overhead_post, t = o + size;
        const uint64_t c = (t + 47) / 48;
        // The min stops at 0 when the remainder is larger than the size itself.
        const uint64_t cand = size - std::min<uint64_t>(size, t % 48);
        if (c != 0 && uint64_t(size) * 1000000 / (48 * c) < cand * 1000000 / (48 * ((o + cand + 47) / 48)))
            return uint32_t(cand);
        return size;
    }
    uint64_t cell_size(uint32_t size) const
    {
        // Sizes below 1024 are raised to it, which also keeps the divisors of both rate
        // conversions above zero.
        const uint64_t z = std::max<uint32_t>(size, 1024);
        return 48 * ((overhead_pre + overhead_post + 47 + z) / 48);
    }
    uint32_t ip_to_line_rate(int, uint32_t rate, uint32_t size) const override
    {
        const uint64_t z = std::max<uint32_t>(size, 1024);
        // The factor 1000000 preserves precision through the integer division, and a 32-bit rate
        // times it still fits 64 bits. At size 1500 with overhead 40, a rate of 1000000 becomes
        // 1055999, rounded down from 1056000.
        return uint32_t(cell_size(size) * (uint64_t(rate) * 1000000 / z) / 1000000);
    }
    uint32_t line_to_ip_rate(int, uint32_t rate, uint32_t size) const override
    {
        const uint64_t z = std::max<uint32_t>(size, 1024);
        return uint32_t(uint64_t(rate) * 1000000 / cell_size(size) * z / 1000000);
    }

    uint32_t overhead_pre, overhead_post;
    bool fits;   // every ATM kind but the adaptive one fits payloads to cells
};

class estimator_isdn final : public estimator_base {
public:
    estimator_isdn() : estimator_base(3) {}
    static bool compressed(const estimator_packet& p)
    {
        // A TCP segment with ACK and without SYN, FIN and RST.
        return p.tcp && (p.tcp_flags & 0x10) && !(p.tcp_flags & 0x07);
    }
    static uint64_t one(uint64_t x, bool comp)
    {
        // A compressed segment has its first 40 bytes replaced by 2, and the rest grows by
        // 4411/4341: 1500 bytes cost 1483 + 2 = 1485, against 1524 + 1 = 1525 uncompressed.
        return comp ? (x >= 40 ? (x - 40) * 4411 / 4341 : 0) + 2 : x * 4411 / 4341 + 1;
    }
    uint32_t wire_size(const estimator_packet& p) const override
    {
        const segments s = split(p);
        const bool comp = compressed(p);
        uint64_t sum = uint64_t(s.count - 1) * one(s.full, comp) + one(s.last, comp);
        sum += uint64_t(s.bare) * (s.bare ? one(s.bare_size, comp) : 0);
        return uint32_t(sum);
    }
    uint32_t ip_to_line_rate(int, uint32_t rate, uint32_t size) const override
    {
        const uint64_t z = std::max<uint32_t>(size, 1024);
        // Here the line rate comes out below the IP rate: 1000000 at size 1500 gives 975333. With
        // z at least 1024, z - 37 cannot reach zero in the reverse conversion.
        return uint32_t(uint64_t(rate) * 1000000 / z * (z - 37) / 1000000);
    }
    uint32_t line_to_ip_rate(int, uint32_t rate, uint32_t size) const override
    {
        const uint64_t z = std::max<uint32_t>(size, 1024);
        return uint32_t(uint64_t(rate) * 1000000 / (z - 37) * z / 1000000);
    }
};

class estimator_raw_ip final : public estimator_base {
public:
    estimator_raw_ip() : estimator_base(5) {}
    uint32_t wire_size(const estimator_packet& p) const override { return raw_ip_size(p); }
};

class estimator_frame_count final : public estimator_base {
public:
    estimator_frame_count() : estimator_base(10) {}
    // Each frame costs 1500 whatever its size; a receive merged from 3 segments with 2 extra
    // counts 5 frames, 7500.
    uint32_t wire_size(const estimator_packet& p) const override { return uint32_t(uint64_t(frames_of(p)) * 1500); }
};

class estimator_cable_mixed final : public estimator_base {
public:
    estimator_cable_mixed() : estimator_base(11) {}
    uint32_t wire_size(const estimator_packet& p) const override
    {
        return p.received ? uint32_t(uint64_t(frames_of(p)) * 1500) : raw_ip_size(p);
    }
};

// The ATM kinds differ only in their overheads and whether they fit cells.
struct atm_kind {
    uint32_t method, pre, post;
    bool fits;
};
constexpr atm_kind atm_kinds[] = {
    {1, 8, 32, true},  {2, 0, 10, true},  {4, 36, 22, true}, {6, 0, 14, true},
    {7, 0, 16, true},  {8, 8, 32, false}, {9, 0, 32, true},  {12, 8, 8, true},
};

// Indexed by method number, so the order must match the numbers used in atm_kinds and
// make_estimator.
constexpr const char* method_names[] = {"?",          "pppoe",        "pppoa_vc_mux", "isdn",
                                        "pptp",       "raw_ip",       "pppoa_llc",    "ip_over_aal5",
                                        "adaptive",   "bridged_over_aal5", "frame_count", "cable_mixed",
                                        "vdsl"};

// The caller owns the result; null means the method is unknown, as for 0 or 13.
estimator_base* make_estimator(uint32_t method)
{
    for (const atm_kind& k : atm_kinds)
        if (k.method == method)
            return new estimator_atm(k.method, k.pre, k.post, k.fits);
    switch (method) {
    case 3:
        return new estimator_isdn;
    case 5:
        return new estimator_raw_ip;
    case 10:
        return new estimator_frame_count;
    case 11:
        return new estimator_cable_mixed;
    default:
        return nullptr;
    }
}

}  // namespace

estimator_packet estimator_packet_of(const ts_info& info)
{
    estimator_packet p;
    p.ip_len = info.entry.parse.ip_length;
    p.header_len = info.header_bytes();
    p.received = info.received();
    p.large = info.entry.offload_flags & offload_lso;
    // One field with two meanings, told apart by p.received in split() and frames_of().
    p.segment = info.entry.lso_mss_or_rsc_segments;
    p.extra = info.entry.rsc_dup_acks;
    // Requires a transport header as well, so that byte 13, the TCP flags, is never read through a
    // null pointer.
    p.tcp = (info.entry.parse.kind & cl::packet_info::kind_tcp) && info.entry.parse.transport_header;
    p.tcp_flags = p.tcp ? info.entry.parse.transport_header[13] : 0;
    return p;
}

bool estimator_create(std::unique_ptr<estimator_base>& slot, uint32_t method)
{
    estimator_base* made = make_estimator(method);
    if (!made) {
        cl::trace_format(analysis_trace(), "unknown space_method %?\n", method);
        return false;
    }
    // Reached only with a new estimator in hand, so an unknown method leaves the old one in place.
    // The reset deletes the old one, and raw pointers to it end here.
    slot.reset(made);
    return true;
}

const char* estimator_method_name(uint32_t method)
{
    return method < std::size(method_names) ? method_names[method] : "?";
}
