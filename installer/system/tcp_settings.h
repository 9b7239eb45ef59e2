// tcp_settings.h: setup's TCP/IP settings tool: a report of the machine's
// TCP/IP registry values and of "netsh int tcp show global" in its log, the
// effective receive window that decides whether the TCP settings page is
// needed, and the TCP/IP parameters recorded in the action log so that an
// undo puts them back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/trace/tracer.h"
#include "demon/actionlog/action_log.h"

namespace setup {

using action_log = demon::action_log;

// The constant description of the TCP/IP stack of the supported systems:
// it tunes the receive window itself, so the window is never changed.
struct tcp_profile {
    bool auto_tuning = true;
    uint32_t default_netbios_options = 0;
    uint32_t default_mtu = 0xFFFFFFFF;   // -1: perform path MTU discovery
    uint32_t tcp1323_mask = 2;           // only the timestamps bit is shown
};
extern const tcp_profile the_tcp_profile;

// 65535 × 16384: the largest window a window scale of 14 allows.
inline constexpr uint32_t auto_tuned_rwin = 1073725440;

class tcp_settings {
public:
    explicit tcp_settings(cl::tracer* log) : log(log) {}
    // Writes the report to the log and sets rwin (unchanged when the TCP/IP
    // parameters key cannot be read).
    void report();
    uint32_t rwin() const { return rwin_bytes; }
    // The window the caller wants: with auto-tuning nothing is changed.
    void decide(uint32_t wanted);

private:
    void global_values();
    void interface_values(const std::u16string& name);

    uint32_t rwin_bytes = 0;
    const tcp_profile& profile = the_tcp_profile;
    cl::tracer* log;
};

// Runs a command line without a window and gives its non-empty output lines
// (standard output and error), trailing blanks removed, until the output
// ends. False, with "CreateProcess '...' error N" in the error list, when it
// could not start.
bool run_and_capture(const std::u16string& command, std::vector<std::string>& lines);
// The rows of "netsh int tcp show global" after its hyphen line, normalised
// for the Windows version (major × 100 + minor), into the log.
void parse_netsh_tcp_global(cl::tracer* log, const std::vector<std::string>& lines, uint32_t windows_version);
// Records the TCP/IP parameters of every interface and of the stack in the
// action log: present 4-byte values as changed (the undo writes them back),
// missing ones as created (the undo deletes them).
void save_tcp_settings(action_log& log);

}  // namespace setup
