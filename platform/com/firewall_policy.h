// firewall_policy.h: the firewall's policy object as its published
// interfaces offer it: per-profile on and off, and the rule collection with
// add, remove and look-up by name and enumeration. Rules are records in the
// machine root (firewall/rules); no firewall of the host is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace com {

// The firewall's published constants.
inline constexpr int32_t net_fw_rule_dir_in = 1, net_fw_rule_dir_out = 2;
inline constexpr int32_t net_fw_action_block = 0, net_fw_action_allow = 1;
inline constexpr int32_t net_fw_profile2_domain = 1, net_fw_profile2_private = 2, net_fw_profile2_public = 4;
inline constexpr int32_t net_fw_profile2_all = 0x7FFFFFFF;
inline constexpr int32_t net_fw_ip_protocol_tcp = 6, net_fw_ip_protocol_udp = 17, net_fw_ip_protocol_any = 256;

// The properties of one rule (INetFwRule) with the defaults of a new one.
struct firewall_rule {
    std::u16string name;
    std::u16string application_name;
    std::u16string service_name;
    std::u16string local_ports;         // "80,443", "*", "1000-2000" ...
    std::u16string icmp_types_and_codes;
    int32_t protocol = net_fw_ip_protocol_any;
    int32_t direction = net_fw_rule_dir_in;
    int32_t action = net_fw_action_allow;
    bool enabled = false;
    int32_t profiles = net_fw_profile2_all;
};

// The policy (INetFwPolicy2 and its INetFwRules). Every call reads or
// rewrites the store under an exclusive lock, so processes that change
// rules at once lose none.
class firewall_policy {
public:
    // False when the store cannot be had (the firewall service is missing).
    bool create();

    // FirewallEnabled of one profile bit; false when the bit names no profile.
    bool get_firewall_enabled(int32_t profile, bool& on) const;
    bool put_firewall_enabled(int32_t profile, bool on);

    // Rules: Add appends (names need not be unique), Remove takes every rule
    // of that name (true also when there is none), Item finds the first.
    bool add(const firewall_rule& rule);
    bool remove(std::u16string_view name);
    std::optional<firewall_rule> item(std::u16string_view name) const;
    // _NewEnum: every rule in the order added.
    std::vector<firewall_rule> rules() const;

private:
    bool ready = false;
};

}  // namespace com
