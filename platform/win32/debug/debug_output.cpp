// debug_output.cpp: the debugger output of the programs.
#include "platform/win32/debug/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/machine/text.h"

namespace win {
namespace {
// Passes debug text to the installed listener, else to standard error if enabled; wide text is
// converted to UTF-8 first. This mutex guards the listener.
std::mutex lock;
debug_listener listener;

bool to_stderr()
{
    // Looked up once; later changes to the environment have no effect.
    static const bool on = std::getenv("KORVALUNE_DEBUG_OUTPUT") != nullptr;
    return on;
}
}  // namespace

void output_debug_string_a(std::string_view text)
{
    // Copied under the lock but called outside it, so a listener may itself write output or
    // replace the listener without a deadlock.
    debug_listener l;
    {
        std::lock_guard<std::mutex> g(lock);
        l = listener;
    }
    if (l)
        l(text);
    else if (to_stderr())
        std::fwrite(text.data(), 1, text.size(), stderr);
}

void output_debug_string_w(std::u16string_view text)
{
    std::string narrow;
    machine::to_utf8(text, narrow);
    output_debug_string_a(narrow);
}

debug_listener set_debug_listener(debug_listener l)
{
    std::lock_guard<std::mutex> g(lock);
    std::swap(l, listener);
    return l;
}

}  // namespace win
