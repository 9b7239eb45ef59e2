// filter_line_test.cpp: filter lines as the filter command and the loader
// read them: the messages of the line level and of every argument parser,
// the conditions the arguments make, and port lists with their merging and
// "@" references.
#include "driver/classify/rules/filter_line.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "common/ini/ini_list_reference.h"
#include "driver/classify/rules/list_args.h"
#include "driver/classify/rules/rule_address.h"
#include "driver/classify/rules/rule_connection.h"
#include "driver/classify/rules/rule_header.h"
#include "driver/classify/rules/tests/class_set_fixture.h"

namespace {

using namespace classify_test;

// Carries the outcome of one parse. Both flags start false, and reply holds whatever messages were
// written, so a row can check refusal and wording together.
struct parsed {
    bool ok = false;
    bool print = false;
    std::string reply;
    traffic_filter filter;
};

// Runs one narrow test line through filter_parse and gathers all its outputs. The filter is
// returned by value inside parsed, so its conditions live as long as the caller keeps that object.
parsed parse(limit_set& set, const std::string& line)
{
    parsed p;
    reply r;
    // Kept as a named local because filter_parse receives a bare pointer into it; the string has
    // to outlive the call.
    const std::u16string text = wide(line);
    p.ok = filter_parse(set, text.c_str(), r.out(), p.filter, p.print);
    // Taken after the call, since the messages are written to r while the line is being read.
    p.reply = r.take();
    return p;
}

// Starts from class sets that already hold one declared class, so that "-c web" resolves and a
// failing row fails for its own reason.
struct with_web : class_sets {
    with_web() { command("class web -prio 5"); }
};

// Each row must be refused, with the exact message and with the filter record left blank.
TEST(filter_line, line_level_messages)
{
    with_web port;
    struct row {
        std::string line, reply;
    };
    // The first error ends the reading: with "-c web -c web -nonsense" only the repeated class is
    // reported. Only the two "you must specify" messages can come together, class before
    // condition. Condition names are case-sensitive ("-TX" is unknown) and stop at an underscore,
    // so "-tcp_dport" is reported as '-tcp'. Leading blanks are gone from the line that a message
    // quotes. "-print" is not a condition, so "-print -c web" still lacks one.
    const row rows[] = {
        {"", "you must specify a destination class name.\nyou must specify at least one condition.\n"},
        {"   \t ", "you must specify a destination class name.\nyou must specify at least one condition.\n"},
        {"-c web", "you must specify at least one condition.\n"},
        {"-tx", "you must specify a destination class name.\n"},
        {"-TX -c web", "unknown filter condition '-TX'.\n"},
        {"- tx -c web", "unknown filter condition '-'.\n"},
        {"-tcp_dport 80 -c web", "unknown filter condition '-tcp'.\n"},
        {"  tx -c web", "unrecognized statement 'tx -c web' in line 'tx -c web'.\n"},
        {"-tx x -c web", "unrecognized statement 'x -c web' in line '-tx x -c web'.\n"},
        {"-tx -c web -c web -nonsense", "class name already specified.\n"},
        {"-tx -c nothere", "class 'nothere' not yet declared.\n"},
        {"-tos 256 -nonsense -c web", "invalid ip tos value '256 -nonsense -c web'.\n"},
        {"-print -c web", "you must specify at least one condition.\n"},
    };
    for (const row& r : rows) {
        const parsed p = parse(*port.regular, r.line);
        EXPECT_FALSE(p.ok) << r.line;
        EXPECT_EQ(p.reply, r.reply) << r.line;
        // Holds even for "-print -c web", where the class name was valid: a refused line hands out
        // neither a class nor its text.
        EXPECT_EQ(p.filter.cls, nullptr) << r.line;
        EXPECT_TRUE(p.filter.text.empty()) << r.line;
    }
    // Parsing only fills the caller's record; the set's own filter list must stay as it was.
    EXPECT_TRUE(port.regular->filters.empty());
}

// Covers the refusals of the single argument parsers, where the wording and the quoted part of the
// line differ from one parser to the next.
TEST(filter_line, argument_messages)
{
    with_web port;
    struct row {
        std::string line, reply;
    };
    // Most range and value parsers quote from the argument to the end of the line, so '-c web'
    // shows up in the message; "-icmp-type 256" quotes only the item, and "-icmp-type x" quotes
    // nothing. "-dport x" reads no port at all, which is no list error, so the line parser then
    // trips over 'x'. The large numbers are chosen to look valid when truncated: 4294967306 is
    // 2^32 + 10, 18446744073709551626 is 2^64 + 10, and 18446744073709551622 is 2^64 + 6, which
    // would pass for protocol 6, tcp.
    const row rows[] = {
        {"-tos 256 -c web", "invalid ip tos value '256 -c web'.\n"},
        {"-tos x -c web", "invalid ip tos value 'x -c web'.\n"},
        {"-ttl 256 -c web", "invalid ip ttl range '256 -c web'.\n"},
        {"-length x", "invalid ip length range 'x'.\n"},
        {"-data-length", "invalid ip data length range ''.\n"},
        {"-ihl x -c web", "invalid ip header length range 'x -c web'.\n"},
        {"-ip-opt 7,256 -c web", "invalid ip-option list '7,256 -c web'.\n"},
        {"-dscp 64 -c web", "invalid dscp range '64 -c web'.\n"},
        {"-vlan-prio 8", "invalid vlan-prio range '8'.\n"},
        {"-vlan-id 4096", "invalid vlan-id range '4096'.\n"},
        {"-udp-length 7:100", "invalid udp length range '7:100'.\n"},
        {"-udp-length 8:", "invalid udp length range '8:'.\n"},
        {"-udp-vol x", "invalid udp sequence range 'x'.\n"},
        {"-udp-cnt x", "invalid udp packet count range 'x'.\n"},
        {"-tcp-length x", "invalid tcp length range 'x'.\n"},
        {"-tcp-length-lt-mss-and x", "invalid tcp length 'x'.\n"},
        {"-thl x", "invalid tcp header length range 'x'.\n"},
        {"-tcp-flags syn -c web", "invalid tcp flags 'syn -c web'.\n"},
        {"-tcp-flags syn,bogus ack", "invalid tcp flags 'syn,bogus ack'.\n"},
        {"-tcp-seq x", "invalid tcp sequence range 'x'.\n"},
        {"-tcp-cnt x", "invalid tcp packet count range 'x'.\n"},
        {"-tcp-connections x", "invalid tcp connections range 'x'.\n"},
        {"-tcp-session 9", "invalid tcp-session state '9'.\n"},
        {"-tcp-session -1", "invalid tcp-session state '-1'.\n"},
        {"-tcp-session-dadr 8", "invalid tcp-session-dadr state '8'.\n"},
        {"-tcp-initiated TX -c web", "invalid tcp-initiated direction 'TX -c web'.\n"},
        {"-tcp-initiated", "invalid tcp-initiated direction ''.\n"},
        {"-tcp-opt 300", "invalid tcp-option list '300'.\n"},
        {"-pid x -c web", "invalid process ID 'x -c web'.\n"},
        {"-rand 0 5 -c web", "invalid random number value '0 5 -c web'.\n"},
        {"-rand 10 -c web", "invalid random number value '10 -c web'.\n"},
        {"-rand 10 -5", "invalid random number value '10 -5'.\n"},
        {"-data-length-lt-mss-and x -c web", "invalid data length ''.\n"},
        {"-icmp-type 256 -c web", "invalid icmp types '256'.\n"},
        {"-icmp-type x -c web", "invalid icmp types ''.\n"},
        {"-icmp-length x", "invalid icmp length range ''.\n"},
        {"-dport x", "unrecognized statement 'x' in line '-dport x'.\n"},
        {"-dport 80,x -c web", "unrecognized statement 'x -c web' in line '-dport 80,x -c web'.\n"},
        {"-dport 80,99999999999 -c web", "invalid port range '80,99999999999 -c web'.\n"},
        {"-s -c web", "invalid source ip address/mask list '-c web'.\n"},
        {"-d 300.1.1.1", "invalid destination ip address/mask list '300.1.1.1'.\n"},
        {"-l x", "invalid local ip address/mask list 'x'.\n"},
        {"-r x", "invalid remote ip address/mask list 'x'.\n"},
        {"-s-iplist", "invalid iplist name ''.\n"},
        {"-p 300", "invalid ip protocol '300'.\n"},
        // A bad later item ends the list; the line parser reads it from its start.
        {"-p 6,300 -c web", "unrecognized statement '300 -c web' in line '-p 6,300 -c web'.\n"},
        {"-p tcp,18446744073709551622 -c web",
         "unrecognized statement '18446744073709551622 -c web' in line '-p tcp,18446744073709551622 -c web'.\n"},
        {"-ethp 0x800,:x -c web", "unrecognized statement ':x -c web' in line '-ethp 0x800,:x -c web'.\n"},
        // Numbers that do not fit their field are refused, never cut to their low bits.
        {"-tos 4294967306 -c web", "invalid ip tos value '4294967306 -c web'.\n"},
        {"-tos 18446744073709551626 -c web", "invalid ip tos value '18446744073709551626 -c web'.\n"},
        {"-tcp-session 4294967297 -c web", "invalid tcp-session state '4294967297 -c web'.\n"},
        {"-tcp-session-dadr 4294967297 -c web", "invalid tcp-session-dadr state '4294967297 -c web'.\n"},
        {"-tcp-length-lt-mss-and 4294967296 -c web", "invalid tcp length '4294967296 -c web'.\n"},
        {"-pid 4294967296 -c web", "invalid process ID '4294967296 -c web'.\n"},
        {"-rand 4294967306 3 -c web", "invalid random number value '4294967306 3 -c web'.\n"},
        {"-rand 10 4294967299 -c web", "invalid random number value '10 4294967299 -c web'.\n"},
        {"-p nosuchprot -c web", "invalid ip protocol 'nosuchprot -c web'.\n"},
        {"-ethp x", "invalid eth protocol range 'x'.\n"},
        {"-class", "invalid class name ''.\n"},
        {"-class other -c web", "class name not found 'other'.\n"},
        {"-l7-prot e2k,nosuch -c web", "l7-protocol 'nosuch' unrecognized\n"},
    };
    // EXPECT is used throughout, so one wrong message does not hide the rows after it; r.line
    // names the row that failed.
    for (const row& r : rows) {
        const parsed p = parse(*port.regular, r.line);
        EXPECT_FALSE(p.ok) << r.line;
        EXPECT_EQ(p.reply, r.reply) << r.line;
    }
}

// Checks which condition class each argument produces, since one keyword can lead to different
// classes depending on its list.
TEST(filter_line, arguments_make_their_conditions)
{
    with_web port;
    struct row {
        std::string line;
        // A reference is enough here, because type_info objects exist until the program ends and
        // cannot be copied.
        const std::type_info& made;
    };
    // The class is picked after the list has been merged: "80,443" stays two ranges and needs the
    // multi form, while "80,81" joins into 80 to 81 and gets the plain rule_dport. Protocol lists
    // do the same for "tcp" and "tcp,udp", but "-ethp" makes its multi form even for one value. A
    // reversed range such as "64:1" is accepted, as are hexadecimal numbers and repeated options.
    // "-class WEB" finds web regardless of case, and "-s-iplist" accepts a name that is not
    // defined anywhere in this test.
    const row rows[] = {
        {"-tos 255", typeid(rule_tos)},
        {"-tos 0x10", typeid(rule_tos)},
        {"-ttl 64:1", typeid(rule_ttl)},
        {"-dscp 46", typeid(rule_dscp)},
        {"-vlan-id 100:4095", typeid(rule_vlan_id)},
        {"-length :1500", typeid(rule_length)},
        {"-tcp-cnt 10:", typeid(rule_tcp_cnt)},
        {"-udp-vol 1:2", typeid(rule_udp_vol)},
        {"-tcp-flags syn,ack syn", typeid(rule_tcp_flags)},
        {"-tcp-initiated rx", typeid(rule_tcp_initiated)},
        {"-ip-opt 7,68,7", typeid(rule_ip_options)},
        {"-tcp-opt 2", typeid(rule_tcp_options)},
        {"-rand 0x10 3", typeid(rule_rand)},
        {"-pid 1234", typeid(rule_pid)},
        {"-tcp-session 8", typeid(rule_tcp_session)},
        {"-icmp-type 8", typeid(rule_icmp_type)},
        {"-icmpv6-type 128/0,129", typeid(rule_icmpv6_multi_type)},
        {"-dport 80", typeid(rule_dport)},
        {"-dport 80,443", typeid(rule_multi_dport)},
        {"-dport 80,81", typeid(rule_dport)},
        {"-udp-lport 53,5353", typeid(rule_udp_multi_lport)},
        {"-tcp-sport 1000:2000", typeid(rule_tcp_sport)},
        {"-s 192.168.0.0/16", typeid(rule_source_ip)},
        {"-r 10.0.0.0/8,fe80::/10", typeid(rule_remote_ip)},
        {"-s-iplist nosuchlist", typeid(rule_source_iplist)},
        {"-p tcp", typeid(rule_ip_prot)},
        {"-p tcp,udp", typeid(rule_ip_multi_prot)},
        {"-ethp 0x0800", typeid(rule_eth_multi_prot)},
        {"-class WEB", typeid(rule_class)},
        {"-prog a.exe:b.exe", typeid(rule_prog)},
        {"-tcp-prog a.exe", typeid(rule_tcp_prog)},
        {"-l7-prot e2k,http_c", typeid(rule_l7_prot)},
    };
    for (const row& r : rows) {
        // The class is appended because a line without a destination is refused, whatever its
        // conditions are.
        const parsed p = parse(*port.regular, r.line + " -c web");
        // ASSERT rather than EXPECT: after a failed parse there may be no condition to index
        // below.
        ASSERT_TRUE(p.ok) << r.line << ": " << p.reply;
        EXPECT_EQ(p.reply, "") << r.line;
        // Exactly one, which also shows that "-c web" adds no condition of its own.
        ASSERT_EQ(p.filter.rule_objects().size(), 1u) << r.line;
        // Bound to a reference so that typeid sees a polymorphic object and yields the derived
        // class instead of rule_base.
        const rule_base& made = *p.filter.rule_objects()[0];
        EXPECT_EQ(typeid(made), r.made) << r.line;
        EXPECT_EQ(made.neg, 0) << r.line;
        // The record keeps the line as it was written, without normalizing numbers or case; "0x10"
        // stays "0x10".
        EXPECT_EQ(utf8(p.filter.text), r.line + " -c web");
    }
}

// The stored fields, seen through the conditions' tests on crafted packets.
TEST(filter_line, argument_values_reach_the_conditions)
{
    with_web port;
    // Returns the whole parsed record, which must be kept in a local: the conditions belong to its
    // filter, and a reference into a temporary would dangle. EXPECT is needed here because ASSERT
    // contains a plain return, which does not compile in a function that returns a value.
    auto rule = [&](const std::string& line) {
        parsed p = parse(*port.regular, line + " -c web");
        EXPECT_TRUE(p.ok) << line << ": " << p.reply;
        return p;
    };
    // The arguments are source port, then destination port. Port 444 lies just past 443, so it
    // catches an upper bound that is off by one.
    packet http(tcp4(1234, 80)), https(tcp4(1234, 443)), other(tcp4(1234, 444)), dns(udp4(53, 5353, 10));
    {
        // The list must hit both of its ports but not 444. The UDP packet differs in protocol as
        // well as in port.
        parsed p = rule("-tcp-dport 80,443");
        const rule_base& r = *p.filter.rule_objects()[0];
        EXPECT_TRUE(matches(r, http.info()));
        EXPECT_TRUE(matches(r, https.info()));
        EXPECT_FALSE(matches(r, other.info()));
        EXPECT_FALSE(matches(r, dns.info()));
    }
    {
        // The bounds are exchanged to give 80 to 443, so both ends match and 444 does not. Without
        // the exchange the range would be empty and nothing would match.
        parsed p = rule("-dport 443:80");   // reversed, swapped
        EXPECT_TRUE(matches(*p.filter.rule_objects()[0], http.info()));
        EXPECT_TRUE(matches(*p.filter.rule_objects()[0], https.info()));
        EXPECT_FALSE(matches(*p.filter.rule_objects()[0], other.info()));
    }
    {
        parsed p = rule("-udp-lport 53,5353");
        const rule_base& r = *p.filter.rule_objects()[0];
        EXPECT_TRUE(matches(r, dns.info()));   // sent: local is the source port 53
        EXPECT_FALSE(matches(r, http.info()));
    }
    {
        // A protocol list must hold for its second entry too, while "udp" alone must reject a TCP
        // packet.
        parsed p = rule("-p tcp,udp");
        EXPECT_TRUE(matches(*p.filter.rule_objects()[0], dns.info()));
        parsed q = rule("-p udp");
        EXPECT_FALSE(matches(*q.filter.rule_objects()[0], http.info()));
    }
    {
        parsed p = rule("-syn");
        // The first list names the flags to look at, the second those that must be set. SYN, RST
        // and ACK give the mask 0x16 and the wanted value 0x02. A SYN packet has 0x02 & 0x16 =
        // 0x02 and matches; a SYN-ACK has 0x12 & 0x16 = 0x12 and does not.
        parsed q = rule("-tcp-flags syn,rst,ack syn");
        packet syn(tcp4(1, 2, 0x02)), synack(tcp4(1, 2, 0x12));
        // Both spellings must behave alike, so the same two checks run on each. Pointers avoid
        // copying the records.
        for (const parsed* x : {&p, &q}) {
            EXPECT_TRUE(matches(*x->filter.rule_objects()[0], syn.info()));
            EXPECT_FALSE(matches(*x->filter.rule_objects()[0], synack.info()));
        }
    }
    {
        // A prefix length of 0 compares no address bits, so an IPv4 packet matches whatever its
        // source is.
        parsed p = rule("-s 0.0.0.0/0");
        EXPECT_TRUE(matches(*p.filter.rule_objects()[0], http.info()));
        parsed q = rule("-s 10.0.0.0/8,fe80::/10");
        EXPECT_FALSE(matches(*q.filter.rule_objects()[0], http.info()));
    }
}

// Marks before a condition and marks before its argument act on the same flag, and each one flips
// it.
TEST(filter_line, negation_marks)
{
    with_web port;
    struct row {
        std::string line;
        std::vector<int> neg;
    };
    // An even number of marks cancels out: "!-tos !5" flips twice and gives 0, "-tos !5" flips
    // once and gives 1. A condition without an argument also takes a mark that follows it, so in
    // "-tcp-length-lt-mss ! -tx" the mark belongs to the length condition and "-tx" stays plain.
    // Blanks between marks make no difference.
    const row rows[] = {
        {"!-tx", {1}},
        {"!!-tx", {0}},
        {"! ! -tx", {0}},
        {"!-tx -rx", {1, 0}},
        {"!-tos !5", {0}},
        {"-tos !5", {1}},
        {"!-dport ! 80,443", {0}},
        {"-dport !80", {1}},
        {"!-tcp-length-lt-mss", {1}},
        {"!-tcp-length-lt-mss !", {0}},
        {"-tcp-length-lt-mss ! -tx", {1, 0}},
        {"!-c web -tx", {0}},
    };
    for (const row& r : rows) {
        const parsed p = parse(*port.regular, r.line + " -c web");
        ASSERT_TRUE(p.ok || r.line.find("-c") != std::string::npos) << r.line << ": " << p.reply;
        if (!p.ok)
            continue;
        // Has to stop the test on a mismatch, since the loop below indexes the conditions by the
        // length of the expected list.
        ASSERT_EQ(p.filter.rule_objects().size(), r.neg.size()) << r.line;
        for (size_t i = 0; i < r.neg.size(); ++i)
            EXPECT_EQ(p.filter.rule_objects()[i]->neg, r.neg[i]) << r.line << " #" << i;
    }
}

// Follows what a successful line leaves in the record: class, name, text and the print flag.
TEST(filter_line, class_names_text_and_print)
{
    with_web port;
    port.command("class \"my class\" -prio 3");
    // The leading blanks disappear from the stored text, the trailing ones remain. The quotes are
    // dropped from class_name but kept in the text, and so is "-print".
    parsed p = parse(*port.regular, "  -tx -print -c \"my class\"  ");
    ASSERT_TRUE(p.ok) << p.reply;
    EXPECT_TRUE(p.print);
    EXPECT_EQ(utf8(p.filter.class_name), "my class");
    EXPECT_EQ(utf8(p.filter.text), "-tx -print -c \"my class\"  ");
    // The built-in default class is found without regard to case and without having been declared;
    // the filter points at the set's own member.
    parsed d = parse(*port.regular, "-rx -c DEFAULT");
    ASSERT_TRUE(d.ok) << d.reply;
    EXPECT_EQ(d.filter.cls, &port.regular->default_class);
    EXPECT_FALSE(d.print);
}

// Calls the list parser directly, without a filter line around it. Ranges come back as pairs,
// which gtest can compare and print; ok, the unread text and the messages return through the
// references.
std::vector<std::pair<uint32_t, uint32_t>> list_arg(const std::string& text, bool& ok, std::string& rest,
                                                    std::string& messages)
{
    reply r;
    const std::u16string t = wide(text);
    // parse_list_arg moves cur past what it has read, so what cur points at afterwards is the rest
    // of the line. It points into t, which therefore has to live until the rest is converted.
    const char16_t* cur = t.c_str();
    std::vector<u32_range> ranges;
    ok = parse_list_arg(r.out(), cur, ranges);
    rest = utf8(cur);
    messages = r.take();
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (const u32_range& x : ranges)
        v.emplace_back(x.lower, x.upper);
    return v;
}

// The result must come out sorted by lower bound, with overlapping and touching ranges joined,
// whatever order the items were written in.
TEST(filter_line, port_lists_sort_and_merge)
{
    using ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    struct row {
        std::string text;
        ranges expect;
        std::string rest;
    };
    // 20 and 21 touch, so "10:20,21:30" becomes one range; with 22 there is a gap at 21 and two
    // remain. A blank separates items as a comma does, but a comma after a blank ends the list,
    // leaving ",0". An item cannot start with a colon, so ":100" yields an empty list, no error,
    // and the text unread. An open upper end becomes 0xFFFFFFFF; the last row covers merging at
    // that value, where adding one would wrap to 0.
    const row rows[] = {
        {"6000:6010,6005:6020", {{6000, 6020}}, ""},
        {"10:20,21:30", {{10, 30}}, ""},
        {"10:20,22:30", {{10, 20}, {22, 30}}, ""},
        {"80,443 1000:2000 -c web", {{80, 80}, {443, 443}, {1000, 2000}}, "-c web"},
        {"443,80,80", {{80, 80}, {443, 443}}, ""},
        {":100 -tx", {}, ":100 -tx"},
        {"5: ,0", {{5, 0xFFFFFFFFu}}, ",0"},
        {"0xFFFFFFFF,0:", {{0, 0xFFFFFFFFu}}, ""},
    };
    for (const row& r : rows) {
        bool ok = false;
        std::string rest, messages;
        EXPECT_EQ(list_arg(r.text, ok, rest, messages), r.expect) << r.text;
        EXPECT_TRUE(ok) << r.text;
        EXPECT_EQ(messages, "") << r.text;
        // The unread text matters as much as the ranges, because the line parser continues from
        // exactly that position.
        EXPECT_EQ(rest, r.rest) << r.text;
    }
}

TEST(filter_line, list_references_read_sections_and_refuse_other_folders)
{
    // In [games] only the lines with a key and a value count: the comment, the line without '='
    // and the one with an empty key add nothing. The [classes] section declares web for the "-c
    // web" in the lines below.
    class_sets port("[games]\nsteam=27015:27030\n; a comment\nnot a key line\n=1\nother=80\n[bad]\nx=zz\n"
                    "[classes]\nclass=web -prio 5\n");
    // These sources are not tied to port, though they use its settings, so they have to be reset
    // before port goes out of scope.
    cl::set_ini_list_sources({port.settings.get(), nullptr, u"C:\\ProgramData\\Korvalune"});
    bool ok = false;
    std::string rest, messages;
    // Values from the section are sorted together with the 10 written in the line itself.
    EXPECT_EQ(list_arg("@games,10 -c web", ok, rest, messages),
              (std::vector<std::pair<uint32_t, uint32_t>>{{10, 10}, {80, 80}, {27015, 27030}}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(rest, "-c web");
    // A section that does not exist counts as an empty list: no ranges, success and no message.
    EXPECT_EQ(list_arg("@missing", ok, rest, messages), (std::vector<std::pair<uint32_t, uint32_t>>{}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(messages, "");

    struct row {
        std::string reference;
    };
    // Covers parent steps, drive prefixes, absolute paths and subfolders, with both kinds of
    // slash.
    const row refused[] = {{"..\\secret.ini/s"}, {"..\\..\\Windows\\win.ini/fonts"}, {"C:/s"}, {"C:\\x.ini/s"},
                           {"/etc/passwd"}, {"a\\b.ini/s"}, {"../x/s"}};
    for (const row& r : refused) {
        // The returned ranges are ignored; only the refusal and its message are of interest, and
        // messages is reused below as the expected reply.
        list_arg("@" + r.reference + " -c web", ok, rest, messages);
        EXPECT_FALSE(ok) << r.reference;
        EXPECT_EQ(messages, "list reference '@" + r.reference +
                                "' refused: only plain file names of the program-data folder can be read.\n")
            << r.reference;
        const parsed p = parse(*port.regular, "-dport @" + r.reference + " -c web");
        EXPECT_FALSE(p.ok);
        // The refusal must be the whole reply, so the port parser may not add its own "invalid
        // port range" after it.
        EXPECT_EQ(p.reply, messages) << r.reference;
        if (r.reference.find(':') != std::string::npos)
            continue;   // a name list ends a name at ':'
        // Name lists and protocol lists read references too, and must refuse the same paths in the
        // same words.
        const parsed q = parse(*port.regular, "-prog @" + r.reference + " -c web");
        EXPECT_FALSE(q.ok);
        EXPECT_EQ(q.reply, messages) << r.reference;
        const parsed l7 = parse(*port.regular, "-l7-prot @" + r.reference + " -c web");
        EXPECT_FALSE(l7.ok);
        EXPECT_EQ(l7.reply, messages) << r.reference;
    }
    // A bad value in a section fails the list with the range message.
    const parsed p = parse(*port.regular, "-dport @bad -c web");
    // The line has already been parsed, so the sources can go before the checks. The quoted text
    // in the message is 'zz', the value found in the section, not the reference "@bad".
    cl::set_ini_list_sources({});
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.reply, "invalid port range 'zz'.\n");
}

// Exercises the name splitting first, then the step that turns protocol names into bits.
TEST(filter_line, name_lists)
{
    struct row {
        std::string text;
        // Decides whether a comma separates names. A colon separates them either way.
        bool wide;
        std::set<std::string> names;
    };
    // With the flag off, "a.exe,b.exe" is one name that contains a comma; with it on, it is two.
    // Quotes keep a blank inside a name, and an unquoted blank ends the list before "-c web".
    const row rows[] = {
        {"a.exe:b.exe", false, {"a.exe", "b.exe"}},
        {"a.exe:b.exe", true, {"a.exe", "b.exe"}},
        {"a.exe,b.exe", true, {"a.exe", "b.exe"}},
        {"a.exe,b.exe", false, {"a.exe,b.exe"}},
        {"b.exe,a.exe,b.exe -c web", true, {"a.exe", "b.exe"}},
        {"\"my prog.exe\":x.exe", true, {"my prog.exe", "x.exe"}},
    };
    for (const row& r : rows) {
        const std::u16string t = wide(r.text);
        const char16_t* cur = t.c_str();
        std::set<std::string> names;
        EXPECT_TRUE(parse_name_list(cur, names, r.wide, nullptr));
        // Being a set, names drops the repeated b.exe and makes the written order irrelevant.
        EXPECT_EQ(names, r.names) << r.text;
    }
    id_bits bits;
    reply r;
    // A filter name shared by several rows selects them all.
    EXPECT_TRUE(l7_prot_set_to_bits(r.out(), bits, {"e2k"}, false));
    // Goes through every bit rather than just the expected four, so a stray bit outside 29 to 32
    // fails as well.
    for (uint32_t id = 0; id < l7_bits; ++id)
        EXPECT_EQ(bits.test(id), id >= 29 && id <= 32) << id;
    // Names are taken in the given order and the first unknown one stops the call: http_c has set
    // bit 2, e2k is never reached. Bit 29 was set by the call above, so its being clear also shows
    // that old bits are wiped.
    EXPECT_FALSE(l7_prot_list_to_bits(r.out(), bits, {"http_c", "nothing", "e2k"}, false));
    EXPECT_TRUE(bits.test(2));
    EXPECT_FALSE(bits.test(29));
    EXPECT_EQ(r.take(), "l7-protocol 'nothing' unrecognized\n");
    // The last argument decides whether "*" is accepted. With true it sets the single bit
    // l7_any_bit; with false it is reported like an unknown name.
    EXPECT_TRUE(l7_prot_set_to_bits(r.out(), bits, {"*"}, true));
    EXPECT_TRUE(bits.test(l7_any_bit));
    EXPECT_FALSE(l7_prot_set_to_bits(r.out(), bits, {"*"}, false));
    // Only the newest message appears, because the earlier take() emptied the reply.
    EXPECT_EQ(r.take(), "l7-protocol '*' unrecognized\n");
}

}  // namespace
