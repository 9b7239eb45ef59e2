// console_tool_test.cpp: the console tool against an in-process control
// device: what it sends for a command line, what it prints on the trace and
// error lists, and its exit codes; the binary hello request.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "common/drvcall/text_command.h"
#include "common/text/utf8.h"
#include "common/trace/string_trace.h"
#include "kez/command_line.h"
#include "kez/conn_snapshot.h"
#include "kez/console_tool.h"
#include "platform/machine/test_root.h"

namespace {

using drvcall_test::answer;
using drvcall_test::text_answer;

// Calls the console tool inside the test process and checks the request that a fake control device
// received, the text on the message and error lists, and the exit code. A test creates the device,
// gives it a function that builds the answer, and then calls the fixture's run(), which stores a
// command line for the tool to read back. The device has to exist before the run, as the tool
// fails when it cannot open one. Connection tables are built byte by byte in table_reply(), so its
// offsets and the expected rows must change together.
const std::u16string no_port_text =
    u"unhandled command, but no port is open yet.  maybe the command could be\n"
    u"handled when a port is open.  use 'kez help' for a help screen.\n";

// Only the status is filled in and no output, which is why the error lines expected from such an
// answer say ret=0.
answer failing(nt::status st)
{
    answer a;
    a.status = st;
    return a;
}

// The driver's answers by command word, as far as these tests ask.
answer driver_answer(std::u16string_view command)
{
    if (command == u"gset latency")
        return text_answer(u"latency = 2\n");
    // Two characters make a reply of four UTF-16 bytes, which -hex shows as one short, padded row.
    if (command == u"ab")
        return text_answer(u"ab");
    // The tool reports the Windows error that a status turns into: unsuccessful gives 31,
    // not_supported 50 and invalid_device_request 1. The first two have a message of their own,
    // while 1 gets the general "I/O Control error" line.
    if (command == u"port")
        return failing(nt::status::unsuccessful);
    if (command == u"refused")
        return failing(nt::status::not_supported);
    if (command == u"bad")
        return failing(nt::status::invalid_device_request);
    // Any other command, the empty one included, gets this text as a success, so the tool prints
    // it on the message list and exits with 0.
    return text_answer(no_port_text);
}

// The hello reply: the request's words echoed back.
answer hello(std::span<const uint8_t> request, uint32_t)
{
    answer a;
    a.output.assign(request.begin(), request.end());
    return a;
}

// The sinks hold the addresses of out and err, so both strings are declared before them and are
// destroyed after them.
struct console_fixture : ::testing::Test {
    machine::test_root root;
    std::string out, err;
    cl::string_trace out_sink{&out}, err_sink{&err};

    void SetUp() override
    {
        cl::tracer_add(&cl::msg_tracer, &out_sink);
        cl::tracer_add(&cl::error_tracer, &err_sink);
    }
    // The tracer lists are shared by the whole process and outlive the fixture. A sink left on
    // them would still be written to after its test had ended.
    void TearDown() override
    {
        cl::tracer_remove(&cl::msg_tracer, &out_sink);
        cl::tracer_remove(&cl::error_tracer, &err_sink);
    }
    // Both strings are cleared first, so that the checks after a call see the text of that run
    // alone. The null last argument makes the tool use the stored command line; a text passed
    // there takes its place.
    int run(const std::u16string& line)
    {
        out.clear();
        err.clear();
        kez::set_process_command_line(line);
        return kez::console_tool(u"KORVALUNE$D", cl::text_command_ioctl, nullptr);
    }
};

TEST_F(console_fixture, without_the_device_it_says_so_and_fails)
{
    EXPECT_EQ(run(u"kez help"), 1);
    // Then the root it looked in: most often the host runs on another one.
    EXPECT_EQ(err, "Unable to open device 'KORVALUNE$D'.\nkez: looked in the machine root " + root.path().string() +
                       " (chosen by this program)\n"
                       "kez: scripts/run must have run with the same KORVALUNE_ROOT, and nthost must still run there\n");
    EXPECT_EQ(out, "");
}

TEST_F(console_fixture, text_commands_print_the_reply_or_the_error)
{
    drvcall_test::fake_control_device dev;
    dev.on_text = driver_answer;
    struct row {
        std::u16string line;
        std::u16string sent;
        int exit_code;
        std::string out, err;
    };
    // With -hex the raw UTF-16 bytes are dumped, not the converted text. Their 11 characters and
    // 38 blanks put the character column at 49, where a full row has it: 47 characters for 16
    // bytes and 2 blanks.
    const row rows[] = {
        {u"kez gset latency", u"gset latency", 0, "latency = 2\n", ""},
        {u"kez frob", u"frob", 0, cl::to_utf8(no_port_text), ""},
        {u"kez", u"", 0, cl::to_utf8(no_port_text), ""},
        {u"kez -hex ab", u"ab", 0, "61 00 62 00" + std::string(38, ' ') + "a.b.\n", ""},
        {u"kez port", u"port", 1, "", "string_ioctl_command(port) returned error 31, ret=0, maxsz=1048576\n"
                                      "Port not found.\n"},
        {u"kez refused", u"refused", 1, "",
         "string_ioctl_command(refused) returned error 50, ret=0, maxsz=1048576\n"
         "Device does not support commands.\n"},
        {u"kez bad", u"bad", 1, "", "string_ioctl_command(bad) returned error 1, ret=0, maxsz=1048576\n"
                                    "I/O Control error 1\n"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(run(r.line), r.exit_code) << cl::to_utf8(r.line);
        EXPECT_EQ(dev.commands().back(), r.sent) << cl::to_utf8(r.line);
        EXPECT_EQ(out, r.out) << cl::to_utf8(r.line);
        EXPECT_EQ(err, r.err) << cl::to_utf8(r.line);
    }
}

TEST_F(console_fixture, time_option_prints_the_duration_before_the_reply)
{
    drvcall_test::fake_control_device dev;
    dev.on_text = driver_answer;
    EXPECT_EQ(run(u"kez -time -hex gset latency"), 0);
    // The reply "latency = 2\n" has 12 characters, thus 24 bytes in UTF-16, so the dump takes two
    // rows of 16 and 8 bytes after the time line.
    EXPECT_TRUE(std::regex_match(out, std::regex("time: [0-9.]+ sec\n6c 00 61 00[^\n]*\n[^\n]*\n"))) << out;
}

TEST_F(console_fixture, preset_text_skips_the_command_line)
{
    drvcall_test::fake_control_device dev;
    dev.on_text = driver_answer;
    kez::set_process_command_line(u"kez -hex frob");
    // Neither part of the stored line has an effect: the reply is the one to "gset latency"
    // instead of "frob", and it is plain text although the line says -hex.
    EXPECT_EQ(kez::console_tool(u"KORVALUNE$D", cl::text_command_ioctl, u"gset latency"), 0);
    EXPECT_EQ(out, "latency = 2\n");
}

TEST_F(console_fixture, hello_request_answers_quietly_or_as_hex)
{
    drvcall_test::fake_control_device dev;
    dev.on_binary = hello;
    EXPECT_EQ(run(u"kez -binnop"), 0);
    EXPECT_EQ(out, "");
    const std::vector<uint8_t> request = {0x67, 0xe6, 0x09, 0x6a, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 3, 0, 0, 0};
    EXPECT_EQ(dev.last_input(), request);

    EXPECT_EQ(run(u"kez -bin_nop -hex"), 0);
    EXPECT_EQ(out, "67 e6 09 6a 01 00 00 00-ff ff ff ff 03 00 00 00  g..j............\n");
    EXPECT_EQ(err, "");

    // Replacing the handler changes the answers of the same open device. The failure goes to the
    // error list here, with the control code in place of a command text.
    dev.on_binary = [](std::span<const uint8_t>, uint32_t) { return failing(nt::status::not_supported); };
    EXPECT_EQ(run(u"kez -binnop"), 1);
    EXPECT_EQ(err, "ioctl_bin_command(0x8000202c) returned error 50, ret=0\n");
}

// A connection-table reply: header, one UDP record and its strings.
std::vector<uint8_t> table_reply(bool with_record, uint64_t clock_ms, uint64_t created_ms,
                                 const std::u16string& program = u"unknown")
{
    std::vector<uint8_t> b(64);
    // The lambdas ask for b.data() at each call, because every resize may move the bytes.
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    auto put64 = [&](size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
    put32(0, 0xF3BCC908);
    put32(4, 1);
    put32(12, 0xFFFFFFFF);
    // The slot length in microseconds, from which the rate follows: 1048576 bytes in 1.048576
    // seconds are the 1000000 per second that the row test expects.
    put32(16, 1u << 20);
    put64(32, clock_ms);
    // The counts at offsets 20, 24 and 28 are still zero here, so the reply is a bare header of 64
    // bytes.
    if (!with_record)
        return b;
    put32(20, 1);
    put32(24, 2);   // "", "1.2.3.4"
    put32(28, 2);   // the program, "working"
    // One record of 112 bytes follows the header, and the strings start at offset 176. The new
    // bytes are zero, so fields not set below read as zero.
    b.resize(64 + 112);
    // IPv4 addresses are stored in the IPv6-mapped form, with FF FF before the last four bytes.
    const uint8_t remote[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
    const uint8_t local[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 10};
    std::memcpy(b.data() + 64, remote, 16);
    std::memcpy(b.data() + 80, local, 16);
    b[96] = 53;     // remote port
    // The low byte comes first: 0x88 and 0x13 make 0x1388, which is 5000.
    b[98] = 0x88;   // local port 5000
    b[99] = 0x13;
    b[100] = 12;    // DNS
    put64(104, 7);
    put64(112, 100);
    put64(120, 200);
    put64(128, 1 << 20);   // one slot: 1 MiB sent
    put64(144, created_ms);
    // A string is named by its index in its own list. Program 0 and class 1 count in the wide
    // list, data 0 and host 1 in the narrow one.
    put32(156, 0);         // the program
    put32(160, 0);         // data ""
    put32(164, 1);         // class "working"
    put32(168, 1);
    put32(172, 1);         // host "1.2.3.4"
    auto narrow = [&](const std::string& s) {
        const size_t at = b.size();
        b.resize(at + 4 + ((s.size() + 3) & ~size_t(3)));
        put32(at, uint32_t(s.size()));
        std::memcpy(b.data() + at + 4, s.data(), s.size());
    };
    // The length counts bytes here too, not characters: "working" is stored as 14 and padded to
    // 16.
    auto wide = [&](const std::u16string& s) {
        const size_t at = b.size();
        b.resize(at + 4 + ((s.size() * 2 + 3) & ~size_t(3)));
        put32(at, uint32_t(s.size() * 2));
        std::memcpy(b.data() + at + 4, s.data(), s.size() * 2);
    };
    // The narrow strings come first, then the wide ones, in the numbers given at offsets 24 and
    // 28. Another order would change what the record's indexes mean.
    narrow("");
    narrow("1.2.3.4");
    wide(program);
    wide(u"working");
    return b;
}

// An empty table is a success without any output: not even the title line is printed.
TEST_F(console_fixture, connection_table_without_connections_prints_nothing)
{
    drvcall_test::fake_control_device dev;
    dev.on_binary = [](std::span<const uint8_t>, uint32_t) {
        answer a;
        a.output = table_reply(false, 5000, 0);
        return a;
    };
    EXPECT_EQ(run(u"kez -bincons"), 0);
    EXPECT_EQ(out, "");
    // The whole table, asked for as an observer (bit 8 of the selection
    // word): the service's readers keep their final records.
    const std::vector<uint8_t> request = {0x67, 0xe6, 0x09, 0x6a, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,
                                          5,    0,    0,    0,    0, 1, 0, 0};
    EXPECT_EQ(dev.last_input(), request);
}

TEST_F(console_fixture, connection_table_prints_one_row_per_connection)
{
    drvcall_test::fake_control_device dev;
    dev.on_binary = [](std::span<const uint8_t>, uint32_t) {
        answer a;
        // The age shown is the table's clock less the creation time: 3726000 - 1000 ms are 3725 s,
        // printed as 1:02:05.
        a.output = table_reply(true, 3725000 + 1000, 1000);   // 3725 s old
        return a;
    };
    EXPECT_EQ(run(u"kez -bin_cons"), 0);
    const size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    const std::string title = out.substr(0, nl);
    EXPECT_EQ(title.rfind("id prot local", 0), 0u) << title;
    for (const char* t : {"hostname", "l7-prot", "rx vol", "tx vol", "rx cps", "tx cps", "time", "rtt", "program",
                          "class", "data"})
        EXPECT_NE(title.find(t), std::string::npos) << t;
    const std::string row = out.substr(nl + 1);
    EXPECT_EQ(row.rfind(" 7 udp  192.168.1.10:5000 1.2.3.4:53 1.2.3.4", 0), 0u) << out;
    // The blanks on both sides make sure that the value fills its whole column and is not part of
    // a longer number.
    EXPECT_NE(row.find(" 1:02:05 "), std::string::npos) << out;
    EXPECT_NE(row.find(" 1000000 "), std::string::npos) << out;   // 1 MiB in one slot of 2^20 µs
    EXPECT_NE(row.find("unknown working"), std::string::npos) << out;
}

// A program name from a file name with a line end and a terminal escape
// stays in its row, escaped.
TEST_F(console_fixture, connection_table_escapes_program_names)
{
    drvcall_test::fake_control_device dev;
    dev.on_binary = [](std::span<const uint8_t>, uint32_t) {
        answer a;
        a.output = table_reply(true, 5000, 1000, u"evil\x1b[2J\n 8 udp forged.exe");
        return a;
    };
    EXPECT_EQ(run(u"kez -bincons"), 0);
    const size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    const std::string row = out.substr(nl + 1);
    EXPECT_EQ(row.find('\n'), row.size() - 1) << out;   // one row
    // The escapes are three decimal digits, not octal: the escape character 0x1b is 27 and the
    // line end is 10.
    EXPECT_NE(row.find("evil\\027[2J\\010 8 udp forged.exe working"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST_F(console_fixture, connection_table_hex_and_failure)
{
    drvcall_test::fake_control_device dev;
    dev.on_binary = [](std::span<const uint8_t>, uint32_t) {
        answer a;
        a.output = table_reply(false, 0, 0);
        return a;
    };
    EXPECT_EQ(run(u"kez -bincons -hex"), 0);
    // The header's first two words with their low bytes first. With -hex even a table without
    // connections is printed.
    EXPECT_EQ(out.rfind("08 c9 bc f3 01 00 00 00", 0), 0u) << out;
    dev.on_binary = [](std::span<const uint8_t>, uint32_t) { return failing(nt::status::not_supported); };
    EXPECT_EQ(run(u"kez -bincons"), 1);
    // Unlike the hello request, a failed table request is reported on the message list, as the
    // error number alone.
    EXPECT_EQ(out, "error 50\n");
}

// The leading unit has no padding and the units after it have two digits: 3725 is 1 hour, 2
// minutes and 5 seconds.
TEST(time_span, seconds_minutes_and_hours)
{
    EXPECT_EQ(kez::format_time_span(5), "5");
    EXPECT_EQ(kez::format_time_span(59), "59");
    EXPECT_EQ(kez::format_time_span(65), "1:05");
    EXPECT_EQ(kez::format_time_span(3725), "1:02:05");
}

}  // namespace
