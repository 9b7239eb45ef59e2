// wfirewall_vista.cpp: firewall rules through the policy object: look-ups
// walk the rule collection with a predicate, additions fill a new rule's
// properties, removals go by the rule's name.
#include "common/http_server/wfirewall_vista.h"

#if !KORVALUNE_KERNEL
namespace cl {

namespace {

// is_enabled and set_enabled walk this table and skip the bits that the mask lacks, so a mask of 5
// touches domain and public but leaves private alone.
constexpr int32_t profile_bits[] = {com::net_fw_profile2_domain, com::net_fw_profile2_private,
                                    com::net_fw_profile2_public};

std::u16string decimal(uint32_t v)
{
    // Decimal digits are ASCII, so widening each char yields valid UTF-16.
    std::u16string out;
    for (char c : std::to_string(v)) out += char16_t(c);
    return out;
}

bool blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

// An item of a port list reads as its leading decimal digits.
bool item_is_port(std::u16string_view item, uint32_t port)
{
    // The star stands for every port, but only as the whole item.
    if (item == u"*") return true;
    uint64_t v = 0;
    size_t i = 0;
    // The loop stops once v passes 32 bits. At most one digit is added to a value that still fits,
    // so the 64-bit v cannot wrap round to a valid port, and an oversized number equals no port.
    for (; i < item.size() && item[i] >= u'0' && item[i] <= u'9' && v <= 0xFFFFFFFFu; ++i) v = v * 10 + (item[i] - u'0');
    // The test of i keeps an item without leading digits from matching port 0. "5000-5010" reads
    // as 5000, so it matches 5000 but not 5005.
    return i > 0 && v == port;
}

}  // namespace

bool wfirewall_vista::init(uint32_t mask)
{
    profile_mask = mask;
    auto p = std::make_unique<com::firewall_policy>();
    last_result = p->create();
    // The member is set only after a successful create, so a non-null policy is one that was
    // created. The other methods rely on this and test the pointer alone.
    if (last_result) policy = std::move(p);
    return last_result;
}

// The mask stays, but without a policy look-ups find nothing and additions fail until init
// succeeds again.
void wfirewall_vista::release() { policy.reset(); }

bool wfirewall_vista::is_enabled()
{
    if (!policy) return false;
    for (int32_t bit : profile_bits) {
        if (!(profile_mask & uint32_t(bit))) continue;
        bool on = false;
        last_result = policy->get_firewall_enabled(bit, on);
        if (!last_result || !on) return false;   // a failed query counts as off
    }
    return true;
}

bool wfirewall_vista::set_enabled(bool on)
{
    if (is_enabled() == on) return true;
    if (!policy) return false;
    for (int32_t bit : profile_bits) {
        if (!(profile_mask & uint32_t(bit))) continue;
        last_result = policy->put_firewall_enabled(bit, on);
        if (!last_result) return false;   // later profiles stay as they are
    }
    return true;
}

bool wfirewall_vista::add_rule(std::u16string_view name, const std::function<void(rule&)>& configure)
{
    if (!policy) return false;
    rule r;
    r.name = name;
    // Name and profiles are filled in before configure runs, so the callback may override them.
    // Covering the whole mask is what lets rule_is_active accept the rule later.
    r.profiles = int32_t(profile_mask);
    configure(r);
    last_result = policy->add(r);
    return last_result;
}

std::optional<wfirewall_vista::rule> wfirewall_vista::find_rule(const std::function<bool(const rule&)>& predicate)
{
    if (!policy) return std::nullopt;
    for (rule& r : policy->rules())
        if (predicate(r)) return std::move(r);
    return std::nullopt;
}

std::optional<wfirewall_vista::rule> wfirewall_vista::get_rule(std::u16string_view name)
{
    if (!policy) return std::nullopt;
    return policy->item(name);
}

bool wfirewall_vista::remove_rule_by_name(std::u16string_view name)
{
    if (!policy) return false;
    last_result = policy->remove(name);
    return last_result;
}

bool wfirewall_vista::remove_rule(const rule& r) { return remove_rule_by_name(r.name); }

bool wfirewall_vista::rule_is_active(const rule& r) const
{
    // The rule must cover the whole mask and may cover more: with mask 3, profiles 7 pass (7 & 3
    // is 3), while profiles 1 fail.
    return r.direction == com::net_fw_rule_dir_in && r.enabled &&
           (uint32_t(r.profiles) & profile_mask) == profile_mask && r.action == com::net_fw_action_allow;
}

bool wfirewall_vista::app_rule_matches(std::u16string_view path, const rule& r) const
{
    return rule_is_active(r) && r.application_name == path;
}

bool wfirewall_vista::port_rule_matches(uint32_t port, bool tcp, const rule& r) const
{
    // A rule tied to an application or service admits traffic for that one alone, so it does not
    // count as opening the port in general.
    if (!rule_is_active(r) || !r.application_name.empty() || !r.service_name.empty()) return false;
    if (r.protocol != (tcp ? com::net_fw_ip_protocol_tcp : com::net_fw_ip_protocol_udp)) return false;
    const std::u16string_view ports = r.local_ports;
    // In "80, 443" the first comma is at 2, giving "80"; the next item starts at 3 and is trimmed
    // to "443". Then at becomes 8, past the size of 7, and the loop ends. An empty list gives one
    // empty item, which matches nothing.
    for (size_t at = 0; at <= ports.size();) {
        size_t comma = ports.find(u',', at);
        if (comma == std::u16string_view::npos) comma = ports.size();
        std::u16string_view item = ports.substr(at, comma - at);
        while (!item.empty() && blank(item.front())) item.remove_prefix(1);
        while (!item.empty() && blank(item.back())) item.remove_suffix(1);
        if (!item.empty() && item_is_port(item, port)) return true;
        at = comma + 1;
    }
    return false;
}

bool wfirewall_vista::has_app_rule(std::u16string_view path)
{
    return find_rule([&](const rule& r) { return app_rule_matches(path, r); }).has_value();
}

bool wfirewall_vista::add_app(std::u16string_view path, std::u16string_view name)
{
    if (has_app_rule(path)) return true;
    // The callback sets the fields that app_rule_matches tests, so a later call with the same path
    // can stop at the look-up above.
    return add_rule(name, [&](rule& r) {
        r.direction = com::net_fw_rule_dir_in;
        r.action = com::net_fw_action_allow;
        r.enabled = true;
        r.application_name = path;
    });
}

bool wfirewall_vista::remove_app_rule(std::u16string_view path)
{
    // The look-up finishes and returns its own rule object before the removal, so the collection
    // is not changed while it is being walked.
    const std::optional<rule> r = find_rule([&](const rule& x) { return app_rule_matches(path, x); });
    return !r || remove_rule(*r);
}

bool wfirewall_vista::has_port_rule(uint32_t port, bool tcp)
{
    return find_rule([&](const rule& r) { return port_rule_matches(port, tcp, r); }).has_value();
}

bool wfirewall_vista::add_port(uint32_t port, bool tcp, std::u16string_view name)
{
    if (has_port_rule(port, tcp)) return true;
    // Protocol and port become part of the name, as in "Web TCP 8080", which keeps rules made
    // under one base name distinct for removal by name.
    const std::u16string full = std::u16string(name) + (tcp ? u" TCP " : u" UDP ") + decimal(port);
    return add_rule(full, [&](rule& r) {
        r.direction = com::net_fw_rule_dir_in;
        r.action = com::net_fw_action_allow;
        r.enabled = true;
        r.protocol = tcp ? com::net_fw_ip_protocol_tcp : com::net_fw_ip_protocol_udp;
        r.local_ports = decimal(port);
    });
}

bool wfirewall_vista::remove_port_rule(uint32_t port, bool tcp)
{
    // The port is matched as in has_port_rule, so a rule whose list holds "*" or further ports can
    // be the one found, and it is removed whole.
    const std::optional<rule> r = find_rule([&](const rule& x) { return port_rule_matches(port, tcp, x); });
    return !r || remove_rule(*r);
}

}  // namespace cl
#endif
