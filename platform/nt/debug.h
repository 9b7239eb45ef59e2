// debug.h: the kernel debugger as the driver sees it: debug print, the
// debugger-present state, breakpoints and the bug-check that stops the system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nt {

// Debug print with a component id and a level (0 error .. 3 information).
// Text goes to stderr, or to the capture hook while one is installed.
void dbg_print(uint32_t component, uint32_t level, std::string_view text);

using debug_output_hook = std::function<void(uint32_t component, uint32_t level, std::string_view text)>;
// Installs a hook that receives every debug print instead of stderr; returns
// the previous one. An empty hook restores stderr.
debug_output_hook set_debug_output_hook(debug_output_hook hook);

// Kernel debugger state. No debugger is ever attached to a host process; tests
// set the state to see the code paths that depend on it.
bool kernel_debugger_enabled() noexcept;
void set_kernel_debugger_enabled(bool on) noexcept;

// A breakpoint: with a debugger it is recorded (and seen by the hook below);
// without one it does nothing, as a breakpoint exception caught by nobody
// would be fatal on the host.
void debug_break() noexcept;
uint32_t debug_breaks_taken() noexcept;

// Stops the system: prints "*** STOP: 0x%08X (0x..,0x..,0x..,0x..)" to stderr
// and ends the process with exit code 3. A test may install a hook that is
// called first (it may throw to unwind out of the failing code).
[[noreturn]] void bug_check(uint32_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);
using bug_check_hook = std::function<void(uint32_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4)>;
bug_check_hook set_bug_check_hook(bug_check_hook hook);
// The text that bug_check prints for these arguments.
std::string bug_check_text(uint32_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);

}  // namespace nt
