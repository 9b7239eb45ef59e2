// wfirewall_vista.h: the firewall client that opens the HTTP server's port
// and the traceroute's ICMPv6 answers: inbound allow rules for a port or an
// application, kept in the firewall policy of the platform layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/com/firewall_policy.h"

namespace cl {

// The operations every firewall client offers; callers make one per task.
class wfirewall_base {
public:
    virtual ~wfirewall_base() = default;
    // Profile mask: 1 domain, 2 private, 4 public. True when the policy
    // object was created.
    virtual bool init(uint32_t profile_mask) = 0;
    virtual void release() = 0;
    // True when the firewall is on in every profile of the mask.
    virtual bool is_enabled() = 0;
    virtual bool set_enabled(bool on) = 0;
    // Application rules match the path exactly (case counts).
    virtual bool has_app_rule(std::u16string_view path) = 0;
    // True when such a rule exists or was added.
    virtual bool add_app(std::u16string_view path, std::u16string_view name) = 0;
    // True when no such rule exists or it was removed.
    virtual bool remove_app_rule(std::u16string_view path) = 0;
    // Port rules: TCP when tcp is set, else UDP.
    virtual bool has_port_rule(uint32_t port, bool tcp) = 0;
    virtual bool add_port(uint32_t port, bool tcp, std::u16string_view name) = 0;
    virtual bool remove_port_rule(uint32_t port, bool tcp) = 0;
};

class wfirewall_vista final : public wfirewall_base {
public:
    using rule = com::firewall_rule;

    bool init(uint32_t profile_mask) override;
    void release() override;
    bool is_enabled() override;
    bool set_enabled(bool on) override;
    bool has_app_rule(std::u16string_view path) override;
    bool add_app(std::u16string_view path, std::u16string_view name) override;
    bool remove_app_rule(std::u16string_view path) override;
    bool has_port_rule(uint32_t port, bool tcp) override;
    bool add_port(uint32_t port, bool tcp, std::u16string_view name) override;
    bool remove_port_rule(uint32_t port, bool tcp) override;

    // Adds a rule of that name for the profiles of the mask; configure sets
    // its other properties. True when the addition succeeded.
    bool add_rule(std::u16string_view name, const std::function<void(rule&)>& configure);
    // The first rule, in the policy's order, for which the predicate holds.
    std::optional<rule> find_rule(const std::function<bool(const rule&)>& predicate);
    std::optional<rule> get_rule(std::u16string_view name);
    bool remove_rule(const rule& r);
    bool remove_rule_by_name(std::u16string_view name);

    // Inbound, enabled, for every profile of the mask, allowing.
    bool rule_is_active(const rule& r) const;
    bool app_rule_matches(std::u16string_view path, const rule& r) const;
    // Active, for no application or service, of the protocol, and its local
    // ports (comma-separated, trimmed) hold "*" or an item that reads as the
    // port: its digits up to the first other character, so that a range
    // counts as its first number.
    bool port_rule_matches(uint32_t port, bool tcp, const rule& r) const;

private:
    bool last_result = false;   // of the last policy call; kept, not reported
    std::unique_ptr<com::firewall_policy> policy;
    uint32_t profile_mask = 0;
};

}  // namespace cl
#endif
