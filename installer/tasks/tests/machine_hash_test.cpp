// machine_hash_test.cpp: the machine hash's digest, its value in the
// product key, the processor texts, and the primary card
// chosen among cards made in a network namespace of the test's own.
#include "installer/tasks/machine_hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "common/format/format.h"
#include "common/registry/winreg_key.h"
#include "installer/tasks/tests/setup_fixture.h"

namespace {

using machine_hash_test = setup_fixture;

TEST_F(machine_hash_test, digest_of_a_text_reads_its_first_bytes_little_endian)
{
    EXPECT_EQ(cl::format(u"%016x", setup::machine_hash_of_text(u"xyz")), u"b7d9efe1da245bc8");
    EXPECT_EQ(cl::format(u"%016x", setup::machine_hash_of_text(u"")), u"04b2008fd98c1dd4");
}

TEST_F(machine_hash_test, processor_texts)
{
    cl::cpuid_info cpu;
    cpu.max_leaf = 0x16;
    cpu.leaf1[0] = 0x906EA;
    cpu.vendor_code = cl::vendor_intel;
    EXPECT_EQ(setup::cpu_signature_text(cpu), "06_9eh");
    EXPECT_EQ(setup::cpu_id_text(cpu), "0906eah");
    cpu.max_leaf = 0;
    EXPECT_EQ(setup::cpu_signature_text(cpu), "00_00h");
}

TEST_F(machine_hash_test, the_hash_is_kept_in_the_product_key_while_wanted)
{
    const std::u16string key_path = u"Software\\Tumo\\Korvalune";
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_create(key, key_path.c_str(), win::hkey_local_machine, 0, win::key_all_access));
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, key_path.c_str(), u"hash", u"old"));
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, key_path.c_str(), u"hash4", u"0123456789abcdef"));
    setup::machine_hash record;
    record.key_path = key_path;
    setup::machine_hash_reset(record, true);
    EXPECT_EQ(record.hash, u"0123456789abcdef");
    EXPECT_EQ(setup::machine_hash_query_param(record), u"&hash4=0123456789abcdef");
    std::u16string text;
    EXPECT_FALSE(cl::winreg_query_string(key, u"hash", text));

    setup::machine_hash_reset(record, false);
    EXPECT_TRUE(record.hash.empty());
    EXPECT_EQ(setup::machine_hash_query_param(record), u"");
    EXPECT_FALSE(cl::winreg_query_string(key, u"hash4", text));

    setup::machine_hash_reset(record, true);   // none stored: made and kept
    ASSERT_EQ(record.hash.size(), 16u);
    EXPECT_EQ(record.hash, cl::format(u"%016x", setup::machine_hash_of_text(setup::machine_id_text())));
    EXPECT_TRUE(cl::winreg_query_string(key, u"hash4", text));
    EXPECT_EQ(text, record.hash);
}

// Runs the probe in a network namespace of its own holding the cards the
// script makes (veth pairs: the far ends get random, locally administered
// addresses); the namespace goes with the probe.
std::string probe_among(const std::string& cards)
{
    const std::string command =
        "unshare -n sh -c '" + cards + " exec " + std::string(MACHINE_HASH_PROBE) + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
    return out;
}

TEST_F(machine_hash_test, the_primary_card_is_the_lowest_registered_ethernet_address)
{
    if (::geteuid() != 0 || std::system("command -v unshare >/dev/null && command -v ip >/dev/null") != 0)
        GTEST_SKIP() << "needs root, unshare and ip to make network cards in a namespace of its own";
    const std::string cards =
        "ip link add kvb type veth peer name kvbp && ip link set kvb address 00:1b:21:00:00:09 &&"
        " ip link add kva type veth peer name kvap && ip link set kva address 00:1b:21:00:00:02 &&"
        " ip link add kvlocal type veth peer name kvlp && ip link set kvlocal address 02:00:00:00:00:01 &&"
        " ip link add kvother type veth peer name kvop && ip link set kvother address 00:00:00:00:00:01 &&";
    EXPECT_EQ(probe_among(cards), "[]\n");   // no card registered
    const std::u16string cards_key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\";
    const std::pair<const char16_t*, const char16_t*> registered[] = {{u"1", u"KVB"}, {u"2", u"KVLOCAL"}, {u"3", u""}};
    for (const auto& [sub, service] : registered)
        ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, (cards_key + sub).c_str(), u"ServiceName", service));
    EXPECT_EQ(probe_among(cards), "[00:1b:21:00:00:09]\n");   // the locally administered card never counts
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, (cards_key + u"4").c_str(), u"ServiceName", u"KVA"));
    EXPECT_EQ(probe_among(cards), "[00:1b:21:00:00:02]\n");   // the lower of two registered cards
}

}  // namespace
