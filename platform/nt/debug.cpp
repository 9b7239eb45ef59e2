// debug.cpp: debug print, debugger state and bug-check of the kernel stand-in.
#include "platform/nt/debug.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nt {
namespace {
// Guards both hooks below; it is held only to copy or swap one, not while a hook runs.
std::mutex hook_lock;
debug_output_hook output_hook;
bug_check_hook stop_hook;
std::atomic<bool> debugger_enabled{false};
std::atomic<uint32_t> breaks{0};
}  // namespace

void dbg_print(uint32_t component, uint32_t level, std::string_view text)
{
    debug_output_hook hook;
    {
        // The hook is copied under the lock and called after its release, so a hook that itself
        // prints or installs another hook does not deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> g(hook_lock);
        hook = output_hook;
    }
    if (hook) {
        hook(component, level, text);
        return;
    }
    // Written by length, since a string_view need not end in a null.
    std::fwrite(text.data(), 1, text.size(), stderr);
}

debug_output_hook set_debug_output_hook(debug_output_hook hook)
{
    std::lock_guard<std::mutex> g(hook_lock);
    // The swap leaves the previous hook in the parameter, which hands it back to the caller to
    // reinstall later.
    std::swap(hook, output_hook);
    return hook;
}

bool kernel_debugger_enabled() noexcept { return debugger_enabled.load(); }
void set_kernel_debugger_enabled(bool on) noexcept { debugger_enabled.store(on); }

void debug_break() noexcept
{
    if (debugger_enabled.load())
        ++breaks;
}

uint32_t debug_breaks_taken() noexcept { return breaks.load(); }

std::string bug_check_text(uint32_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4)
{
    // The text always fits: 12 + 8 + 2 + 4 * 18 + 3 + 2 = 99 characters and the null.
    char text[160];
    std::snprintf(text, sizeof text,
                  "*** STOP: 0x%08" PRIX32 " (0x%016" PRIX64 ",0x%016" PRIX64 ",0x%016" PRIX64 ",0x%016" PRIX64 ")\n",
                  code, p1, p2, p3, p4);
    return text;
}

void bug_check(uint32_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4)
{
    bug_check_hook hook;
    {
        std::lock_guard<std::mutex> g(hook_lock);
        hook = stop_hook;
    }
    // A hook that throws leaves here with no lock held; one that returns does not prevent the exit
    // below.
    if (hook)
        hook(code, p1, p2, p3, p4);
    std::string text = bug_check_text(code, p1, p2, p3, p4);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    // Skips static destructors and atexit handlers, which could block or fail in a stopped system.
    std::_Exit(3);
}

bug_check_hook set_bug_check_hook(bug_check_hook hook)
{
    std::lock_guard<std::mutex> g(hook_lock);
    std::swap(hook, stop_hook);
    return hook;
}

}  // namespace nt
