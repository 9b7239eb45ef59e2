// prog_table_test.cpp: program ids and bit sets, snapshot deliveries (also
// through the "tcpview" call of a program), the program lookups (also as the
// connection analysis asks them), and the commands "prognames", "tvstat" and
// "foreground_pid".
#include "driver/classify/lists/prog_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/address/address_parse.h"
#include "common/format/format.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/classify/lists/program_access.h"
#include "driver/common/tcp_con.h"
#include "driver/common/udp_con.h"
#include "driver/control/global_settings.h"
#include "driver/control/kernel_user_sharer.h"
#include "driver/control/sh_event.h"
#include "driver/port/tests/command_fixture.h"
#include "driver/control/tests/shares_fixture.h"

namespace {
// Gives print functions a tracer list whose output lands in a string. Constructor and destructor
// pair the registration, so the sink is off the list before it is destroyed.
struct reply_text {
    std::string text;
    cl::string_trace sink{&text};
    cl::tracer list;
    reply_text() { cl::tracer_add(&list, &sink); }
    ~reply_text() { cl::tracer_remove(&list, &sink); }
};

std::string names_of(prog_table& t)
{
    reply_text reply;
    t.print_names(&reply.list);
    return reply.text;
}

cl::dual_ip_adr dual(const char* text)
{
    const char* p = text;
    cl::dual_ip_adr a;
    EXPECT_TRUE(cl::parse_dual_ip(p, a)) << text;
    return a;
}

// Swaps the two bytes of a port to network order on a little-endian machine. The shifts are done
// in int, and the cast cuts off the excess: 443 is 0x01bb, the sum of the shifts is 0x1bb01, and
// 0xbb01 remains.
uint16_t wire_port(uint16_t port)
{
    return uint16_t(port >> 8 | port << 8);
}

// One snapshot record as user mode writes it.
struct record {
    // Starts as all zeros, so fields that a test leaves out read as 0 and a short name is
    // terminated. The offsets used below are: local address 0, local port 16, remote address 20,
    // remote port 36, pid 40, state 44, name 48, flags 568.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(process_record_size, 0);

    // The type of the value decides how many bytes are written, which is why the ports name
    // uint16_t explicitly: a wider type would run over the bytes behind the field. The offset is
    // not checked against the size.
    template <typename T>
    void put(size_t at, T value) { std::memcpy(bytes.data() + at, &value, sizeof value); }
    void name(std::u16string_view text)
    {
        // A longer name is cut to the field and then has no terminator. The field's 260 units take
        // 520 bytes, from 48 up to the flags at 568.
        std::memcpy(bytes.data() + 48, text.data(), std::min<size_t>(text.size(), snapshot_name_units) * 2);
    }

    static record udp(const char* local, uint16_t port, uint32_t pid, std::u16string_view image, bool fresh = true)
    {
        record r;
        cl::dual_ip_adr a = dual(local);
        std::memcpy(r.bytes.data(), a.b.data(), 16);
        r.put<uint16_t>(16, wire_port(port));
        r.put<uint32_t>(40, pid);
        r.name(image);
        // Without the flag the record stands for a connection that user mode has reported before
        // and that has not changed.
        r.bytes[568] = fresh ? snapshot_flag_new : 0;
        return r;
    }
    static record tcp(const char* local, uint16_t lport, const char* remote, uint16_t rport, uint32_t state,
                      uint32_t pid, std::u16string_view image)
    {
        // Builds on the UDP record, which fills the local end, the pid, the name and the new flag.
        // The TCP flag must therefore be added with an or; an assignment would lose the new flag.
        record r = udp(local, lport, pid, image);
        cl::dual_ip_adr b = dual(remote);
        std::memcpy(r.bytes.data() + 20, b.b.data(), 16);
        r.put<uint16_t>(36, wire_port(rport));
        r.put<uint32_t>(44, state);
        r.bytes[568] |= snapshot_flag_tcp;
        return r;
    }
    static record stats(uint32_t taken, uint32_t tcp, uint32_t udp, uint32_t trigger, uint32_t delayed)
    {
        // The counters lie where other records have their addresses; only the flag at 568 tells
        // the two kinds apart. The new flag is not set, and the counters are taken in all the
        // same.
        record r;
        r.put(0, taken);
        r.put(4, tcp);
        r.put(8, udp);
        r.put(12, trigger);
        r.put(16, delayed);
        r.bytes[568] = snapshot_flag_statistics;
        return r;
    }
};

// Lays the records end to end without gaps, as one delivery holds them.
std::vector<uint8_t> join(const std::vector<record>& records)
{
    std::vector<uint8_t> out;
    for (const record& r : records)
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    return out;
}

// The table is given the number of records, not of bytes, and a statistics record counts as one of
// them.
void deliver(prog_table& t, const std::vector<record>& records)
{
    std::vector<uint8_t> bytes = join(records);
    t.update(bytes.data(), records.size());
}

// The key holds its ports in network order like the records do, so the two can be compared
// directly.
prog_con_key tcp_key(const char* local, uint16_t lport, const char* remote, uint16_t rport)
{
    prog_con_key k;
    k.local = dual(local);
    k.local_port = wire_port(lport);
    k.remote = dual(remote);
    k.remote_port = wire_port(rport);
    return k;
}
}  // namespace

TEST(prog_table, a_fresh_table_lists_its_fixed_names_in_name_order)
{
    // Ids 0 to 2 have fixed names. Id 3 is taken as well but is missing from the list, so the
    // first name added gets 4.
    prog_table t;
    EXPECT_EQ(names_of(t), "  1 none\n  2 routed\n  0 unknown\n");
    EXPECT_EQ(t.name_by_id(3), u"???");
    EXPECT_EQ(t.name_by_id(0), u"unknown");
    {
        // find_or_add is called with the table's lock held; the inner scope gives the lock back
        // before the next lookup by id.
        cl::mutex_auto guard(&t.lock);
        EXPECT_EQ(t.find_or_add(u"???"), 4u);   // never found by name
    }
    EXPECT_EQ(t.name_by_id(4), u"???");
}

TEST(prog_table, names_get_ids_and_bits)
{
    prog_table t;
    // The rows depend on their order, as each new name takes the next free id from 4 on. The
    // warning looks for a dot behind the last backslash or colon: c:prog.1 passes, while a dot in
    // the folder, as in c:\dir.x\prog, or before the colon, as in a.b:c, does not count.
    struct row {
        std::u16string name;
        bool star_allowed;
        uint32_t bit;
        std::string warning;
    };
    const row rows[] = {
        {u"firefox.exe", false, 4, ""},
        {u"game", false, 5, "warning: extension missing from program name 'game'\n"},
        {u"none", false, 1, ""},
        {u"routed", false, 2, ""},
        {u"unknown", false, 0, ""},
        {u"*", true, 1, ""},
        {u"*", false, 6, "warning: extension missing from program name '*'\n"},
        {u"FireFox.exe", false, 7, ""},                 // case matters
        {u"firefox.exe", false, 4, ""},
        {u"c:\\dir.x\\prog", false, 8, "warning: extension missing from program name 'c:\\dir.x\\prog'\n"},
        {u"c:prog.1", false, 9, ""},
        {u"a.b:c", false, 10, "warning: extension missing from program name 'a.b:c'\n"},
    };
    for (const row& r : rows) {
        reply_text reply;
        prog_bit_set bits = t.list_to_bits({r.name}, &reply.list, r.star_allowed);
        EXPECT_EQ(reply.text, r.warning) << cl::format("%?", r.name);
        // A set is only as long as its highest id needs: id 4 gives 5 bits, and id 0 still gives
        // 1.
        EXPECT_EQ(bits.size(), std::max<size_t>(1, r.bit + 1));
        for (uint32_t id = 0; id < bits.size(); ++id)
            EXPECT_EQ(bits.test(id), id == r.bit) << id;
        // Id 0 can be set in the bits yet never matches, so a filter that names "unknown" does not
        // catch programs whose owner was not found.
        EXPECT_EQ(bits.matches(r.bit), r.bit != 0);
    }
    // Name order is UTF-16 code unit order.
    EXPECT_EQ(names_of(t), "  6 *\n  7 FireFox.exe\n 10 a.b:c\n  8 c:\\dir.x\\prog\n  9 c:prog.1\n"
                           "  4 firefox.exe\n  5 game\n  1 none\n  2 routed\n  0 unknown\n");
    // An id that was never given out yields the name of id 0 instead of reading behind the table.
    EXPECT_EQ(t.name_by_id(1000), u"unknown");

    reply_text reply;
    // The std::set has already dropped the second a.exe and sorted the rest. Ten names stand at
    // ids up to 10, so the two new ones get 11 and 12.
    prog_bit_set set = t.set_to_bits({u"b.exe", u"a.exe", u"a.exe"}, &reply.list, true);
    EXPECT_TRUE(set.test(11) && set.test(12));   // set order: a.exe first
    EXPECT_EQ(t.name_by_id(11), u"a.exe");
    // Testing a bit behind the end of the set answers false.
    EXPECT_FALSE(set.test(1000));
}

TEST(prog_table, deliveries_fill_the_maps_and_count)
{
    prog_table t;
    // The three spellings of "any address" belong in the map by port, the bound address in the map
    // by address and port. The TCP rows run through the states, of which 2 and 11 are left out.
    deliver(t, {record::stats(2, 3, 4, 5, 6),
                record::udp("0.0.0.0", 53, 10, u"DNS.EXE"),
                record::udp("::ffff:0.0.0.0", 54, 11, u"dns2.exe"),
                record::udp("::", 55, 12, u"dns3.exe"),
                record::udp("192.168.1.5", 53, 13, u"Bound.Exe"),
                record::tcp("192.168.1.5", 50000, "1.2.3.4", 443, 5, 14, u"[System Process]"),
                record::tcp("192.168.1.5", 50001, "1.2.3.4", 443, 2, 15, u"listen.exe"),     // listen: skipped
                record::tcp("192.168.1.5", 50002, "1.2.3.4", 443, 11, 16, u"wait.exe"),      // time-wait: skipped
                record::tcp("192.168.1.5", 50003, "1.2.3.4", 443, 3, 17, u"syn.exe"),
                record::tcp("192.168.1.5", 50004, "1.2.3.4", 443, 10, 18, u"lastack.exe")});
    // Four UDP records and three of the five TCP records: 4 + 3 = 7. The statistics record makes
    // no entry.
    EXPECT_EQ(t.map_entries(), 7u);
    const uint32_t dns = t.find_udp(dual("10.9.9.9"), wire_port(53)).prog_id;
    EXPECT_EQ(t.name_by_id(dns), u"dns.exe");   // ASCII capitals lowered
    // Ids follow the order of the records, so the second name comes directly after the first.
    EXPECT_EQ(t.find_udp(dual("10.9.9.9"), wire_port(54)), (prog_owner{dns + 1, 11}));
    // Port 53 has two owners here. The entry for the exact address wins over the one for the port
    // alone.
    EXPECT_EQ(t.name_by_id(t.find_udp(dual("192.168.1.5"), wire_port(53)).prog_id), u"bound.exe");
    EXPECT_EQ(t.find_udp(dual("10.9.9.9"), wire_port(99)), prog_owner{});
    prog_owner sys = t.find_tcp(tcp_key("192.168.1.5", 50000, "1.2.3.4", 443));
    // The image name "[System Process]" is stored as "system".
    EXPECT_EQ(t.name_by_id(sys.prog_id), u"system");
    EXPECT_EQ(sys.pid, 14u);
    EXPECT_EQ(t.find_tcp(tcp_key("192.168.1.5", 50001, "1.2.3.4", 443)), prog_owner{});
    EXPECT_EQ(t.find_tcp(tcp_key("192.168.1.5", 50002, "1.2.3.4", 443)), prog_owner{});
    EXPECT_NE(t.find_tcp(tcp_key("192.168.1.5", 50003, "1.2.3.4", 443)).prog_id, 0u);
    EXPECT_NE(t.find_tcp(tcp_key("192.168.1.5", 50004, "1.2.3.4", 443)).prog_id, 0u);

    // A second small delivery: only new or changed records apply.
    deliver(t, {record::stats(1, 1, 1, 7, 8), record::udp("0.0.0.0", 60, 20, u"old.exe", false),
                record::udp("0.0.0.0", 61, 21, u"new.exe", true)});
    // Two connection records are fewer than half of the 7 entries, but a table this small is not
    // rebuilt, so the record without the new flag is ignored.
    EXPECT_EQ(t.find_udp(dual("1.1.1.1"), wire_port(60)), prog_owner{});
    EXPECT_EQ(t.find_udp(dual("1.1.1.1"), wire_port(61)).pid, 21u);
    // The query counters are raised from outside the table; 1234 is large enough to show the
    // thousands separator in the print.
    t.tcp_query_events += 3;
    t.udp_query_events += 1234;

    reply_text reply;
    t.print_stats(&reply.list, 3725);
    // Snapshots and queried tables add up over the deliveries: 2 + 1, 3 + 1 and 4 + 1. The two
    // procedure call counters are replaced by the latest values, 7 and 8. The updated infos count
    // applied records only, 3 for TCP and 4 + 1 for UDP, and 3725 seconds are 62 * 60 + 5.
    EXPECT_EQ(reply.text, "\nTCPview statistics:\n\n"
                          "Korvalune uptime               62m 5s (3,725 secs)\n"
                          "Trigger procedure calls        7\n"
                          "Delayed procedure calls        8\n"
                          "Process snapshorts taken       3\n"
                          "TCP tables queried             4\n"
                          "UDP tables queried             5\n"
                          "TCPview infos delivered        2\n"
                          "TCP connection infos updated   3\n"
                          "UDP connection infos updated   5\n"
                          "TCP query events               3\n"
                          "UDP query events               1,234\n");
}

TEST(prog_table, a_short_delivery_to_a_large_table_rebuilds_it)
{
    prog_table t;
    std::vector<record> many;
    for (uint16_t port = 1; port <= 150; ++port)
        many.push_back(record::udp("0.0.0.0", port, port, u"many.exe"));
    // One entry for each port, so the table is large enough for the rebuild rule to apply.
    deliver(t, many);
    EXPECT_EQ(t.map_entries(), 150u);

    // 80 unchanged records: not fewer than half, nothing applies.
    std::vector<record> same;
    for (uint16_t port = 1; port <= 80; ++port)
        same.push_back(record::udp("0.0.0.0", port, port, u"many.exe", false));
    // Half of the 150 entries is 75, and 80 records reach that, so the delivery is taken as a list
    // of changes and the 70 ports it does not name are kept.
    deliver(t, same);
    EXPECT_EQ(t.map_entries(), 150u);

    // 40 records, none marked new: the maps are emptied and all 40 apply.
    std::vector<record> few;
    for (uint16_t port = 1000; port < 1040; ++port)
        few.push_back(record::udp("0.0.0.0", port, 7, u"few.exe", false));
    // 40 is below 75, so the delivery is taken as the complete state. The new flag is then
    // ignored, since a record skipped for lacking it would be lost with the old entries.
    deliver(t, few);
    EXPECT_EQ(t.map_entries(), 40u);
    EXPECT_EQ(t.find_udp(dual("1.1.1.1"), wire_port(1)), prog_owner{});
    EXPECT_EQ(t.find_udp(dual("1.1.1.1"), wire_port(1039)).pid, 7u);
}

TEST(prog_table, image_names_end_at_their_field)
{
    prog_table t;
    record full = record::udp("0.0.0.0", 9, 1, std::u16string(300, u'X'));   // 260 units, no NUL
    full.bytes[568] = snapshot_flag_new;
    // Were the name read one unit too far, this byte together with the flags would form a 261st
    // character that is not zero.
    full.bytes[569] = 'Y';   // the flags and pad behind the field are not part of the name
    deliver(t, {full});
    EXPECT_EQ(t.name_by_id(t.find_udp(dual("1.1.1.1"), wire_port(9)).prog_id), std::u16string(260, u'x'));
}

TEST(prog_table, foreground_pid_only_while_detection_is_on)
{
    prog_table t;
    // -1 stands for no foreground program and is the value before the first report.
    EXPECT_EQ(t.foreground_pid.load(), -1);
    t.set_foreground(42, false);
    EXPECT_EQ(t.foreground_pid.load(), -1);
    t.set_foreground(42, true);
    EXPECT_EQ(t.foreground_pid.load(), 42);
}

namespace {
// The driver's statics with commands as the control device sends them.
using command_test::driver_fixture;
}  // namespace

TEST(prog_commands, prognames_tvstat_and_foreground_pid)
{
    driver_fixture drv;
    EXPECT_EQ(drv.command("prognames"), "  1 none\n  2 routed\n  0 unknown\n");

    // Names from filters and slots, narrow or wide, enter the one table.
    reply_text reply;
    // The star sorts before the name and, being allowed here, becomes the bit of "none" without
    // taking an id, so narrow.exe gets 4.
    prog_bit_set a = prog_set_to_bits(std::set<std::string>{"narrow.exe", "*"}, &reply.list, true);
    // The wide spelling finds the entry that the narrow one made, so filters and slots agree on
    // the id.
    prog_bit_set b = prog_list_to_bits(std::vector<std::u16string>{u"narrow.exe"}, &reply.list, false);
    EXPECT_EQ(reply.text, "");
    EXPECT_TRUE(a.test(prog_id_none) && a.test(4) && b.test(4));
    EXPECT_EQ(program_name_by_id(4), u"narrow.exe");
    EXPECT_EQ(program_name_by_id(1000000), u"unknown");
    EXPECT_EQ(drv.command("prognames"), "  4 narrow.exe\n  1 none\n  2 routed\n  0 unknown\n");
    const std::string stats = drv.command("tvstat");
    // The command road removes the line feed that leads the reply.
    EXPECT_EQ(stats.rfind("TCPview statistics:\n\nKorvalune uptime               ", 0), 0u) << stats;
    EXPECT_NE(stats.find("\nTCPview infos delivered        0\n"), std::string::npos) << stats;

    global_settings* settings = the_global_settings();
    ASSERT_NE(settings, nullptr);
    // The command reads this setting when it runs. While it is off the command still succeeds with
    // an empty reply, but the pid is not taken.
    settings->fg_detect = false;
    EXPECT_EQ(drv.command("foreground_pid 77"), "");
    EXPECT_EQ(the_prog_table().foreground_pid.load(), -1);
    settings->fg_detect = true;
    EXPECT_EQ(drv.command("foreground_pid 77"), "");
    EXPECT_EQ(the_prog_table().foreground_pid.load(), 77);
    // The argument is read as a signed number, so user mode can take the foreground program back
    // while detection stays on.
    EXPECT_EQ(drv.command("foreground_pid -1"), "");
    EXPECT_EQ(the_prog_table().foreground_pid.load(), -1);
}

namespace {
ip16 ip16_of(const char* text)
{
    return dual(text).b;
}

// Connections hold their ports in host order, unlike the records and keys above, so the lookup has
// to swap them before it asks the table.
template <typename con_type>
void set_endpoints(con_type& con, const char* local, uint16_t lport, const char* remote, uint16_t rport)
{
    con.local = ip16_of(local);
    con.local_port = lport;
    con.remote = ip16_of(remote);
    con.remote_port = rport;
}
}  // namespace

// The connection analysis's lookups in the one table: UDP by address and
// port, then by port alone; TCP by its four values; a miss gives program 0,
// pid -3, and a request for a new snapshot sets the snapshot event.
TEST(program_access, connections_find_their_owners_and_misses_ask_again)
{
    std::vector<uint8_t> bytes = join({record::udp("0.0.0.0", 5301, 41, u"Any.exe"),
                                       record::udp("10.1.1.1", 5302, 42, u"bound.exe"),
                                       record::udp("0.0.0.0", 5302, 43, u"other.exe"),
                                       record::tcp("10.1.1.1", 50100, "1.2.3.4", 443, 5, 44, u"web.exe")});
    // This table is shared by the whole process, unlike the local ones above. The count must equal
    // the number of records joined.
    process_list_update(bytes.data(), 4);

    // Port 5302 has both a bound and an unbound owner, so the local address alone decides between
    // pid 42 and pid 43.
    struct udp_case {
        const char* local;
        uint16_t port;
        const char16_t* program;
        int32_t pid;
    };
    const udp_case udp_cases[] = {
        {"10.1.1.1", 5301, u"any.exe", 41},     // port map
        {"10.1.1.1", 5302, u"bound.exe", 42},   // address map before the port map
        {"10.1.1.2", 5302, u"other.exe", 43},   // another address: port map
        {"10.1.1.1", 5303, u"unknown", -3},
    };
    for (const udp_case& c : udp_cases) {
        udp_con con;
        set_endpoints(con, c.local, c.port, "8.8.8.8", 53);
        con_program_update(con);
        EXPECT_EQ(analysis_program_name(con.program), c.program) << c.local << ":" << c.port;
        EXPECT_EQ(con.pid, c.pid) << c.local << ":" << c.port;
        // Bit 0 of the flags tells a found owner from a miss.
        EXPECT_EQ(con.prog_flags & 1, c.pid > 0 ? 1 : 0);
    }

    tcp_con web;
    // This flag selects the lookup by four values; without it the connection would be looked up as
    // UDP.
    web.flags |= xcb_tcp;
    set_endpoints(web, "10.1.1.1", 50100, "1.2.3.4", 443);
    con_program_update(web);
    EXPECT_EQ(analysis_program_name(web.program), u"web.exe");
    EXPECT_EQ(web.pid, 44);
    tcp_con stranger;
    stranger.flags |= xcb_tcp;
    set_endpoints(stranger, "10.1.1.1", 50100, "1.2.3.5", 443);
    // A stale program id is put in first to show that a miss overwrites it with 0. The remote
    // address differs from the known connection in its last number only.
    stranger.program = 7;
    con_program_update(stranger);
    EXPECT_EQ(stranger.program, 0);
    EXPECT_EQ(stranger.pid, -3);

    // A request signals the snapshot event when one is registered, and is
    // counted either way.
    cl::sh_event event;
    std::shared_ptr<shared::event_object> object = shared::event_object::create();
    event.hold(object);
    // The counter goes on for the life of the process, so the test compares with its value before
    // the two requests.
    const uint64_t before = owner_requests();
    owner_request_signal();
    EXPECT_FALSE(object->is_set());
    // The table keeps a bare pointer to this local event, so it must be reset before the event
    // goes out of scope.
    the_prog_table().snapshot_event = &event;
    owner_request_signal();
    the_prog_table().snapshot_event = nullptr;
    EXPECT_TRUE(object->is_set());
    EXPECT_EQ(owner_requests(), before + 2);
    event.release_reference();
}

// Deliveries through the "tcpview" call of a program, whose buffer the
// driver copies from the caller.
struct tcpview_fixture : ::testing::Test {
    // The order of the members matters: the device refers to the sharer and the server uses the
    // path of the root, so both must be built earlier and are destroyed later.
    machine::test_root root;
    kernel_user_sharer sharer;
    shares_test::shares_device drv{sharer};
    device::server srv{root.path()};

    void SetUp() override { sharer.add_data_callback("tcpview", process_snapshot_callback, nullptr, false); }
    void TearDown() override { sharer.shutdown(); }
    // Passes the buffer as a plain address and a size in bytes. The result tells whether the call
    // went through, not whether the records were applied.
    bool call(const void* buffer, uint64_t size)
    {
        shares_test::program p;
        ku_call_block b = shares_test::call_block(kernel_user_sharer::op_call, "tcpview", uint64_t(uintptr_t(buffer)), size);
        return p.call(b);
    }
};

// Program names come from file names, which may hold line ends and
// terminal escapes: "prognames" lists them escaped, one row each.
TEST_F(tcpview_fixture, prognames_lists_names_with_control_characters_escaped)
{
    // The second name would, if printed raw, begin a new line that looks like a row for id 3. The
    // first would send an escape sequence to the terminal.
    std::vector<uint8_t> bytes = join({record::udp("0.0.0.0", 4011, 41, u"evil\x1b]0;owned\x07.exe"),
                                       record::udp("0.0.0.0", 4012, 42, u"two\n  3 forged.exe")});
    ASSERT_TRUE(call(bytes.data(), bytes.size()));
    const uint32_t evil = the_prog_table().find_udp(dual("1.1.1.1"), wire_port(4011)).prog_id;
    const uint32_t two = the_prog_table().find_udp(dual("1.1.1.1"), wire_port(4012)).prog_id;
    reply_text reply;
    prognames_print(&reply.list);
    // Control characters appear as a backslash and three decimal digits: 0x1b is 27 and gives
    // \027, 0x07 gives \007, and a line feed gives \010.
    EXPECT_NE(reply.text.find(cl::format("%3? evil\\027]0;owned\\007.exe\n", evil)), std::string::npos) << reply.text;
    EXPECT_NE(reply.text.find(cl::format("%3? two\\010  3 forged.exe\n", two)), std::string::npos) << reply.text;
    EXPECT_EQ(reply.text.find("\n  3 forged"), std::string::npos) << reply.text;
    EXPECT_EQ(reply.text.find('\x1b'), std::string::npos) << reply.text;
}

TEST_F(tcpview_fixture, whole_records_apply_and_partial_ones_are_refused)
{
    std::vector<uint8_t> bytes = join({record::udp("0.0.0.0", 4001, 31, u"one.exe"),
                                       record::udp("0.0.0.0", 4002, 32, u"two.exe")});
    ASSERT_TRUE(call(bytes.data(), bytes.size()));
    EXPECT_EQ(the_prog_table().find_udp(dual("1.1.1.1"), wire_port(4002)).pid, 32u);

    // One byte short of two records, one byte more, and an empty call:
    // nothing changes and nothing is read past the buffer.
    std::vector<uint8_t> other = join({record::udp("0.0.0.0", 4003, 33, u"three.exe"),
                                       record::udp("0.0.0.0", 4004, 34, u"four.exe")});
    // A size that is no multiple of the record size refuses the whole delivery, so even the
    // complete first record is not applied. The call itself still succeeds.
    ASSERT_TRUE(call(other.data(), other.size() - 1));
    other.push_back(0);
    ASSERT_TRUE(call(other.data(), other.size()));
    ASSERT_TRUE(call(other.data(), 0));
    EXPECT_EQ(the_prog_table().find_udp(dual("1.1.1.1"), wire_port(4003)), prog_owner{});
    EXPECT_EQ(the_prog_table().find_udp(dual("1.1.1.1"), wire_port(4004)), prog_owner{});
}
