// rule_base.cpp: the conditions on port kind, class, manual moves and chance.
#include "driver/classify/rules/rule_base.h"

namespace {
// A port without a statistics record counts as not routed, so "wan" holds there.
bool routed(const rule_port& port) { return port.info && port.info->is_routed; }

// Shared by every rule_rand of every port; a lost step under concurrent
// updates only changes which packets are picked.
uint32_t rand_a = 0, rand_b = 0;
constexpr uint64_t rand_span = 4269315600u;   // 29282 * 145800
}  // namespace

// The plain condition can never match on a routed port and the negated one never on any other. The
// two always_true answers are the exact complement, so preparation settles "wan" completely.
bool rule_wan::never_matches(const rule_port& port) const { return routed(port) != (neg != 0); }
bool rule_wan::always_true_rx(const rule_port& port) const { return !routed(port) != (neg != 0); }
bool rule_wan::always_true_tx(const rule_port& port) const { return !routed(port) != (neg != 0); }

bool rule_bridged::never_matches(const rule_port& port) const { return routed(port) != (neg != 0); }
bool rule_bridged::always_true_rx(const rule_port& port) const { return !routed(port) && !neg; }
bool rule_bridged::always_true_tx(const rule_port& port) const { return !routed(port) && !neg; }
bool rule_bridged::match(const ts_info&, const traffic_filter&) const { return result(info && info->is_bridged); }

bool rule_class::match(const ts_info& pkt, const traffic_filter&) const
{
    const xcb_base* c = pkt.tcp ? static_cast<const xcb_base*>(pkt.tcp) : pkt.udp;
    if (!c)
        return false;
    // A connection without its own class is compared as set_default; a packet without a connection
    // has already returned false, whatever neg.
    return result((c->cls ? c->cls : set_default) == cls);
}

bool rule_manual::match(const ts_info& pkt, const traffic_filter&) const
{
    const xcb_base* c = pkt.tcp ? static_cast<const xcb_base*>(pkt.tcp) : pkt.udp;
    if (!c)
        return neg;
    return result(c->saved_cls != nullptr);
}

uint32_t rule_rand_draw(uint32_t n)
{
    rand_a = (rand_a * 419 + 6173) % 29282;
    rand_b = (rand_b * 3661 + 30809) % 145800;
    const uint64_t v = uint64_t(rand_a) * 145800 + rand_b;
    // v lies in 0..rand_span-1, so the scaled quotient is 0..n-1 and the result 1..n. From the
    // reset state the first draw has rand_a 6173 and rand_b 30809, so v is 900054209 and n = 100
    // gives 22.
    return uint32_t(v * n / rand_span + 1);
}

void rule_rand_reset() { rand_a = rand_b = 0; }

// Draws start at 1, so m = 0 never holds and m >= n holds for each n above 0; neg reverses both.
bool rule_rand::match(const ts_info&, const traffic_filter&) const { return result(m >= rule_rand_draw(n)); }
