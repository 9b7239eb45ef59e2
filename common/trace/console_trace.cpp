// console_trace.cpp: the console sinks over the installed console port.
#include "common/trace/console_trace.h"

#include "common/text/convert.h"

namespace cl {

namespace {
console_port* installed_port = nullptr;
constexpr std::u16string_view box_caption = u"Debug message";

// The port when the program has a console, else null.
console_port* console_or_null()
{
    console_port* p = installed_port;
    return p && p->attached() ? p : nullptr;
}
}  // namespace

console_port* set_console_port(console_port* port) noexcept
{
    console_port* old = installed_port;
    installed_port = port;
    return old;
}

console_port* current_console_port() noexcept { return installed_port; }

bool console_present() { return console_or_null() != nullptr; }

void console_trace::write(std::string_view text, bool)
{
    if (console_port* p = console_or_null())
        p->write(console_port::stream::console, text);
    else if (installed_port)
        installed_port->message_box(to_wide_n(cp_acp, text.data(), uint32_t(text.size())), box_caption);
}

void console_trace::write_w(std::u16string_view text, bool)
{
    if (console_port* p = console_or_null())
        p->write_w(console_port::stream::console, text);
    else if (installed_port)
        installed_port->message_box(text, box_caption);
}

void console_stream_trace::write(std::string_view text, bool)
{
    if (console_port* p = console_or_null())
        p->write(target, text);
}

void console_stream_trace::write_w(std::u16string_view text, bool)
{
    if (console_port* p = console_or_null())
        p->write_w(target, text);
}

}  // namespace cl
