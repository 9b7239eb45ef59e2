// console_trace.cpp: the console sinks over the console writers.
#include "common/trace/console_trace.h"

#include <string>

#include "common/table/console.h"
#include "common/text/convert.h"

namespace cl {

namespace {
// Passes trace text to the console writers, asking at every write whether a console is attached.
// Only the console sink has a fallback, this shared hook, which starts null. The hook has no lock,
// so it must be set while no other thread traces.
message_box_fn message_box = nullptr;
constexpr std::u16string_view box_caption = u"Debug message";
}  // namespace

// Returns the previous hook so that the caller can put it back later.
message_box_fn set_trace_message_box(message_box_fn fn) noexcept
{
    message_box_fn old = message_box;
    message_box = fn;
    return old;
}

void console_trace::write(std::string_view text, bool)
{
    // Narrow text is converted from the ANSI code page only on the box path.
    if (console_attached())
        console_write(std::string(text));
    else if (message_box)
        message_box(to_wide_n(cp_acp, text.data(), uint32_t(text.size())), box_caption);
}

void console_trace::write_w(std::u16string_view text, bool)
{
    if (console_attached())
        console_write_w(text);
    else if (message_box)
        message_box(text, box_caption);
}

void stdout_trace::write(std::string_view text, bool)
{
    // No box here: without a console the text is dropped.
    if (console_attached())
        stdout_write(std::string(text));
}

void stdout_trace::write_w(std::u16string_view text, bool)
{
    if (console_attached())
        stdout_write_w(text);
}

void stderr_trace::write(std::string_view text, bool)
{
    if (console_attached())
        stderr_write(std::string(text));
}

void stderr_trace::write_w(std::u16string_view text, bool)
{
    if (console_attached())
        stderr_write_w(text);
}

}  // namespace cl
