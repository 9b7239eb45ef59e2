// tcp_settings.cpp: the TCP/IP report, the netsh parse, the captured run of a
// command and the TCP/IP parameters recorded for undo.
#include "installer/system/tcp_settings.h"

#include <cstdlib>
#include <cstring>

#include "common/file/file_stream.h"
#include "common/format/tformat.h"
#include "common/registry/winreg_key.h"
#include "common/sysinfo/os_info.h"
#include "common/text/convert.h"
#include "installer/actionlog/recorded_ops.h"
#include "installer/main/breadcrumbs.h"
#include "installer/tasks/setup_registry.h"
#include "platform/win32/file/pipe.h"
#include "platform/win32/process/process.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/win_error.h"

namespace setup {

// Logs the TCP/IP values found in the registry and the parsed output of a netsh command, and
// separately records TCP/IP parameters for an undo. A report first takes the stack's own values,
// which also sets the receive window, then those of each adapter, and at last hands the lines from
// run_and_capture to parse_netsh_tcp_global. This profile supplies the defaults and the timestamp
// mask used on the way. save_tcp_settings gets its adapter names from the same helper as the
// report, but needs no tcp_settings object and no earlier report.
const tcp_profile the_tcp_profile;

namespace {

constexpr char16_t parameters_key[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr char16_t adapters_key[] = u"SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters\\Adapters";
// Ends in a backslash because the adapter name is appended directly. The NetBT key below ends in
// "Tcpip_" for the same reason, as there the prefix and the name form one key name.
constexpr char16_t interfaces_key[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr char16_t connection_key[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
constexpr char16_t netbt_key[] = u"SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_";

std::string narrow(std::u16string_view text) { return cl::to_multibyte(cl::cp_acp, std::u16string(text)); }

// False for a missing value and also for one that is no 4-byte number; save_tcp_value has to tell
// these two cases apart itself.
bool query_dword(cl::winreg_key& key, const char16_t* name, uint32_t& value)
{
    return cl::winreg_query_value(key, name, &value, sizeof value, win::reg_dword);
}

void not_found(cl::tracer* log, const char16_t* key, int32_t status)
{
    cl::trace_format(log, "Error: %s not found, error %d\n", narrow(key), status);
}

// The adapter names under the adapters key; false (with its error line) when
// the key does not open.
bool adapter_names(cl::tracer* log, std::vector<std::u16string>& names)
{
    cl::winreg_key key;
    if (!cl::winreg_open(key, adapters_key, nullptr, win::key_read)) {
        not_found(log, adapters_key, key.status);
        return false;
    }
    // The outcome of the enumeration is not passed on: true means that the key opened, and names
    // may still be empty.
    winreg_enum_subkeys(key, names);
    return true;
}

// The last word of a line: the text after its last blank or tab.
bool last_word(const std::string& line, std::string& word)
{
    // "State : enabled" gives "enabled". A line without blank or tab gives false and leaves word
    // as it was. A trailing blank would give an empty word, but run_and_capture has already cut
    // those off.
    const size_t at = line.find_last_of(" \t");
    if (at == std::string::npos) return false;
    word = line.substr(at + 1);
    return true;
}

// A word's position is its bit number in netsh_row::allowed, so inserting or reordering words
// means adapting the masks below.
constexpr const char* netsh_words[] = {"disabled",   "enabled",          "default",    "none",      "normal",
                                       "highlyrestricted", "restricted", "experimental", "automatic", "ctcp"};

struct netsh_row {
    const char* caption;
    bool number;
    uint32_t allowed;   // bits of the word table's indexes
};
constexpr uint32_t bit(int i) { return 1u << i; }
// Bits 0 to 2, that is 7: "disabled", "enabled" and "default".
constexpr uint32_t on_off_default = bit(0) | bit(1) | bit(2);
// Rows are matched by position: the captions in the output are never compared with these. The row
// numbers 1, 3, 7 and 9 in parse_netsh_tcp_global refer to this order and must follow any change
// to it.
constexpr netsh_row netsh_rows[] = {
    {"Receive-Side Scaling State", false, on_off_default},
    {"Chimney Offload State", false, on_off_default | bit(8)},
    {"NetDMA State", false, on_off_default},
    {"Direct Cache Access (DCA)", false, on_off_default},
    {"Receive Window Auto-Tuning Level", false, bit(0) | bit(2) | bit(4) | bit(5) | bit(6) | bit(7)},
    {"Add-On Congestion Control Provider", false, bit(2) | bit(3) | bit(9)},
    {"ECN Capability", false, on_off_default},
    {"RFC 1323 Timestamps", false, on_off_default},
    {"Initial RTO", true, 0},
    {"Receive Segment Coalescing State", false, on_off_default},
    {"Non Sack Rtt Resiliency", false, on_off_default},
    {"Max SYN Retransmissions", true, 0},
};

// Records one TCP/IP value for the undo.
void save_tcp_value(action_log& log, const std::u16string& key_path, const char16_t* name)
{
    cl::winreg_key key;
    // Full access is requested, so a key that can be read but not changed is passed over like a
    // missing one, and nothing is recorded for it.
    if (!cl::winreg_open(key, key_path.c_str(), nullptr, win::key_all_access)) return;
    uint32_t value = 0;
    if (query_dword(key, name, value)) {
        action_log_set_reg_value(log, key_path, name, true);
        return;
    }
    // A value of another type or size is no 4-byte number but it exists: it
    // is recorded as the installation found it (a text is restored, other
    // types are traced and left), never as one the installation created,
    // which the undo would delete.
    uint32_t type = 0;
    if (reg_query_value(key, name, type)) {
        action_log_set_reg_value(log, key_path, name, true);
        return;
    }
    // Reached only when neither query found the value in a key that did open.
    action_log_create_reg_value(log, key_path, name, u"", true);
}

}  // namespace

void tcp_settings::report()
{
    global_values();
    std::vector<std::u16string> adapters;
    // If the adapters key does not open, its error line is logged and the report goes on with the
    // netsh part.
    if (adapter_names(log, adapters))
        for (const std::u16string& name : adapters) interface_values(name);
    cl::trace_write(log, "\n");
    std::vector<std::string> lines;
    // The result is not checked: when the command cannot start, lines stays empty and the parser
    // adds nothing below the heading.
    run_and_capture(u"netsh int tcp show global", lines);
    cl::trace_write(log, "netsh settings:\n");
    parse_netsh_tcp_global(log, lines, cl::os_record().version);
}

// Only logs. The wanted window is not looked at, and rwin() stays as report() left it.
void tcp_settings::decide(uint32_t)
{
    if (profile.auto_tuning) cl::trace_write(log, "No need to set RWIN, since auto-tune is on.\n");
}

void tcp_settings::global_values()
{
    cl::winreg_key key;
    if (!cl::winreg_open(key, parameters_key, nullptr, win::key_read)) {
        not_found(log, parameters_key, key.status);
        return;
    }
    // Comes after the key has opened, so on a fresh object rwin() remains 0 when the parameters
    // key cannot be read.
    if (profile.auto_tuning) rwin_bytes = auto_tuned_rwin;
    uint32_t v = 0;
    // Captures v by reference, so each call prints the value queried last. The formats take three
    // arguments, of which the middle one is an empty text here.
    auto line = [&](const char* format, const char* after) { cl::trace_format(log, format, v, "", after); };
    if (query_dword(key, u"EnablePMTUDiscovery", v))
        line("EnablePMTUDiscovery = %u%s%s", v == 0   ? " (use 576 byte MTU outside of local subnet)\n"
                                             : v == 1 ? " (try to discover PMTU to remote host)\n"
                                                      : " (undefined value!)\n");
    if (query_dword(key, u"EnablePMTUBHDetect", v))
        line("EnablePMTUBHDetect = %u%s%s", v == 0   ? " (black hole detection disabled)\n"
                                            : v == 1 ? " (black hole detection enabled)\n"
                                                     : " (undefined value!)\n");
    if (query_dword(key, u"DefaultTTL", v)) {
        line("DefaultTTL = %u%s%s", v >= 1 && v <= 255 ? "\n" : " (value out of range!)\n");
        // Independent of the range check above: a TTL of 0 gets both remarks, 32 only this one,
        // 300 only the range remark.
        if (v < 64) cl::trace_write(log, "** TTL value too low; better use 64 or 128.\n");
    }
    // The mask is 2, so values 2 and 3 show timestamps as enabled, while 0 and 1 show them as
    // disabled.
    if (query_dword(key, u"Tcp1323Opts", v))
        line("Tcp1323Opts = %u%s%s", (v & profile.tcp1323_mask) ? " (timestamps enabled; window scaling is always on)\n"
                                                                : " (timestamps disabled; window scaling is always on)\n");
    if (query_dword(key, u"KeepAliveTime", v)) {
        // The value is in milliseconds: 5400000 gives 90 minutes, logged as "1:30 hours".
        const uint32_t minutes = v / 60000;
        cl::trace_format(log, "KeepAliveTime = %u%s (%u:%02u hours)\n", v, "", minutes / 60, minutes % 60);
        if (v < 60000) cl::trace_write(log, "** KeepAliveTime value may be too low; better use 300000 or more.\n");
    }
}

void tcp_settings::interface_values(const std::u16string& name)
{
    cl::trace_format(log, "\n%s :\n", narrow(name));
    cl::winreg_key key;
    std::string text;
    if (cl::winreg_open(key, (connection_key + name + u"\\Connection").c_str(), nullptr, win::key_read) &&
        cl::winreg_query_narrow_string(key, u"Name", text))
        cl::trace_format(log, "Name = %s\n", text);
    if (cl::winreg_open(key, (netbt_key + name).c_str(), nullptr, win::key_read)) {
        uint32_t options = 0;
        const bool present = query_dword(key, u"NetbiosOptions", options);
        // A missing value becomes 0 and is logged as "(default)" with the DHCP text, which also
        // stands for any value other than 1 and 2.
        if (!present) options = profile.default_netbios_options;
        cl::trace_format(log, "NetbiosOptions = %u%s%s", options, present ? "" : " (default)",
                         options == 1   ? " (NetBT enabled)\n"
                         : options == 2 ? " (NetBT disabled)\n"
                                        : " (Use NetBIOS setting from the DHCP server)\n");
    }
    if (!cl::winreg_open(key, (interfaces_key + name).c_str(), nullptr, win::key_read)) return;
    uint32_t mtu = 0;
    const bool has_mtu = query_dword(key, u"MTU", mtu);
    if (!has_mtu) mtu = profile.default_mtu;
    // Printed signed so that 0xFFFFFFFF appears as -1. A missing MTU takes that same number from
    // the profile and is logged as "MTU = -1 (default) (perform PMTU discovery)".
    cl::trace_format(log, "MTU = %d%s%s", int32_t(mtu), has_mtu ? "" : " (default)",
                     int32_t(mtu) == -1 ? " (perform PMTU discovery)\n"
                     : mtu < 68         ? " (value too small!)\n"
                                        : "\n");
    uint32_t ack = 0;
    if (query_dword(key, u"TcpAckFrequency", ack))
        cl::trace_format(log, "TcpAckFrequency = %u%s\n%s", ack, "",
                         ack >= 1 && ack <= 255 ? "" : "** TcpAckFrequency must be 1 - 255.\n");
    for (const char16_t* value : {u"IpAddress", u"DhcpIpAddress"}) {
        if (!cl::winreg_query_narrow_string(key, value, text) || text.empty() || text == "0.0.0.0") continue;
        cl::trace_format(log, "%s = %s\n", narrow(value), text);
    }
}

bool run_and_capture(const std::u16string& command, std::vector<std::string>& lines)
{
    lines.clear();
    // The last field makes the pipe handles inheritable, which the child needs to use its three
    // ends as standard handles.
    const win::security_attributes_record inherit{sizeof(win::security_attributes_record), nullptr, 1};
    win::handle in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err_write = nullptr;
    // -1 is the pseudo handle of the current process; it needs no closing.
    const win::handle self = reinterpret_cast<win::handle>(intptr_t(-1));
    // Each step runs only if the ones before it worked. Handles that were never made stay null,
    // and the closing loops below skip them.
    bool made = win::create_pipe(&in_read, &in_write, &inherit, 0);
    // Takes the parent's end out of the inheritance. A child holding a write end of its own input
    // pipe would never see that input end.
    made = made && win::set_handle_information(in_write, win::handle_flag_inherit, 0);
    made = made && win::create_pipe(&out_read, &out_write, &inherit, 0);
    made = made && win::set_handle_information(out_read, win::handle_flag_inherit, 0);
    // Standard error gets a second handle to the output pipe, so both streams arrive in one
    // sequence of lines.
    made = made && win::duplicate_handle(self, out_write, self, &err_write, 0, true, win::duplicate_same_access);
    win::process_information info;
    if (made) {
        win::startupinfo_w startup;
        startup.flags = win::startf_usestdhandles;
        startup.std_input = in_read;
        startup.std_output = out_write;
        startup.std_error = err_write;
        std::u16string line = command;   // the call may write into its copy
        made = win::create_process_w(nullptr, line.data(), nullptr, nullptr, true, win::create_no_window, nullptr,
                                     nullptr, &startup, &info);
    }
    // Fetched before the handles are closed, since those calls may overwrite the thread's last
    // error.
    const uint32_t error = win::get_last_error();
    // The child has its own copies by now. The parent must give up its write ends before reading,
    // because the pipe reports its end only once no write handle is left open.
    for (win::handle h : {in_read, out_write, err_write})
        if (h) win::close_handle(h);
    if (!made) {
        for (win::handle h : {in_write, out_read})
            if (h) win::close_handle(h);
        cl::trace_format(&cl::error_tracer, "CreateProcess '%?' error %?\n", command, error);
        return false;
    }
    cl::file_stream output;
    if (!output.attach(out_read, cl::open_read)) {
        cl::trace_write(&cl::error_tracer, "Cannot open pipe for reading\n");
    } else {
        for (std::string text; output.read_line(text);) {
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
            if (!text.empty()) lines.push_back(text);
            // Text without a line end is the last piece of the output, so no further read is
            // tried.
            if (output.line_end == cl::line_end_none) break;
        }
    }
    output.close();
    win::close_handle(in_write);
    win::close_handle(info.process);
    win::close_handle(info.thread);
    // True means that the command was started. Its exit code is not examined.
    return true;
}

void parse_netsh_tcp_global(cl::tracer* log, const std::vector<std::string>& lines, uint32_t windows_version)
{
    // The table starts after the first line with at least 46 hyphens in a row. Without such a
    // line, as in an error message, nothing is logged.
    const std::string hyphens(46, '-');
    size_t at = 0;
    while (at < lines.size() && lines[at].find(hyphens) == std::string::npos) ++at;
    if (at == lines.size()) return;
    size_t row = 0;
    for (++at; at < lines.size() && row < std::size(netsh_rows); ++at, ++row) {
        const netsh_row& r = netsh_rows[row];
        std::string word;
        const bool has_word = last_word(lines[at], word);
        if (r.number) {
            // A line without a last word is logged as 0, as is a word that does not begin with a
            // number.
            const long number = has_word ? std::strtol(word.c_str(), nullptr, 10) : 0;
            cl::trace_format(log, "%-35s: %?\n", r.caption, int32_t(number));
        } else {
            int index = -1;
            for (int i = 0; i < int(std::size(netsh_words)); ++i)
                if (has_word && word == netsh_words[i]) index = i;
            // An unknown word gives only an "illegal value: -1" line. A known word that does not
            // fit the row gives two lines: "ctcp" is bit 9, which the mask 7 of the first row
            // lacks, so it is reported as illegal and then logged with its caption.
            if (index < 0)
                cl::trace_format(log, "illegal value: %?\n", index);
            else if (!(r.allowed & bit(index)))
                cl::trace_format(log, "illegal value: %?\n", word);
            if (index >= 0) cl::trace_format(log, "%-35s: %?\n", r.caption, word);
        }
        // Below 6.1 the rows for NetDMA and Direct Cache Access are passed over: row becomes 3 and
        // the loop's increment makes it 4.
        if (row == 1 && windows_version < 601) row = 3;   // the next line is row 4
        // Ends the table where the older versions end: 601 reads 8 rows, 602 reads 10 and 603
        // reads all 12. Later lines are not taken for settings.
        if ((row == 7 && windows_version < 602) || (row == 9 && windows_version < 603)) break;
    }
}

void save_tcp_settings(action_log& log)
{
    crash_mark_func("save_tcp_settings");
    std::vector<std::u16string> adapters;
    // If the adapters key does not open, only the interface values are lost; the stack's values
    // below are recorded all the same.
    if (adapter_names(&cl::msg_tracer, adapters))
        for (const std::u16string& name : adapters)
            for (const char16_t* value : {u"TcpWindowSize", u"MTU"}) save_tcp_value(log, interfaces_key + name, value);
    for (const char16_t* value : {u"TcpWindowSize", u"Tcp1323Opts", u"EnablePMTUDiscovery", u"DefaultTTL", u"SackOpts",
                                  u"KeepAliveTime", u"TcpMaxDupAcks"})
        save_tcp_value(log, parameters_key, value);
}

}  // namespace setup
