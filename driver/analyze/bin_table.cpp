// bin_table.cpp: the connection snapshot reply. The selection and the
// string tables are built first and the size checked; only a reply that
// fits is written, and only then are the connections' report flags moved.
#include "driver/analyze/bin_table.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/classify/lists/program_access.h"
#include "driver/control/driver_clock.h"

namespace {

void put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
void put64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }
void put16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }

uint32_t padded(uint32_t bytes) { return (bytes + 3) & ~3u; }

template <typename S>
struct string_table {
    std::map<S, uint32_t> index;
    std::vector<const S*> order;
    uint64_t bytes = 0;
    uint32_t unit = sizeof(typename S::value_type);

    uint32_t add(const S& s)
    {
        auto [it, added] = index.emplace(s, uint32_t(order.size()));
        if (added) {
            order.push_back(&it->first);
            bytes += 4 + padded(uint32_t(s.size() * unit));
        }
        return it->second;
    }
    uint8_t* write(uint8_t* at) const
    {
        for (const S* s : order) {
            const uint32_t n = uint32_t(s->size() * unit);
            put32(at, n);
            std::memcpy(at + 4, s->data(), n);
            std::memset(at + 4 + n, 0, padded(n) - n);
            at += 4 + padded(n);
        }
        return at;
    }
};

struct selected {
    xcb_base* con;
    tcp_con* tcp;
    udp_con* udp;
    uint32_t program, prot_data, cls, base_cls, host;
};

}  // namespace

int32_t connection_table_reply(uint8_t* buffer, int32_t length, tcp_map& tcp, udp_map& udp, uint32_t max_acked_tx,
                               uint32_t max_rx, bool changed_only, uint32_t port_number, int32_t next_port,
                               bool observer)
{
    if (length < snapshot_header_size)
        return 0;
    string_table<std::string> narrow;
    string_table<std::u16string> wide;
    std::vector<selected> rows;
    auto strings = [&](xcb_base& c, tcp_con* t, udp_con* u) {
        selected s{&c, t, u, 0, 0, 0, 0, 0};
        s.program = wide.add(analysis_program_name(c.program));
        s.prot_data = narrow.add(c.prot_data);
        s.cls = wide.add(con_class_name(c));
        s.base_cls = wide.add(con_base_class_name(c));
        s.host = narrow.add(c.host);
        rows.push_back(s);
    };
    for (auto& [key, c] : tcp) {
        const bool take = changed_only ? (c->flags & xcb_changed) && !(c->flags & xcb_final_delivered) &&
                                             c->state != tcp_state_half_open
                                       : c->state == tcp_state_open;
        if (take)
            strings(*c, c, nullptr);
    }
    for (auto& [key, c] : udp) {
        const bool take = changed_only ? (c->flags & xcb_changed) && !(c->flags & xcb_final_delivered)
                                       : !(c->flags & xcb_final_delivered);
        if (take)
            strings(*c, nullptr, c);
    }
    // TCP before UDP, each by addresses and ports.
    std::sort(rows.begin(), rows.end(), [](const selected& x, const selected& y) {
        return (x.tcp != nullptr) != (y.tcp != nullptr) ? x.tcp != nullptr : con_key_order(*x.con, *y.con);
    });
    const uint64_t total = uint64_t(snapshot_header_size) + uint64_t(snapshot_record_size) * rows.size() +
                           narrow.bytes + wide.bytes;
    if (total > uint64_t(length))
        return 0;

    // The clock is refreshed here: it may not have moved since the last
    // packet, and the ages readers compute from it would lag.
    clock_update(global_driver_clock);
    const uint64_t now_us = global_driver_clock.microseconds.load();
    const uint64_t now_ms = global_driver_clock.milliseconds.load();
    constexpr uint32_t mega = 1u << 20;
    put32(buffer, snapshot_magic);
    put32(buffer + 4, snapshot_version);
    put32(buffer + 8, port_number);
    put32(buffer + 12, uint32_t(next_port));
    put32(buffer + 16, uint32_t(now_us % mega) + mega);
    put32(buffer + 20, uint32_t(rows.size()));
    put32(buffer + 24, uint32_t(narrow.order.size()));
    put32(buffer + 28, uint32_t(wide.order.size()));
    put64(buffer + 32, now_ms);
    put64(buffer + 40, max_acked_tx);
    put64(buffer + 48, max_rx);
    // Bits 1-63 of the last word carry no meaning; they are written as zero
    // (the buffer holds whatever the request left there), and readers keep
    // their own clock in them after the reply arrived.
    put64(buffer + 56, changed_only ? 1u : 0u);

    uint8_t* r = buffer + snapshot_header_size;
    for (const selected& s : rows) {
        xcb_base& c = *s.con;
        std::memset(r, 0, snapshot_record_size);
        std::memcpy(r, c.remote.data(), 16);
        std::memcpy(r + 16, c.local.data(), 16);
        put16(r + 32, c.remote_port);
        put16(r + 34, c.local_port);
        r[36] = uint8_t((c.l7 & 0x7F) | (s.tcp ? 0x80 : 0));
        put64(r + 40, c.serial);
        if (s.tcp) {
            tcp_con& t = *s.tcp;
            put64(r + 48, t.stats.good.bytes[0]);
            put64(r + 56, t.stats.good.bytes[1]);
            put64(r + 64, uint32_t(t.rate_ip[0] + t.rate_ip[2]));
            put64(r + 72, uint32_t(t.rate_ip[1] + t.rate_ip[3]));
            put64(r + 80, t.created_ms);
            put32(r + 88, t.rtt_us);
            // The report: a reset or closed connection is ended now and kept
            // long enough for its final record to be read.
            if (!observer) {
                t.flags &= ~xcb_changed;
                if (!(t.flags & xcb_ended) && (t.state == tcp_state_reset || t.state == tcp_state_closed))
                    con_mark_for_report(t, now_ms);
            }
        } else {
            udp_con& u = *s.udp;
            put64(r + 48, u.bytes[0]);
            put64(r + 56, u.bytes[1]);
            put64(r + 64, uint32_t(u.rate[0] + u.rate[2]));
            put64(r + 72, uint32_t(u.rate[1] + u.rate[3]));
            put64(r + 80, u.created_ms);
            if (!observer)
                u.flags &= ~xcb_changed;
        }
        if (c.flags & xcb_ended) {
            if (!observer)
                c.flags |= xcb_final_delivered;
            r[37] = 1;
        }
        put32(r + 92, s.program);
        put32(r + 96, s.prot_data);
        put32(r + 100, s.cls);
        put32(r + 104, s.base_cls);
        put32(r + 108, s.host);
        r += snapshot_record_size;
    }
    r = narrow.write(r);
    r = wide.write(r);
    return int32_t(r - buffer);
}
