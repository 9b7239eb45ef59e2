// tcp_settings_test.cpp: the TCP/IP report from a root whose keys the test
// fills, the netsh rows through the system's netsh program (a program of
// the build in the root's System32) and from given lines, and the values
// recorded for undo put back by a rollback.
#include "installer/system/tcp_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/registry/winreg_key.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/actionlog/rollback.h"
#include "platform/machine/test_root.h"
#include "platform/win32/registry/registry.h"

namespace {

// Checks the TCP/IP report, the netsh row parser and the saving for undo against registry keys
// filled by the tests, mostly by the lines written to the trace. The fixture attaches two sinks,
// so ordinary messages land in trace and errors in errors, while its helpers fill keys and split
// the trace into lines. GoogleTest builds a new fixture for each test, but within a test the trace
// keeps growing, so checks by line index or of the whole text need a clear() first. The undo test
// reads the registry back after the rollback instead.
constexpr char16_t parameters[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr char16_t adapter[] = u"{11111111-2222-3333-4444-555555555555}";

class tcp_settings_fixture : public ::testing::Test {
protected:
    tcp_settings_fixture()
    {
        cl::tracer_add(&cl::msg_tracer, &sink);
        cl::tracer_add(&cl::error_tracer, &error_sink);
    }
    ~tcp_settings_fixture() override
    {
        // The sinks are detached here, before the members go: the tracers hold their addresses and
        // would otherwise write through dangling pointers in the next test.
        cl::tracer_remove(&cl::msg_tracer, &sink);
        cl::tracer_remove(&cl::error_tracer, &error_sink);
    }
    // An ASSERT in a helper ends the helper, not the test that called it, so after a failed write
    // the test runs on and may report follow-up failures.
    void set_dword(const std::u16string& key, const char16_t* name, uint32_t value)
    {
        cl::winreg_key k;
        ASSERT_TRUE(cl::winreg_create(k, key.c_str(), nullptr, win::reg_option_non_volatile, win::key_all_access));
        ASSERT_TRUE(cl::winreg_set_value(k, name, &value, sizeof value, win::reg_dword));
    }
    void set_text(const std::u16string& key, const char16_t* name, const std::u16string& text)
    {
        ASSERT_TRUE(cl::winreg_write_string(nullptr, key.c_str(), name, text));
    }
    void install_netsh()
    {
        const auto system32 = root.path() / "c" / "Windows" / "System32";
        std::filesystem::create_directories(system32);
        // NETSH_TOOL comes from the build as the path of the program to copy. Overwriting lets the
        // copy succeed when the root already has a netsh.exe.
        std::filesystem::copy_file(NETSH_TOOL, system32 / "netsh.exe",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Each line keeps its newline, and text behind the last newline is dropped: "a\nb" gives just
    // "a\n". An unfinished line therefore never counts as written.
    std::vector<std::string> log_lines()
    {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = trace.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(trace.substr(start, end - start + 1));
        return lines;
    }
    // Compares whole lines, newline included, so a line with extra text before or after the
    // expected words does not match.
    bool has_line(const std::string& line)
    {
        for (const std::string& l : log_lines())
            if (l == line) return true;
        return false;
    }

    // Members are destroyed in reverse order: the sinks go before the strings they point to, and
    // the root goes last.
    machine::test_root root;
    std::string trace, errors;
    cl::string_trace sink{&trace}, error_sink{&errors};
};

TEST_F(tcp_settings_fixture, the_report_reads_the_stack_and_every_interface)
{
    const std::u16string p = parameters;
    // 300000 ms are 300 seconds, shown as 0:05 hours. It is also the very value the low keep-alive
    // warning recommends.
    set_dword(p, u"KeepAliveTime", 300000);
    set_dword(p, u"DefaultTTL", 32);
    set_dword(p, u"EnablePMTUDiscovery", 1);
    set_dword(p, u"Tcp1323Opts", 3);
    set_text(p + u"\\Adapters\\" + adapter, u"LLInterface", u"");
    set_text(u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" +
                 std::u16string(adapter) + u"\\Connection",
             u"Name", u"Ethernet 2");
    // An unrelated value makes the NetBT key exist without NetbiosOptions, so the report has to
    // fall back to the default it marks with "(default)".
    set_dword(u"SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_" + std::u16string(adapter),
              u"Other", 1);
    const std::u16string interface_key = p + u"\\Interfaces\\" + adapter;
    // The static address is all zeros and the DHCP one is real: the report should show the second
    // and leave out the first.
    set_text(interface_key, u"IpAddress", u"0.0.0.0");
    set_text(interface_key, u"DhcpIpAddress", u"192.0.2.5");
    // 300 lies outside 1 to 255, so both the value line and the range warning are expected.
    set_dword(interface_key, u"TcpAckFrequency", 300);
    install_netsh();
    // A level other than the default "normal" shows that the netsh row reflects this root's key
    // and is not a fixed text.
    set_text(p + u"\\Global Settings", u"Receive Window Auto-Tuning Level", u"restricted");

    setup::tcp_settings tool(&cl::msg_tracer);
    // The window is unknown, 0, until report() has run; the same object holds it afterwards.
    EXPECT_EQ(tool.rwin(), 0u);
    tool.report();
    EXPECT_EQ(tool.rwin(), 1073725440u);
    for (const char* line : {"KeepAliveTime = 300000 (0:05 hours)\n", "DefaultTTL = 32\n",
                             "** TTL value too low; better use 64 or 128.\n",
                             "EnablePMTUDiscovery = 1 (try to discover PMTU to remote host)\n",
                             "Tcp1323Opts = 3 (timestamps enabled; window scaling is always on)\n",
                             "{11111111-2222-3333-4444-555555555555} :\n", "Name = Ethernet 2\n",
                             "NetbiosOptions = 0 (default) (Use NetBIOS setting from the DHCP server)\n",
                             "MTU = -1 (default) (perform PMTU discovery)\n", "TcpAckFrequency = 300\n",
                             "** TcpAckFrequency must be 1 - 255.\n", "DhcpIpAddress = 192.0.2.5\n", "netsh settings:\n",
                             "Receive Window Auto-Tuning Level   : restricted\n", "Max SYN Retransmissions            : 2\n"})
        EXPECT_TRUE(has_line(line)) << line << "in:\n" << trace;
    // These two look for a substring rather than a whole line, so the text may not turn up inside
    // a longer line either.
    EXPECT_EQ(trace.find("IpAddress = 0.0.0.0"), std::string::npos);
    EXPECT_EQ(trace.find("EnablePMTUBHDetect"), std::string::npos) << "a missing value writes no line";
    EXPECT_TRUE(errors.empty()) << errors;
}

TEST_F(tcp_settings_fixture, keep_alive_times_and_a_missing_stack_key)
{
    const std::u16string p = parameters;
    // 7200000 ms are 7200 seconds, or 2:00 hours. 30000 ms are half a minute, which rounds down to
    // 0:00 and lies below the 300000 of the warning.
    const struct {
        uint32_t ms;
        const char* line;
        bool warned;
    } rows[] = {{7200000, "KeepAliveTime = 7200000 (2:00 hours)\n", false},
                {30000, "KeepAliveTime = 30000 (0:00 hours)\n", true}};
    for (const auto& r : rows) {
        // Without this, lines left by the previous row could satisfy or spoil the checks of the
        // next one.
        trace.clear();
        set_dword(p, u"KeepAliveTime", r.ms);
        setup::tcp_settings tool(&cl::msg_tracer);
        tool.report();
        EXPECT_TRUE(has_line(r.line)) << trace;
        EXPECT_EQ(has_line("** KeepAliveTime value may be too low; better use 300000 or more.\n"), r.warned);
    }
    // No netsh.exe in this root: the machine's own network shell answers, with
    // the system's defaults.
    EXPECT_TRUE(errors.empty()) << errors;
    EXPECT_TRUE(has_line("Receive Window Auto-Tuning Level   : normal\n")) << trace;

    // With the whole key tree gone, the report names the missing key with error 2, the Windows
    // code for a file or key not found, and the window stays 0.
    cl::winreg_delete_key_tree(parameters, nullptr);
    trace.clear();
    setup::tcp_settings tool(&cl::msg_tracer);
    tool.report();
    EXPECT_EQ(tool.rwin(), 0u);
    EXPECT_TRUE(has_line("Error: SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters not found, error 2\n"))
        << trace;
    trace.clear();
    tool.decide(937500);
    // Comparing the whole trace also proves that decide() writes nothing besides this one line.
    EXPECT_EQ(trace, "No need to set RWIN, since auto-tune is on.\n");
}

// A fresh root is a fresh machine: the stack's keys are there and the
// machine's network shell answers, so the report finds nothing missing and
// sees the receive window tuned automatically.
TEST_F(tcp_settings_fixture, a_fresh_machine_reports_its_stack_without_errors)
{
    setup::tcp_settings tool(&cl::msg_tracer);
    tool.report();
    // The message for a missing key contains "not found", so one search covers whichever key the
    // report might miss.
    EXPECT_EQ(trace.find("not found"), std::string::npos) << trace;
    EXPECT_TRUE(errors.empty()) << errors;
    EXPECT_TRUE(has_line("netsh settings:\n")) << trace;
    EXPECT_TRUE(has_line("Receive Window Auto-Tuning Level   : normal\n")) << trace;
    EXPECT_GT(tool.rwin(), 0u) << "the stack's window is known";
}

TEST_F(tcp_settings_fixture, netsh_rows_follow_the_windows_version)
{
    // The line of hyphens ends the heading; rows are counted from the line after it, so the first
    // row is lines[3].
    std::vector<std::string> lines = {"Querying active state...", "TCP Global Parameters",
                                      "----------------------------------------------"};
    const char* words[] = {"enabled", "automatic", "disabled", "disabled", "normal", "ctcp",
                           "default", "enabled", "3000", "enabled", "disabled", "2"};
    // The captions are deliberately meaningless: the parser goes by the position of a row and
    // prints its own caption, as the indexed checks below show.
    for (const char* w : words) lines.push_back(std::string("Some caption : ") + w);
    const struct {
        uint32_t version;
        size_t rows;
    } versions[] = {{601, 8}, {602, 10}, {603, 12}, {1000, 12}};
    // The version is major times 100 plus minor, so 601 is 6.1 and 1000 is 10.0. All twelve rows
    // are given each time; older versions print just the first 8 or 10 of them.
    for (const auto& v : versions) {
        trace.clear();
        setup::parse_netsh_tcp_global(&cl::msg_tracer, lines, v.version);
        EXPECT_EQ(log_lines().size(), v.rows) << v.version << "\n" << trace;
    }
    // The trace still holds the last round, version 1000. Index 4 is the fifth word, "normal", and
    // index 8 the ninth, "3000".
    EXPECT_EQ(log_lines()[4], "Receive Window Auto-Tuning Level   : normal\n");
    EXPECT_EQ(log_lines()[8], "Initial RTO                        : 3000\n");

    // Before Windows 7 the line after the chimney row is the auto-tuning row.
    trace.clear();
    setup::parse_netsh_tcp_global(&cl::msg_tracer, lines, 600);
    ASSERT_GE(log_lines().size(), 3u);
    // The third word, "disabled", now stands under the auto-tuning caption, which from 601 on
    // belongs to the fifth word.
    EXPECT_EQ(log_lines()[2], "Receive Window Auto-Tuning Level   : disabled\n");

    // A capital D is no word of the table; a word the row does not allow is
    // named, and still shown.
    lines[3] = "Receive-Side Scaling State          : Disabled";
    lines[4] = "Chimney Offload State               : ctcp";
    trace.clear();
    setup::parse_netsh_tcp_global(&cl::msg_tracer, lines, 603);
    ASSERT_GE(log_lines().size(), 3u);
    // The unknown word leaves this message and no row of its own, so the complaint about the
    // second row follows directly at index 1.
    EXPECT_EQ(log_lines()[0], "illegal value: -1\n");
    EXPECT_EQ(log_lines()[1], "illegal value: ctcp\n");
    EXPECT_EQ(log_lines()[2], "Chimney Offload State              : ctcp\n");

    trace.clear();
    // The second line would be a good row, but with no line of hyphens before it the rows never
    // begin.
    setup::parse_netsh_tcp_global(&cl::msg_tracer, {"no hyphen line", "Some caption : enabled"}, 603);
    EXPECT_TRUE(trace.empty());
}

TEST_F(tcp_settings_fixture, saved_values_come_back_after_an_undo)
{
    const std::u16string p = parameters;
    set_text(p + u"\\Adapters\\" + adapter, u"LLInterface", u"");
    const std::u16string interface_key = p + u"\\Interfaces\\" + adapter;
    set_dword(interface_key, u"MTU", 1400);
    set_dword(p, u"DefaultTTL", 128);
    set_text(p, u"SackOpts", u"1");   // a text where a number is expected
    {
        cl::winreg_key k;
        ASSERT_TRUE(cl::winreg_open(k, p.c_str(), nullptr, win::key_all_access));
        const uint8_t bytes[] = {1, 2, 3};
        ASSERT_TRUE(cl::winreg_set_value(k, u"TcpMaxDupAcks", bytes, sizeof bytes, win::reg_binary));
    }
    // Saving has to come before the changes below, because the log captures the values as they are
    // at this moment.
    demon::action_log log;
    setup::save_tcp_settings(log);
    // Returns the first record whose first two arguments are the key and the value name, or null.
    // The pointer leads into log.records and holds only while that list is unchanged.
    auto find = [&](const std::u16string& key, const std::u16string& name) -> const demon::action_record* {
        for (const demon::action_record& r : log.records)
            if (r.args.size() >= 2 && r.args[0] == key && r.args[1] == name) return &r;
        return nullptr;
    };
    ASSERT_NE(find(interface_key, u"MTU"), nullptr);
    // Kind 11 carries an old value to write back; kind 8 marks a value that did not exist and is
    // removed by the rollback, as TcpWindowSize and KeepAliveTime here.
    EXPECT_EQ(find(interface_key, u"MTU")->kind, 11u);
    EXPECT_EQ(find(interface_key, u"TcpWindowSize")->kind, 8u);
    EXPECT_EQ(find(p, u"DefaultTTL")->kind, 11u);
    EXPECT_EQ(find(p, u"KeepAliveTime")->kind, 8u);
    EXPECT_EQ(find(p, u"SackOpts")->kind, 11u) << "an existing text is no value the installation made";
    EXPECT_EQ(find(p, u"TcpMaxDupAcks"), nullptr) << "a binary value is left unrecorded";

    // The installation changes them; the undo puts them back.
    set_dword(interface_key, u"MTU", 576);
    set_dword(p, u"DefaultTTL", 64);
    // KeepAliveTime had no value when the log was saved, so this write creates it and the rollback
    // must delete it, not reset it.
    set_dword(p, u"KeepAliveTime", 1000);
    set_text(p, u"SackOpts", u"0");
    EXPECT_TRUE(setup::action_log_rollback(log, false, false));
    cl::winreg_key k;
    uint32_t v = 0;
    ASSERT_TRUE(cl::winreg_open(k, interface_key.c_str(), nullptr, win::key_read));
    EXPECT_TRUE(cl::winreg_query_value(k, u"MTU", &v, sizeof v, win::reg_dword));
    EXPECT_EQ(v, 1400u);
    ASSERT_TRUE(cl::winreg_open(k, p.c_str(), nullptr, win::key_read));
    EXPECT_TRUE(cl::winreg_query_value(k, u"DefaultTTL", &v, sizeof v, win::reg_dword));
    EXPECT_EQ(v, 128u);
    EXPECT_FALSE(cl::winreg_query_value(k, u"KeepAliveTime", &v, sizeof v, win::reg_dword)) << "made meanwhile: gone";
    std::u16string text;
    EXPECT_TRUE(cl::winreg_query_string(k, u"SackOpts", text));
    EXPECT_EQ(text, u"1");
    uint8_t bytes[8];
    // The size goes in as the room in the buffer, 8 bytes, which is ample for the 3 stored ones.
    // The unrecorded value must still be there with its binary type.
    uint32_t size = sizeof bytes, type = 0;
    EXPECT_TRUE(cl::winreg_query_raw(k, u"TcpMaxDupAcks", bytes, &size, &type));
    EXPECT_EQ(type, win::reg_binary);
}

}  // namespace
