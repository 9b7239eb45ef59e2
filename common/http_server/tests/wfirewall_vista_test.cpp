// wfirewall_vista_test.cpp: the firewall client's rules by port, application
// and name, which rules count as covering a port, and switching the
// firewall per profile.
#include "common/http_server/wfirewall_vista.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/text/utf8.h"
#include "platform/machine/test_root.h"

namespace {

using rule = cl::wfirewall_vista::rule;

// An enabled inbound allow TCP rule for all three profiles on ports; each
// row changes one thing.
rule port_rule(const char16_t* ports)
{
    rule r;
    r.name = u"user rule";
    r.enabled = true;
    r.protocol = com::net_fw_ip_protocol_tcp;
    r.profiles = 7;
    r.local_ports = ports;
    return r;
}

class wfirewall : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fw.init(7));
        ASSERT_TRUE(policy.create());
    }
    machine::test_root root;
    cl::wfirewall_vista fw;
    com::firewall_policy policy;   // the system's view of the rules
};

TEST_F(wfirewall, which_rules_cover_a_port)
{
    struct row {
        const char* what;
        rule r;
        bool covers_1487;
    };
    rule app = port_rule(u"1487");
    app.application_name = u"C:\\x.exe";
    rule service = port_rule(u"1487");
    service.service_name = u"svc";
    rule udp = port_rule(u"1487");
    udp.protocol = com::net_fw_ip_protocol_udp;
    rule private_only = port_rule(u"1487");
    private_only.profiles = 2;
    rule off = port_rule(u"1487");
    off.enabled = false;
    rule outbound = port_rule(u"1487");
    outbound.direction = com::net_fw_rule_dir_out;
    rule block = port_rule(u"1487");
    block.action = com::net_fw_action_block;
    rule all_profiles = port_rule(u"1487");
    all_profiles.profiles = com::net_fw_profile2_all;
    const row rows[] = {
        {"list", port_rule(u"80,1487"), true},
        {"blanks around items", port_rule(u" 80 ,\t1487 ,"), true},
        {"any port", port_rule(u"*"), true},
        {"a range counts as its first number", port_rule(u"1000-2000"), false},
        {"a range that starts at the port", port_rule(u"1487-2000"), true},
        {"another port", port_rule(u"14870"), false},
        {"empty list", port_rule(u""), false},
        {"application rule", app, false},
        {"service rule", service, false},
        {"UDP", udp, false},
        {"private profile only", private_only, false},
        {"all profiles", all_profiles, true},
        {"disabled", off, false},
        {"outbound", outbound, false},
        {"blocking", block, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(fw.port_rule_matches(1487, true, r.r), r.covers_1487) << r.what;
        ASSERT_TRUE(policy.add(r.r));
        EXPECT_EQ(fw.has_port_rule(1487, true), r.covers_1487) << r.what;
        // The server's rule is added only where no rule covers the port.
        ASSERT_TRUE(fw.add_port(1487, true, u"Korvalune HTTP mini-server"));
        EXPECT_EQ(policy.rules().size(), r.covers_1487 ? 1u : 2u) << r.what;
        ASSERT_TRUE(policy.remove(u"user rule"));
        ASSERT_TRUE(policy.remove(u"Korvalune HTTP mini-server TCP 1487"));
    }
}

TEST_F(wfirewall, port_rules_are_added_named_and_removed)
{
    EXPECT_TRUE(fw.remove_port_rule(1487, true));   // none there
    ASSERT_TRUE(fw.add_port(1487, true, u"Korvalune HTTP mini-server"));
    ASSERT_TRUE(fw.add_port(1487, false, u"Korvalune HTTP mini-server"));
    const auto rules = policy.rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(cl::to_utf8(rules[0].name), "Korvalune HTTP mini-server TCP 1487");
    EXPECT_EQ(cl::to_utf8(rules[1].name), "Korvalune HTTP mini-server UDP 1487");
    EXPECT_EQ(rules[0].profiles, 7);
    EXPECT_EQ(cl::to_utf8(rules[0].local_ports), "1487");
    EXPECT_TRUE(fw.rule_is_active(rules[0]));
    EXPECT_TRUE(fw.remove_port_rule(1487, true));
    ASSERT_EQ(policy.rules().size(), 1u);
    EXPECT_EQ(policy.rules()[0].protocol, com::net_fw_ip_protocol_udp);
    // A damaged line in the store is skipped; the rest stays usable.
    std::ofstream(root.path() / "firewall" / "rules", std::ios::app) << "broken line\nrule\tX\tnot a number\n";
    EXPECT_EQ(policy.rules().size(), 1u);
    EXPECT_TRUE(fw.has_port_rule(1487, false));
}

TEST_F(wfirewall, application_rules_match_the_path_exactly)
{
    EXPECT_FALSE(fw.has_app_rule(u"C:\\Program Files\\App\\app.exe"));
    EXPECT_TRUE(fw.remove_app_rule(u"C:\\Program Files\\App\\app.exe"));
    ASSERT_TRUE(fw.add_app(u"C:\\Program Files\\App\\app.exe", u"App"));
    ASSERT_TRUE(fw.add_app(u"C:\\Program Files\\App\\app.exe", u"App again"));   // already there
    ASSERT_EQ(policy.rules().size(), 1u);
    const rule r = policy.rules()[0];
    EXPECT_EQ(cl::to_utf8(r.name), "App");
    EXPECT_TRUE(fw.rule_is_active(r));
    EXPECT_TRUE(fw.has_app_rule(u"C:\\Program Files\\App\\app.exe"));
    EXPECT_FALSE(fw.has_app_rule(u"c:\\program files\\app\\app.exe"));   // case counts
    EXPECT_FALSE(fw.has_app_rule(u"C:\\Program Files\\App\\app.ex"));
    EXPECT_FALSE(fw.has_port_rule(0, true));   // an application rule covers no port
    EXPECT_TRUE(fw.remove_app_rule(u"C:\\Program Files\\App\\app.exe"));
    EXPECT_TRUE(policy.rules().empty());
}

TEST_F(wfirewall, rules_by_name)
{
    EXPECT_FALSE(fw.get_rule(u"Korvalune ICMPv6 responses"));
    EXPECT_TRUE(fw.add_rule(u"Korvalune ICMPv6 responses", [](rule& r) {
        r.enabled = true;
        r.protocol = 58;
        r.icmp_types_and_codes = u"1:*,3:*,4:*";
    }));
    EXPECT_TRUE(fw.add_port(80, true, u"Web"));
    const auto icmp = fw.get_rule(u"Korvalune ICMPv6 responses");
    ASSERT_TRUE(icmp);
    EXPECT_EQ(icmp->protocol, 58);
    EXPECT_EQ(icmp->profiles, 7);
    EXPECT_EQ(cl::to_utf8(icmp->icmp_types_and_codes), "1:*,3:*,4:*");
    // An ICMPv6 rule covers no port; removing the port's rule keeps it.
    EXPECT_TRUE(fw.remove_port_rule(80, true));
    EXPECT_TRUE(fw.get_rule(u"Korvalune ICMPv6 responses"));
    EXPECT_TRUE(fw.remove_rule_by_name(u"Korvalune ICMPv6 responses"));
    EXPECT_TRUE(policy.rules().empty());
    EXPECT_TRUE(fw.remove_rule_by_name(u"none"));
    // Without a policy nothing is done.
    fw.release();
    EXPECT_FALSE(fw.add_port(80, true, u"Web"));
    EXPECT_FALSE(fw.remove_rule_by_name(u"none"));
    EXPECT_FALSE(fw.is_enabled());
}

TEST_F(wfirewall, switching_per_profile)
{
    EXPECT_TRUE(fw.is_enabled());
    // On only in the domain profile: the whole mask reads as off, so
    // switching it off changes nothing.
    ASSERT_TRUE(policy.put_firewall_enabled(2, false));
    ASSERT_TRUE(policy.put_firewall_enabled(4, false));
    EXPECT_FALSE(fw.is_enabled());
    EXPECT_TRUE(fw.set_enabled(false));
    bool on = false;
    ASSERT_TRUE(policy.get_firewall_enabled(1, on));
    EXPECT_TRUE(on);
    // Switching on turns on every profile of the mask.
    EXPECT_TRUE(fw.set_enabled(true));
    for (int32_t p : {1, 2, 4}) {
        ASSERT_TRUE(policy.get_firewall_enabled(p, on));
        EXPECT_TRUE(on) << p;
    }
    // A mask of one profile looks at that one only.
    cl::wfirewall_vista private_only;
    ASSERT_TRUE(private_only.init(2));
    ASSERT_TRUE(private_only.set_enabled(false));
    EXPECT_FALSE(private_only.is_enabled());
    EXPECT_FALSE(fw.is_enabled());
    ASSERT_TRUE(policy.get_firewall_enabled(1, on));
    EXPECT_TRUE(on);
    cl::wfirewall_vista empty_mask;
    ASSERT_TRUE(empty_mask.init(0));
    EXPECT_TRUE(empty_mask.is_enabled());
}

}  // namespace
