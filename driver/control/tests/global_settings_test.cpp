// global_settings_test.cpp: the global variables in their persistent home:
// defaults and registry copies at start, global.ini when the settings loader
// has it, "gset" with "-save", the latency preference that saves itself, the
// dump option bits, notifications to the ports, the optional chain layers
// and the settings flush.
#include "driver/control/global_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>

#include "common/format/format.h"
#include "driver/control/global_commands.h"
#include "driver/control/global_variables.h"
#include "driver/control/tests/standin_recorder.h"
#include "driver/control/tests/var_fixture.h"
#include "platform/machine/path_map.h"
#include "platform/machine/registry.h"
#include "platform/nt/irql.h"

namespace {

using var_test::driver_settings;

const std::u16string mirror = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Korvalune\\param";

// A missing key and a missing value both come back as empty, so a test can ask whether a copy
// exists before anything has created the key.
std::optional<machine::reg_value> mirror_value(const char16_t* name)
{
    auto store = machine::registry();
    machine::key_id key = 0;
    machine::reg_value v;
    if (!nt::success(store->open_key(machine::no_key, mirror, key)) ||
        !nt::success(store->query_value(key, name, v)))
        return std::nullopt;
    return v;
}

// Creates the key when it is not there, because tests plant values before the first start. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void set_mirror(const char16_t* name, uint32_t type, const void* data, size_t size)
{
    auto store = machine::registry();
    machine::key_id key = 0;
    ASSERT_TRUE(nt::success(store->create_key(machine::no_key, mirror, key)));
    ASSERT_TRUE(nt::success(store->set_value(key, name, type, {static_cast<const uint8_t*>(data), size})));
}

void set_mirror_dword(const char16_t* name, uint32_t v)
{
    set_mirror(name, machine::reg_dword, &v, sizeof v);
}

// Empty also when the value has another type or size, so a comparison with a number fails instead
// of reading foreign bytes as one.
std::optional<uint32_t> mirror_dword(const char16_t* name)
{
    auto v = mirror_value(name);
    if (!v || v->type != machine::reg_dword || v->data.size() != 4)
        return std::nullopt;
    uint32_t d;
    std::memcpy(&d, v->data.data(), 4);
    return d;
}

// Comments, a second section and unrelated keys surround the values, so a rewrite that disturbs
// its neighbours shows. udp_timeout=7 differs from the default of 10000, which proves that the
// load took effect.
const std::string ini_text = "; Korvalune settings\n[All]\nserver_port=1487\n[param]\nlatency=2\n"
                             "udp_timeout=7\n; keep this\nshape=1\n[other]\nx=y\n";

// Every global variable's default, written out value by value (sizes with
// their binary-unit rendering), so that a wrong entry in the variable table
// shows; the assertion switch starts at whatever the runtime's switch holds.
TEST(global_settings, every_variable_starts_at_its_default_without_global_ini)
{
    struct row {
        const char* name;
        const char* shown;
    };
    // The expected text is what gset prints, so it covers the formatting as well: byte limits
    // carry their size in binary units, 10485760 being 10 x 1024 x 1024, while
    // max_session_dump_size prints plain.
    const row rows[] = {
        {"passthru", "0"}, {"dump_tcp_data", "0"}, {"dump_udp_data", "1"}, {"dump_framing", "0"},
        {"dump_ascii", "1"}, {"dump_relseq", "0"}, {"dump_sessions", "0"}, {"func_trace", "0"},
        {"keep_ppinfo", "0"}, {"mcast_router", "0"}, {"dump_arp", "0"}, {"filter_fix", "3"},
        {"max_queue_time", "1000"}, {"latency", "2"}, {"global_counters", "0"},
        {"analyze_rtp", "1"},
        {"rtp_trace", "0"}, {"strict_rtp_check", "1"}, {"prioritize_ssl", "1"}, {"l7_detect", "1"},
        {"fg_detect", "1"}, {"pinglog", "0"}, {"fwlog", "1"}, {"firewall", "0"}, {"user1", "0"},
        {"worker_threads", "0"}, {"rx_shape", "1"}, {"tx_shape", "1"}, {"shape", "1"}, {"traffic_stat", "1"},
        {"max_trace_size", "10485760 (10 M)"}, {"max_dump_size", "10485760 (10 M)"}, {"max_fwlog_size", "4194304 (4 M)"},
        {"max_pinglog_size", "1048576 (1 M)"}, {"max_session_log_size", "1048576 (1 M)"},
        {"max_session_dump_size", "100000"}, {"udp_timeout", "10000"}, {"checksum_tcp", "0"},
        {"checksum_udp", "0"}, {"checksum_ip", "0"}, {"always_ping", "0"}, {"strong_weak_alpha", "90"},
        {"strong_weak_diff", "50000"}, {"use_weak_rtt", "0"}, {"save_in_session", "1"},
        {"dump_filtering", "0"}, {"log_sessions", "0"}, {"bulk_detect", "1"}, {"resend_in_queue", "0"},
        {"reg_id_default", "3"}, {"self_limit", "3000"}, {"max_cons", "20000"}, {"max_halfopen_cons", "2000"},
        {"net_talk_default", "1"}, {"net_talk_port", "889"}, {"net_talk_bridged", "0"},
        {"net_talk_inc", "100000"}, {"trace_flush", "0"}, {"dump_wshark", "0"}, {"vari_fixed_default", "0"},
        {"tame_log", "1"}, {"temp_prios_max", "100"}, {"delay_ndis_completions", "0"}, {"router_info", "1"},
        {"router_stats", "1"}, {"store_dns_names", "1"}, {"patch_dns_ttl", "0"}, {"raise_irql", "1"},
        {"send_usage_metadata", "0"}, {"any_dns_adr", "1"}, {"speed_detect", "0"}, {"copy_oob", "0"},
        {"oob_bits", "4294967295"}, {"exclude_v4", "0.0.0.0"}, {"exclude_v6", "::"}, {"tcp_warn", "0"},
        {"max_udp_cons", "20000"}, {"net_talk_sender", "3"}, {"expand_rwin", "1"}, {"expand_rwin_log", "0"},
        {"align_mss", "0"}, {"expand_rwin_min", "0"}, {"expand_rwin_perc", "100"}, {"expand_rwin_add", "0"},
        {"max_expand_rwin_time", "300"}, {"expand_rwin_dest_time", "200"}, {"handle_tsopt", "0"},
        {"handle_mss", "0"},
        // The line measurement's (registered by its builder).
        {"vari_trace", "0"}, {"timer_dev_factor", "100"},
        // The pinger's.
        {"ping_icmp", "1"}, {"ping_udp", "1"}, {"ping_fixed", "0"}, {"burst_debug", "0"}, {"auto_burst", "1"},
        {"min_hops", "1"}, {"max_hops", "24"}, {"balloon_no_pings", "0"},
        // The window limiter's and the regulator's.
        {"freeze_limwin", "0"}, {"wlimit_debug", "0"}, {"tx_factor_start", "10000"}, {"tx_factor_max", "50000"},
        {"tx_factor_factor", "1100000"}, {"max_oversubs", "50000"}, {"ping_thresh", "20"}, {"dist_exp", "16"},
        {"avoid_loss", "1"}, {"throttle_fast", "1"}, {"value_decay", "999000"}, {"speed_decay", "0"}
    };
    driver_settings d;
    global_settings& s = d.start();
    for (const row& r : rows)
        EXPECT_EQ(d.gset(r.name), std::string(r.name) + " = " + r.shown + "\n");
    EXPECT_EQ(d.gset("assert_crash_bugchecks"), std::string("assert_crash_bugchecks = ") +
                                                    (rt::list_checks ? "1" : "0") + "\n");
    // The extra one is assert_crash_bugchecks, checked above on its own because its default
    // depends on the runtime. Registering a new variable without a row for it fails here.
    EXPECT_EQ(s.vars.map.size(), std::size(rows) + 1) << "a variable without a documented default";
    // Values that stand at their defaults leave no registry copy.
    EXPECT_FALSE(mirror_value(u"udp_timeout"));
}

TEST(global_settings, listings_show_the_listed_variables_and_hidden_adds_the_rest)
{
    driver_settings d;
    d.start();
    const std::string all = d.gset("");
    const std::string hidden = d.gset("-hidden");
    // Counted from the table itself, so a new table entry does not upset the totals; only
    // variables registered elsewhere are written as numbers below.
    size_t listed = 0;
    for (const global_variable& v : global_variable_table())
        listed += v.listed;
    // Beside the table, the line measurement registers vari_trace (listed)
    // and timer_dev_factor, the pinger eight variables, three of them listed,
    // the window limiter two and the regulator ten, one of them listed.
    EXPECT_EQ(size_t(std::count(all.begin(), all.end(), '\n')), listed + 1 + 3 + 1);
    EXPECT_EQ(size_t(std::count(hidden.begin(), hidden.end(), '\n')),
              global_variable_table().size() + 2 + 8 + 2 + 10);
    EXPECT_EQ(all.rfind("align_mss", 0), std::string::npos);
    EXPECT_EQ(all.rfind("analyze_rtp = 1\n", 0), 0u);   // name order
    // The hidden listing marks a variable that the plain one leaves out with "*=".
    EXPECT_NE(hidden.find("\ntame_log *= 1\n"), std::string::npos);
    EXPECT_NE(all.find("\nnet_talk_port = 889\n"), std::string::npos);
    EXPECT_NE(hidden.find("\nexclude_v6 *= ::\n"), std::string::npos);
}

TEST(global_settings, gset_latency_saves_itself_into_global_ini)
{
    driver_settings d;
    d.start();
    d.load_ini(ini_text);
    EXPECT_EQ(d.gset("latency"), "latency = 2\n");
    EXPECT_EQ(d.gset("latency=3"), "latency = 3\n");
    // One notification for the accepted change. The same count after the two refused values below
    // shows that they send none.
    EXPECT_EQ(standin_log().post_notifies, 1u);
    // The write waits 2000 ms: one millisecond earlier the file is still as loaded.
    d.advance(1999);
    EXPECT_EQ(d.ini_file(), ini_text);
    d.advance(1);
    std::string expect = ini_text;
    expect.replace(expect.find("latency=2"), 9, "latency=3");
    EXPECT_EQ(d.ini_file(), expect);   // the rest of the file byte for byte
    EXPECT_FALSE(mirror_value(u"latency"));   // latency has no registry copy

    // A typed value outside 1 to 3 is refused, whereas the same value in global.ini is pulled into
    // range.
    EXPECT_EQ(d.gset("latency 7"), "bad value.\n");
    EXPECT_EQ(d.gset("latency 0"), "bad value.\n");
    EXPECT_EQ(standin_log().post_notifies, 1u);
}

// Turns a Windows path into the place where the machine layer keeps that file on the host, so a
// test can read and write it directly.
std::filesystem::path host_path(const std::u16string& win_path)
{
    std::filesystem::path p;
    EXPECT_TRUE(nt::success(machine::map_path(win_path, p)));
    return p;
}

// Binary mode keeps the line ends exactly as given. The stream is a temporary that closes at the
// end of the statement, so the bytes are on disk before the driver looks for them.
void write_bytes(const std::filesystem::path& p, const std::string& bytes)
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_bytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(global_settings, gset_latency_rewrites_its_line_of_global_ini_on_disk_two_seconds_later)
{
    driver_settings d(false);   // the real files of the machine root
    d.start();
    // Blank line, comment and the spaces in "x = y" are there to be preserved; the rewrite may
    // touch only the nine characters of the latency entry.
    const std::string text = "; Korvalune\r\n[All]\r\nserver_port=1487\r\n\r\n[param]\r\nlatency=2\r\n"
                             "udp_timeout=7\r\n; note\r\n[other]\r\nx = y\r\n";
    const std::filesystem::path file = host_path(var_test::global_ini_path);
    // The file has to exist before the load that follows.
    write_bytes(file, text);
    d.load_ini("");
    EXPECT_EQ(d.gset("latency"), "latency = 2\n");
    EXPECT_EQ(d.gset("latency=3"), "latency = 3\n");
    d.advance(1999);
    EXPECT_EQ(read_bytes(file), text);
    d.advance(1);
    std::string expect = text;
    expect.replace(expect.find("latency=2"), 9, "latency=3");
    EXPECT_EQ(read_bytes(file), expect);
}

TEST(global_settings, latency_from_global_ini_is_clamped)
{
    struct row {
        std::string line;
        uint32_t latency;
    };
    // Out of range moves to the nearest limit, so 0 becomes 1 and 9 becomes 3. Text that is no
    // number ends at 1, and a missing line keeps the default 2.
    const row rows[] = {{"latency=0", 1}, {"latency=1", 1}, {"latency=2", 2}, {"latency=3", 3},
                        {"latency=9", 3}, {"latency=abc", 1}, {"", 2}};
    for (const row& r : rows) {
        // A new driver for each row, so that the row without a latency line starts from the
        // default and not from the row before.
        driver_settings d;
        global_settings& s = d.start();
        d.load_ini("[param]\n" + r.line + "\n");
        EXPECT_EQ(s.latency, r.latency) << r.line;
    }
}

TEST(global_settings, save_writes_the_ini_key_and_the_registry_copy_unless_it_is_the_default)
{
    driver_settings d;
    global_settings& s = d.start();
    d.load_ini(ini_text);
    EXPECT_EQ(s.udp_timeout, 7u);
    EXPECT_EQ(mirror_dword(u"udp_timeout"), 7u);   // brought in line with the ini at load

    // Saving reaches the registry at once, the ini text only after the write delay, which is why
    // the file is looked at two seconds later.
    EXPECT_EQ(d.gset("udp_timeout 5 -save"), "udp_timeout = 5\nvalue saved.\n");
    EXPECT_EQ(mirror_dword(u"udp_timeout"), 5u);
    d.advance(2000);
    EXPECT_NE(d.ini_file().find("\nudp_timeout=5\n"), std::string::npos);

    // "-save" may also stand in front. 10k is 10000 here, the default, so the registry copy is
    // deleted, yet the ini still gets its line and overrides the old 5.
    EXPECT_EQ(d.gset("-save udp_timeout=10k"), "udp_timeout = 10000\nvalue saved.\n");
    EXPECT_FALSE(mirror_value(u"udp_timeout"));   // the default is not kept in the registry
    d.advance(2000);
    EXPECT_NE(d.ini_file().find("\nudp_timeout=10000\n"), std::string::npos);

    // Without "-save" only memory changes.
    EXPECT_EQ(d.gset("udp_timeout 6"), "udp_timeout = 6\n");
    EXPECT_FALSE(mirror_value(u"udp_timeout"));
    // "-save" of a refused value saves nothing.
    EXPECT_EQ(d.gset("udp_timeout -1 -save"), "bad value.\n");
    EXPECT_FALSE(mirror_value(u"udp_timeout"));
    // Addresses are kept as text.
    EXPECT_EQ(d.gset("exclude_v4 10.0.0.1 -save"), "exclude_v4 = 10.0.0.1\nvalue saved.\n");
    auto v4 = mirror_value(u"exclude_v4");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->type, machine::reg_sz);
}

TEST(global_settings, above_passive_level_save_puts_the_ini_text_but_leaves_the_registry)
{
    driver_settings d;
    d.start();
    d.load_ini(ini_text);
    // Windows allows registry access only at passive level. The level is raised around the one
    // command and lowered before the checks, since those read the registry themselves.
    const nt::kirql old = nt::raise_irql(nt::dispatch_level);
    const std::string reply = d.gset("max_cons 5 -save");
    nt::lower_irql(old);
    EXPECT_EQ(reply, "max_cons = 5\nvalue saved.\n");
    EXPECT_FALSE(mirror_value(u"max_cons"));
    // The ini change was only put into memory at the raised level; the delayed write carries it to
    // the file later.
    d.advance(2000);
    EXPECT_NE(d.ini_file().find("\nmax_cons=5\n"), std::string::npos);
}

TEST(global_settings, without_global_ini_save_keeps_the_registry_copy_for_the_next_start)
{
    driver_settings d;
    d.start();
    // The copy is kept although the reply lacks "value saved.", which is printed only when an ini
    // took the value.
    EXPECT_EQ(d.gset("udp_timeout 5 -save"), "udp_timeout = 5\n");   // nothing written to an ini
    // This size counts in binary units, so 2M is 2 x 1,048,576 = 2097152, unlike udp_timeout,
    // where 10k means 10000.
    EXPECT_EQ(d.gset("max_dump_size 2M -save"), "max_dump_size = 2097152 (2 M)\n");
    EXPECT_EQ(d.gset("exclude_v6 fe80::9 -save"), "exclude_v6 = fe80::9\n");
    EXPECT_EQ(d.gset("net_talk_port 890 -save"), "net_talk_port = 890\n");
    EXPECT_EQ(mirror_dword(u"udp_timeout"), 5u);
    auto qword = mirror_value(u"max_dump_size");
    ASSERT_TRUE(qword);
    EXPECT_EQ(qword->type, machine::reg_qword);
    d.stop();

    // Memory was given up by the stop and no ini is loaded, so these values can have come only
    // from the registry.
    global_settings& s = d.start();
    EXPECT_EQ(s.udp_timeout, 5u);
    EXPECT_EQ(s.max_dump_size, 2097152u);
    EXPECT_EQ(d.gset("exclude_v6"), "exclude_v6 = fe80::9\n");
    EXPECT_EQ(s.net_talk_port, 890u);
}

TEST(global_settings, registry_copies_that_fail_their_check_are_deleted)
{
    driver_settings d;
    // Planted before the start, because the start is when the copies are read and checked.
    set_mirror_dword(u"reg_id_default", 9);     // range 2..3
    set_mirror_dword(u"net_talk_port", 66425);  // does not fit 16 bits
    set_mirror_dword(u"func_trace", 4);
    const char16_t text[] = u"12";
    set_mirror(u"max_cons", machine::reg_sz, text, sizeof text);   // another type: ignored, kept
    global_settings& s = d.start();
    EXPECT_EQ(s.reg_id_default, 3u);
    EXPECT_FALSE(mirror_value(u"reg_id_default"));
    EXPECT_EQ(s.net_talk_port, 889u);
    // 66425 cut to 16 bits is 889, the same as the default, so the port number alone could not
    // tell a refusal from a wrap. The deleted copy does.
    EXPECT_FALSE(mirror_value(u"net_talk_port"));
    EXPECT_EQ(s.func_trace, 4);
    EXPECT_EQ(s.max_cons, 20000u);
    EXPECT_TRUE(mirror_value(u"max_cons"));
}

TEST(global_settings, global_ini_wins_over_the_registry_copy)
{
    driver_settings d;
    set_mirror_dword(u"udp_timeout", 5);
    set_mirror_dword(u"max_cons", 100);
    set_mirror_dword(u"reg_id_default", 2);
    global_settings& s = d.start();
    // Both registry values count until an ini is loaded, which gives the load below something to
    // override.
    EXPECT_EQ(s.udp_timeout, 5u);
    EXPECT_EQ(s.reg_id_default, 2u);
    // Covers the cases side by side: an accepted value, two refused ones, a switch turned off and,
    // with max_cons, a key that is not there at all.
    d.load_ini("[param]\nudp_timeout=2k\nreg_id_default=9\nnet_talk_port=66425\nshape=0\n");
    EXPECT_EQ(s.udp_timeout, 2000u);                // read the way it prints
    EXPECT_EQ(mirror_dword(u"udp_timeout"), 2000u);
    EXPECT_EQ(s.max_cons, 20000u);                  // absent from the ini: the default
    EXPECT_FALSE(mirror_value(u"max_cons"));
    EXPECT_EQ(s.reg_id_default, 2u);                // refused: left as it was, copy deleted
    EXPECT_FALSE(mirror_value(u"reg_id_default"));
    EXPECT_EQ(s.net_talk_port, 889u);
    EXPECT_FALSE(s.shape);
}

TEST(global_settings, dump_option_bits_follow_the_flags)
{
    driver_settings d;
    global_settings& s = d.start();
    EXPECT_EQ(s.dump_option_bits, 0x42u);   // dump_tcp_data and dump_framing off
    struct row {
        std::string args;
        uint32_t bits;
    };
    // The rows build on each other from 0x42. Turning ascii off adds 0x1000, wshark on 0x2000 and
    // udp data off 0x200, while tcp data on removes 0x2 and framing on removes 0x40. dump_relseq
    // changes nothing in this word.
    const row rows[] = {{"dump_ascii 0", 0x1042},   {"dump_wshark 1", 0x3042}, {"dump_udp_data 0", 0x3242},
                        {"dump_tcp_data 1", 0x3240}, {"dump_framing 1", 0x3200}, {"dump_relseq 1", 0x3200}};
    for (const row& r : rows) {
        d.gset(r.args);
        EXPECT_EQ(s.dump_option_bits, r.bits) << r.args;
    }
    // Three flags, three bits: 0x121 is 0x100 + 0x20 + 0x1.
    s.dump_port_tx = s.dump_lookup_tx = s.meta_active = true;
    EXPECT_EQ(s.dump_flags(), 0x121u);
}

TEST(global_settings, notifying_variables_tell_every_port)
{
    driver_settings d;
    d.start();
    using calls = std::vector<std::pair<int, int>>;
    // Once at registration, in registration order.
    EXPECT_EQ(standin_log().notifications, (calls{{2, 0}, {2, 0}, {2, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));
    // Drops the start's notifications, so the check below sees only what the commands caused.
    standin_log() = {};
    EXPECT_EQ(d.gset("shape 0"), "shape = 0\n");
    EXPECT_EQ(d.gset("strong_weak_diff -5"), "strong_weak_diff = -5\n");
    EXPECT_EQ(d.gset("shape x"), "bad value.\n");
    // Each accepted change sends its own type once, and the refused "shape x" sends nothing.
    EXPECT_EQ(standin_log().notifications, (calls{{4, 0}, {5, 0}}));
}

TEST(global_settings, layer_switches_come_from_global_ini)
{
    driver_settings d;
    d.start();
    // The switches are a global that outlives this driver, so they are reset here and again at the
    // end to keep other tests apart from this one.
    the_layer_switches = {};
    d.load_ini("[param]\nwlimit=0\nackfilter=1\n");
    // The switches are read from the cached ini in a step of their own, so the load has to come
    // first.
    load_module_settings(&d.global_ini);
    const layer_switches& l = the_layer_switches;
    EXPECT_EQ(l.trace, &cl::msg_tracer);
    // None of these is named in the ini, so they show what a layer does without a key: it is on.
    // Only wlimit was turned off.
    EXPECT_TRUE(l.serializer && l.ts_analyze && l.ts_schedule && l.ts_egress && l.analysis_context && l.ts_net_talker);
    EXPECT_FALSE(l.ts_wlimit);
    EXPECT_TRUE(l.ts_tcpfast);
    EXPECT_TRUE(l.ackfilter);
    the_layer_switches = {};
}

TEST(global_settings, flush_tells_every_port_and_confirms)
{
    driver_settings d;
    global_settings& s = d.start();
    standin_log() = {};
    var_test::reply r;
    flush_settings(s, r.out());
    EXPECT_EQ(r.take(), "settings.ini, data.ini, budgets and traffic stats flushed.\n");
    // Without a tracer there is nobody to answer, but the ports are told all the same, hence two
    // notifications below.
    flush_settings(s, nullptr);
    EXPECT_EQ(standin_log().notifications, (std::vector<std::pair<int, int>>{{1, 0}, {1, 0}}));
}

// "flush" writes what global.ini holds pending at once, without waiting for
// the cache's write delay.
TEST(global_settings, flush_writes_pending_changes_of_global_ini_now)
{
    driver_settings d(false);   // the real files of the machine root
    global_settings& s = d.start();
    const std::string text = "[param]\r\nudp_timeout=7\r\n";
    const std::filesystem::path file = host_path(var_test::global_ini_path);
    write_bytes(file, text);
    d.load_ini("");
    // The save leaves the change pending in the cache, and the unchanged file on the next check
    // proves that the later write comes from the flush and not from this command.
    EXPECT_EQ(d.gset("udp_timeout 9 -save"), "udp_timeout = 9\nvalue saved.\n");
    EXPECT_EQ(read_bytes(file), text) << "the write-back waits for its delay";
    var_test::reply r;
    const std::u16string flush = u"flush";
    // Goes through the command word and not flush_settings, so the dispatch is covered too.
    EXPECT_EQ(global_commands(s, flush.c_str(), r.out()), false);
    EXPECT_EQ(r.take(), "settings.ini, data.ini, budgets and traffic stats flushed.\n");
    // No time was advanced since the save.
    EXPECT_EQ(read_bytes(file), "[param]\r\nudp_timeout=9\r\n");
}

TEST(global_settings, unload_removes_every_variable)
{
    driver_settings d;
    global_settings& s = d.start();
    EXPECT_EQ(the_global_settings(), &s);
    // Four kinds numbered 0 to 3 add up to 6.
    EXPECT_EQ(s.rx_coop_rtt_tab.kind + s.tx_coop_rtt_tab.kind + s.rx_var_rtt_tab.kind + s.tx_var_rtt_tab.kind, 6);
    // Removes one group by hand while the driver still runs, so gset no longer knows the name. The
    // stop that follows then runs with these variables already gone.
    unregister_rwin_variables(s);
    EXPECT_EQ(d.gset("expand_rwin"), "unknown variable 'expand_rwin'\n");
    d.stop();
    EXPECT_EQ(the_global_settings(), nullptr);
}

}  // namespace
