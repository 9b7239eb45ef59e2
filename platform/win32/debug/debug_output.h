// debug_output.h: OutputDebugString of the Win32 stand-in. A program's
// debugger output reaches nobody unless a debugger listens: here that is a
// hook a test installs, or standard error when KORVALUNE_DEBUG_OUTPUT is set.
#pragma once

#include <functional>
#include <string_view>

namespace win {

void output_debug_string_a(std::string_view text);
void output_debug_string_w(std::u16string_view text);

using debug_listener = std::function<void(std::string_view text)>;
// Installs a listener (empty: none); returns the previous one.
debug_listener set_debug_listener(debug_listener listener);

}  // namespace win
