// wfirewall_vista.h: the firewall client the HTTP server opens its port
// with. Its rules are records in the machine root (firewall/rules: one line
// per rule, "NAME<TAB>TCP|UDP<TAB>PORT" or "NAME<TAB>ICMPv6<TAB>TYPES:CODES");
// no firewall of the host is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

class wfirewall_vista {
public:
    struct rule {
        std::u16string name;
        bool tcp = true;
        uint16_t port = 0;
        bool icmpv6 = false;        // an ICMPv6 rule: icmp_types instead of tcp and port
        std::u16string icmp_types;  // "type:code" items, "*" for every code
    };

    // Profile mask: 1 domain, 2 private, 4 public. True when the rule store
    // could be had.
    bool init(uint32_t profile_mask);
    // On for every profile of the mask, unless firewall/disabled holds that
    // profile's bit.
    bool is_enabled();
    // Adds an inbound allow rule "NAME TCP PORT" (or UDP) unless a rule for
    // that port and protocol exists; true when such a rule exists afterwards.
    bool add_port(uint16_t port, bool tcp, const std::u16string& name);
    // Removes every rule for the port and protocol; true when none is left.
    bool remove_port_rule(uint16_t port, bool tcp);
    // Adds an inbound allow rule for ICMPv6 messages of the given types;
    // true when it was added.
    bool add_icmpv6_rule(const std::u16string& name, const std::u16string& icmp_types);
    // The rule of that name, if any.
    std::optional<rule> get_rule(const std::u16string& name);
    // Removes the rules of that name (and no other); true on success, also
    // when there was none.
    bool remove_rule_by_name(const std::u16string& name);
    // Every stored rule, in the order added.
    std::vector<rule> rules();

private:
    uint32_t profiles = 0;
    bool ready = false;
};

}  // namespace cl
#endif
