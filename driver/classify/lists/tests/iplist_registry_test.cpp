// iplist_registry_test.cpp: lists read from the [iplist] sections of
// settings.ini and user.ini at the driver's settings load, their references
// and lifetimes across reloads, "showiplists", and the home network.
#include "driver/classify/lists/iplist_registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "common/address/address_parse.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/port/command_routing.h"
#include "driver/module/tests/driver_start_fixture.h"
#include "driver/control/tests/standin_recorder.h"

namespace {
using start_test::started_driver;

// Collects what a print function writes into a string. The sink writes through a pointer to text,
// so the object has to stay where it was built, and the destructor takes the sink off the list
// before the members are destroyed.
struct reply_text {
    std::string text;
    cl::string_trace sink{&text};
    cl::tracer list;
    reply_text() { cl::tracer_add(&list, &sink); }
    ~reply_text() { cl::tracer_remove(&list, &sink); }
};

// Binary mode keeps the line ends exactly as the tests spell them, and the parent folders are
// created first, so a path such as lists/a.txt needs no preparation.
void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Parses through a local copy of the pointer, which leaves the caller's text whole for the
// message. A failed parse only records a failure; the test goes on with whatever the address then
// holds.
cl::ip_adr v4(const char* text)
{
    const char* p = text;
    cl::ip_adr a;
    EXPECT_TRUE(cl::parse_ipv4_a(p, a)) << text;
    return a;
}

cl::dual_ip_adr dual(const char* text)
{
    const char* p = text;
    cl::dual_ip_adr a;
    EXPECT_TRUE(cl::parse_dual_ip(p, a)) << text;
    return a;
}

// Prints the whole registry with each list's pointer replaced by P, so that tests can compare the
// complete text, including the order of the lists under a name.
std::string print_lists()
{
    reply_text reply;
    iplists_print(&reply.list);
    // List addresses differ from run to run.
    return std::regex_replace(reply.text, std::regex("  [0-9a-fA-Fx]+, active"), "  P, active");
}

// A list of the given IPv4 and IPv6 ranges, built as a load builds it.
std::unique_ptr<iplist> make_list(std::vector<ipv4_range> r4, std::vector<ipv6_range> r6 = {})
{
    // Nothing is sorted or merged here, so callers pass ranges that are already ascending and
    // disjoint.
    auto list = std::make_unique<iplist>();
    list->ranges.v4 = std::move(r4);
    list->ranges.v6 = std::move(r6);
    return list;
}

// The registry is one object for the whole process. Emptying it before and after each test keeps
// lists from leaking into the next one, whichever order the tests run in.
struct fresh_registry : ::testing::Test {
    void SetUp() override { iplists_destroy(); }
    void TearDown() override { iplists_destroy(); }
};
}  // namespace

TEST_F(fresh_registry, settings_load_reads_lists_from_both_ini_files)
{
    // The driver object is made first only to learn its data folder; the files must be in place
    // before the start and the first request below, since that request reads them.
    started_driver drv(false);
    const std::filesystem::path data = drv.data_dir();
    // Covers the accepted spellings, with and without spaces around the equals sign, next to
    // entries that must give no list: a comment, a missing name, an empty value and a line without
    // an equals sign. The home network part mixes two good ranges with a line that is no range and
    // a range whose end lies below its start.
    write_file(data / "settings.ini",
               "[iplist]\r\n; a comment = x\r\nblock = lists\\a.txt\r\nblock=b.p2p\r\n=nameless.txt\r\nempty=\r\n"
               "no equals sign\r\nsix=six.txt\r\n"
               "[homenet]\r\n192.168.0.0 - 192.168.255.255\r\nnot a range\r\n10.0.0.9 - 10.0.0.1\r\n"
               "fd00:: - fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\r\n");
    // The same name in the second file adds to the list of the first instead of replacing it, and
    // a file that does not exist must not spoil the ranges already read.
    write_file(data / "user.ini", "[iplist]\r\nblock=missing.txt\r\n");
    write_file(data / "lists" / "a.txt", "# eMule\n10.0.0.0 - 10.0.0.255 , 0 , a\n");
    write_file(data / "b.p2p", "b:10.0.1.0-10.0.1.255\nc:10.0.2.0-10.0.2.255\n");
    write_file(data / "six.txt", "2001:db8:: - 2001:db8::ffff\n");
    ASSERT_EQ(drv.start(), nt::status::success);
    EXPECT_EQ(drv.control(0x80002030), nt::status::success);   // the first request loads the settings

    const std::string trace = drv.trace_text();
    const std::string dir = "C:\\ProgramData\\Korvalune\\";
    // Each text must run to the end of its trace line, as the search includes the line end. The
    // order of the lines is not checked.
    for (const std::string& line : std::vector<std::string>{
             "reading file '" + dir + "lists\\a.txt' for list 'block'...",
             "2 lines read (emule format), 1 lines ignored",
             "reading file '" + dir + "b.p2p' for list 'block'...",
             "2 lines read (protowall format), 0 lines ignored",
             "reading file '" + dir + "missing.txt' for list 'block'...",
             "Error 0xc0000034",
             "The file does not exist.",   // the status's description, not only its code
             "sorted & optimized 'block': 2 IPv4 entries removed",
             "1 entries total (1 kb memory)",
             "sorted & optimized 'six': 0 IPv6 entries removed",
             "homenet read: 1 IPv4 and 1 IPv6 entries",
         })
        EXPECT_NE(trace.find(" " + line + "\r\n"), std::string::npos) << line << "\n" << trace;
    EXPECT_EQ(trace.find("nameless"), std::string::npos);

    // Three files made one list of one merged range; the IPv6-only list is
    // listed but not handed out.
    EXPECT_EQ(print_lists(), "block: \n  P, active 1, refcnt 0, 1 entries\nsix: \n  P, active 1, refcnt 0, 0 entries\n");
    iplist* block = iplist_acquire(u"block");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(iplist_acquire(u"six"), nullptr);
    EXPECT_EQ(iplist_acquire(u"Block"), nullptr);   // names are compared exactly
    EXPECT_TRUE(iplist_contains_v4(block, v4("10.0.1.7")));
    EXPECT_FALSE(iplist_contains_v4(block, v4("10.0.3.0")));
    iplist_release(block);

    EXPECT_TRUE(homenet_contains(dual("192.168.7.1")));          // IPv4-mapped: the IPv4 ranges
    EXPECT_FALSE(homenet_contains(dual("10.0.0.5")));            // the reversed range was dropped
    EXPECT_FALSE(homenet_contains(dual("::192.168.7.1")));        // another form: the IPv6 ranges
    EXPECT_TRUE(homenet_contains(dual("fd12::1")));
    reply_text shown;
    homenet_print(&shown.list);
    EXPECT_EQ(shown.text, "192.168.0.0 - 192.168.255.255\nfd00:: - fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n");
}

TEST_F(fresh_registry, a_reload_keeps_held_lists_until_released_and_purged)
{
    iplist_registry& reg = the_iplist_registry();
    iplist_map first;
    first[u"ads"] = make_list({{10, 20}});
    reg.install(std::move(first));
    iplist* old_list = iplist_acquire(u"ads");
    ASSERT_NE(old_list, nullptr);
    // A second acquire hands out the same object and counts again, so the list now needs two
    // releases.
    iplist* again = iplist_acquire(u"ads");
    EXPECT_EQ(again, old_list);

    // The second load of the name: filters parsed again get the new list.
    iplist_map second;
    // Installing a map that has the name again makes the held list inactive instead of freeing it,
    // as the two references still point into it. The new list is placed behind it under the same
    // name.
    second[u"ads"] = make_list({{30, 40}, {50, 60}});
    reg.install(std::move(second));
    EXPECT_EQ(print_lists(), "ads: \n  P, active 0, refcnt 2, 1 entries\n  P, active 1, refcnt 0, 2 entries\n");
    iplist* fresh = iplist_acquire(u"ads");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old_list);
    EXPECT_TRUE(iplist_contains_v4(old_list, ipv4_from_number(15)));   // held lists stay as they were
    EXPECT_TRUE(iplist_contains_v4(fresh, ipv4_from_number(55)));

    // Drops one of the two references. The purge must leave the inactive list alone while the
    // other one remains.
    iplist_release(old_list);
    iplists_purge();
    EXPECT_EQ(print_lists(), "ads: \n  P, active 0, refcnt 1, 1 entries\n  P, active 1, refcnt 1, 2 entries\n");
    // With the last reference gone the purge frees the old list, so neither old_list nor again may
    // be used from here on. The active list stays.
    iplist_release(again);
    iplists_purge();
    EXPECT_EQ(print_lists(), "ads: \n  P, active 1, refcnt 1, 2 entries\n");

    // A load without the name leaves it inactive; a purge frees it once
    // unreferenced, and the name stays with an empty sequence.
    reg.install({});
    // The list is still in memory through the reference in fresh, but an inactive list is no
    // longer handed out.
    EXPECT_EQ(iplist_acquire(u"ads"), nullptr);
    iplist_release(fresh);
    iplists_purge();
    EXPECT_EQ(print_lists(), "ads: \n");
    iplist_release(nullptr);   // nothing
}

TEST_F(fresh_registry, lists_without_ipv4_ranges_are_not_handed_out)
{
    EXPECT_EQ(print_lists(), "no iplists loaded.\n");
    EXPECT_EQ(iplist_acquire(u"nothing"), nullptr);
    iplist_map lists;
    lists[u"empty"] = make_list({});
    // The entry count printed below covers IPv4 ranges only, so this list shows 0 entries although
    // it holds one IPv6 range.
    lists[u"v6only"] = make_list({}, {{1, 2}});
    the_iplist_registry().install(std::move(lists));
    EXPECT_EQ(iplist_acquire(u"empty"), nullptr);
    EXPECT_EQ(iplist_acquire(u"v6only"), nullptr);
    EXPECT_EQ(print_lists(), "empty: \n  P, active 1, refcnt 0, 0 entries\nv6only: \n  P, active 1, refcnt 0, 0 entries\n");
    // A condition that got no list finds no address in it.
    EXPECT_FALSE(iplist_contains_v4(nullptr, v4("1.2.3.4")));
    EXPECT_FALSE(iplist_contains_v6(nullptr, cl::ipv6_adr{}));
}

TEST_F(fresh_registry, lookups_in_network_byte_order)
{
    iplist_map lists;
    // Two ranges with a hole at 10.0.1.x, so that a lookup has to choose between them and can also
    // fall between them.
    lists[u"l"] = make_list({{ipv4_number(v4("10.0.0.0")), ipv4_number(v4("10.0.0.255"))},
                             {ipv4_number(v4("10.0.2.0")), ipv4_number(v4("10.0.2.255"))}});
    the_iplist_registry().install(std::move(lists));
    iplist* l = iplist_acquire(u"l");
    ASSERT_NE(l, nullptr);
    // The rows test both inclusive ends of the first range, the inside of the second, the hole,
    // and the address just below the lowest start.
    struct row {
        const char* address;
        bool in;
    };
    for (const row& r : {row{"10.0.0.0", true}, row{"10.0.0.255", true}, row{"10.0.2.7", true},
                         row{"10.0.1.1", false}, row{"9.255.255.255", false}}) {
        cl::ip_adr a = v4(r.address);
        uint32_t wire = 0;
        std::memcpy(&wire, a.b.data(), 4);
        EXPECT_EQ(iplist_contains_v4(l, a), r.in) << r.address;
        EXPECT_EQ(iplist_contains_v4(l, wire), r.in) << r.address;
    }
    iplist_release(l);
}

TEST_F(fresh_registry, reload_rereads_changed_files_and_notifies_the_ports)
{
    started_driver drv(false);
    const std::filesystem::path data = drv.data_dir();
    write_file(data / "settings.ini", "[iplist]\r\nl=l.txt\r\n");
    write_file(data / "l.txt", "1.0.0.0 - 1.0.0.9\n");
    ASSERT_EQ(drv.start(), nt::status::success);
    EXPECT_EQ(drv.control(0x80002030), nt::status::success);
    // This reference keeps the first version of the list alive across the reload, so that both
    // versions show up in the print below.
    iplist* held = iplist_acquire(u"l");
    ASSERT_NE(held, nullptr);

    write_file(data / "l.txt", "2.0.0.0 - 2.0.0.9\n3.0.0.0 - 3.0.0.9\n");
    // List m names the same file as l; the file is read for each list that names it, and each gets
    // its own 2 entries.
    write_file(data / "settings.ini", "[iplist]\r\nl=l.txt\r\nm=l.txt\r\n");
    reply_text reply;
    // Clears what the start and the first load recorded, so that the comparison below sees the
    // reload's notifications alone.
    standin_log().notifications.clear();
    EXPECT_TRUE(iplists_reload(&reply.list));
    // Every port is told that the settings were reloaded (code 6).
    EXPECT_EQ(standin_log().notifications, (std::vector<std::pair<int, int>>{{6, 0}}));
    EXPECT_NE(reply.text.find("reading file 'C:\\ProgramData\\Korvalune\\l.txt' for list 'm'...\n"),
              std::string::npos)
        << reply.text;
    EXPECT_EQ(print_lists(), "l: \n  P, active 0, refcnt 1, 1 entries\n  P, active 1, refcnt 0, 2 entries\n"
                             "m: \n  P, active 1, refcnt 0, 2 entries\n");
    iplist_release(held);
}
