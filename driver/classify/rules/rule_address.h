// rule_address.h: the address conditions: address/mask lists, the port's own
// networks ("mynet"), the directed broadcast of its network ("bcast") and IP
// lists, each in a source, destination, local and remote variant.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/classify/lists/iplist_registry.h"
#include "driver/classify/rules/rule_base.h"

// Which address of the packet a variant takes.
enum class address_pick : uint8_t { source, dest, local, remote };

// The address of the variant: local is the destination of a received and
// the source of a sent packet; remote the reverse.
inline cl::dual_ip_adr picked_address(const ts_info& pkt, address_pick pick)
{
    switch (pick) {
    case address_pick::source: return pkt_source(pkt);
    case address_pick::dest: return pkt_dest(pkt);
    case address_pick::local: return pkt_rx(pkt) ? pkt_dest(pkt) : pkt_source(pkt);
    default: return pkt_rx(pkt) ? pkt_source(pkt) : pkt_dest(pkt);
    }
}

struct address_mask {
    cl::dual_ip_adr address;
    cl::dual_ip_adr mask;
};

class rule_ip_base : public rule_per_connection {
public:
    rule_ip_base(address_pick pick, std::vector<address_mask> entries) : pick(pick), entries(std::move(entries)) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    address_pick pick;
    std::vector<address_mask> entries;   // in the order written
};

template <address_pick P>
class rule_ip_variant final : public rule_ip_base {
public:
    explicit rule_ip_variant(std::vector<address_mask> entries) : rule_ip_base(P, std::move(entries)) {}
};
using rule_source_ip = rule_ip_variant<address_pick::source>;
using rule_dest_ip = rule_ip_variant<address_pick::dest>;
using rule_local_ip = rule_ip_variant<address_pick::local>;
using rule_remote_ip = rule_ip_variant<address_pick::remote>;

// Reads the port's record at every packet, so it follows address changes.
class rule_mynet_base : public rule_per_connection {
public:
    rule_mynet_base(address_pick pick, const stat_info* info) : pick(pick), info(info) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    address_pick pick;
    const stat_info* info;
};

template <address_pick P>
class rule_mynet_variant final : public rule_mynet_base {
public:
    explicit rule_mynet_variant(const stat_info* info) : rule_mynet_base(P, info) {}
};
using rule_source_mynet = rule_mynet_variant<address_pick::source>;
using rule_dest_mynet = rule_mynet_variant<address_pick::dest>;
using rule_local_mynet = rule_mynet_variant<address_pick::local>;
using rule_remote_mynet = rule_mynet_variant<address_pick::remote>;

// Only the primary IPv4 network counts.
class rule_bcast_base : public rule_per_connection {
public:
    rule_bcast_base(address_pick pick, const stat_info* info) : pick(pick), info(info) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    address_pick pick;
    const stat_info* info;
};

template <address_pick P>
class rule_bcast_variant final : public rule_bcast_base {
public:
    explicit rule_bcast_variant(const stat_info* info) : rule_bcast_base(P, info) {}
};
using rule_source_bcast = rule_bcast_variant<address_pick::source>;
using rule_dest_bcast = rule_bcast_variant<address_pick::dest>;
using rule_local_bcast = rule_bcast_variant<address_pick::local>;
using rule_remote_bcast = rule_bcast_variant<address_pick::remote>;

// Holds a counted reference to its list (none while the list is not
// loaded) and drops it when destroyed.
class rule_iplist_base : public rule_per_connection {
public:
    rule_iplist_base(address_pick pick, iplist* list) : pick(pick), list(list) {}
    ~rule_iplist_base() override;
    rule_iplist_base(const rule_iplist_base&) = delete;
    rule_iplist_base& operator=(const rule_iplist_base&) = delete;
    bool never_matches(const rule_port&) const override { return !list && !neg; }
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    address_pick pick;
    iplist* list;   // a reference of the registry's, dropped when destroyed
};

template <address_pick P>
class rule_iplist_variant final : public rule_iplist_base {
public:
    explicit rule_iplist_variant(iplist* list) : rule_iplist_base(P, list) {}
};
using rule_source_iplist = rule_iplist_variant<address_pick::source>;
using rule_dest_iplist = rule_iplist_variant<address_pick::dest>;
using rule_local_iplist = rule_iplist_variant<address_pick::local>;
using rule_remote_iplist = rule_iplist_variant<address_pick::remote>;
