// rule_base.h: the condition model of filters: the rule_base family with its
// preparation questions and match, the port as conditions see it, and the
// conditions on direction, port kind, global switches, class and chance.
#pragma once

#include <cstdint>

#include "driver/classify/rules/analysis_access.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"

class traffic_filter;
class traffic_class;

// The port as conditions see it when a filter is prepared for it: its line
// statistics record (is_routed, is_bridged, its networks).
struct rule_port {
    const stat_info* info = nullptr;
};

// A global switch of the settings object; off while there is none.
inline bool global_switch(bool global_settings::*which)
{
    const global_settings* g = the_global_settings();
    return g && g->*which;
}

// One condition of a filter. Preparation asks the first eight questions per
// port; classification asks match per packet, on the port's serializer:
// match neither allocates nor blocks. A match that can decide returns its
// truth exclusive-or neg; one that cannot returns false whatever neg.
class rule_base {
public:
    virtual bool never_matches(const rule_port&) const { return false; }
    virtual bool never_matches_rx() const { return false; }
    virtual bool never_matches_tx() const { return false; }
    virtual bool always_true_rx(const rule_port&) const { return false; }
    virtual bool always_true_tx(const rule_port&) const { return false; }
    virtual bool per_connection() const { return false; }
    virtual bool sets_class() const { return false; }
    virtual bool uses_class(const traffic_class*) const { return false; }
    virtual bool match(const ts_info& pkt, const traffic_filter& filter) const = 0;
    virtual ~rule_base() = default;

    uint8_t neg = 0;   // 1: written with "!"

protected:
    bool result(bool plain) const { return plain != (neg != 0); }
};

// Conditions whose result is the same for every packet of a connection.
class rule_per_connection : public rule_base {
public:
    bool per_connection() const override { return true; }
};

class rule_rx final : public rule_per_connection {
public:
    bool never_matches_rx() const override { return neg; }
    bool never_matches_tx() const override { return !neg; }
    bool always_true_rx(const rule_port&) const override { return !neg; }
    bool always_true_tx(const rule_port&) const override { return neg; }
    bool match(const ts_info& pkt, const traffic_filter&) const override { return result(pkt_rx(pkt)); }
};

class rule_tx final : public rule_per_connection {
public:
    bool never_matches_rx() const override { return !neg; }
    bool never_matches_tx() const override { return neg; }
    bool always_true_rx(const rule_port&) const override { return neg; }
    bool always_true_tx(const rule_port&) const override { return !neg; }
    bool match(const ts_info& pkt, const traffic_filter&) const override { return result(!pkt_rx(pkt)); }
};

// Decided in preparation: true on ports that are not routed (PPP, mobile
// broadband).
class rule_wan final : public rule_per_connection {
public:
    bool never_matches(const rule_port& port) const override;
    bool always_true_rx(const rule_port& port) const override;
    bool always_true_tx(const rule_port& port) const override;
    bool match(const ts_info&, const traffic_filter&) const override { return !neg; }
};

class rule_bridged final : public rule_per_connection {
public:
    explicit rule_bridged(const stat_info* info) : info(info) {}
    bool never_matches(const rule_port& port) const override;
    bool always_true_rx(const rule_port& port) const override;
    bool always_true_tx(const rule_port& port) const override;
    bool match(const ts_info&, const traffic_filter&) const override;

private:
    const stat_info* info;   // the port's record, taken when the filter is parsed
};

class rule_eth final : public rule_per_connection {
public:
    bool never_matches(const rule_port&) const override { return neg; }
    bool always_true_rx(const rule_port&) const override { return !neg; }
    bool always_true_tx(const rule_port&) const override { return !neg; }
    bool match(const ts_info&, const traffic_filter&) const override { return !neg; }
};

// A condition that follows a global switch; decided in preparation, which
// runs again whenever the filters are rebuilt.
template <bool global_settings::*which>
class rule_switch final : public rule_base {
public:
    bool never_matches(const rule_port&) const override { return !on() != (neg != 0); }
    bool always_true_rx(const rule_port&) const override { return result(on()); }
    bool always_true_tx(const rule_port&) const override { return result(on()); }
    bool match(const ts_info&, const traffic_filter&) const override { return result(on()); }

private:
    static bool on() { return global_switch(which); }
};
using rule_fw = rule_switch<&global_settings::firewall>;
using rule_user1 = rule_switch<&global_settings::user1>;

// Makes its filter a set filter; never kept in a send or receive list.
class rule_force_set_class final : public rule_base {
public:
    bool always_true_rx(const rule_port&) const override { return true; }
    bool always_true_tx(const rule_port&) const override { return true; }
    bool per_connection() const override { return true; }
    bool sets_class() const override { return true; }
    bool match(const ts_info&, const traffic_filter&) const override { return false; }
};

class rule_class final : public rule_base {
public:
    // set_default: the default class of the set the condition was read for,
    // which a connection without a class of its own counts as.
    rule_class(traffic_class* cls, traffic_class* set_default) : cls(cls), set_default(set_default) {}
    bool uses_class(const traffic_class* c) const override { return c == cls; }
    bool match(const ts_info& pkt, const traffic_filter& filter) const override;

private:
    traffic_class* cls;
    traffic_class* set_default;
};

class rule_manual final : public rule_base {
public:
    bool match(const ts_info& pkt, const traffic_filter&) const override;
};

// Roughly m out of n packets, drawn from two generators shared by every
// such condition of every port.
class rule_rand final : public rule_base {
public:
    rule_rand(uint32_t n, uint32_t m) : n(n), m(m) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    uint32_t n, m;
};
// The next draw x in 1..n.
uint32_t rule_rand_draw(uint32_t n);
// Both generator states back to 0, as at driver load.
void rule_rand_reset();
