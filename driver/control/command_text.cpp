// command_text.cpp: command words, the quiet rule and the reply sink list of
// one command.
#include "driver/control/command_text.h"

#include "common/strutil/edit.h"
#include "common/text/char_class.h"
#include "common/text/number_scan.h"
#include "common/trace/default_traces.h"
#include "driver/control/global_settings.h"

std::u16string_view command_word(const char16_t*& cursor)
{
    cl::skip_class(cursor, cl::cc_space);
    const char16_t* start = cursor;
    cl::skip_until_class(cursor, cl::cc_space);
    return std::u16string_view(start, size_t(cursor - start));
}

void trim_leading_line_feeds(std::u16string& reply)
{
    size_t n = reply.find_first_not_of(u'\n');
    reply.erase(0, n == std::u16string::npos ? reply.size() : n);
}

bool tame_log_on()
{
    const global_settings* settings = the_global_settings();
    return !settings || settings->tame_log;
}

namespace {
// The trace file that replies are copied to: the default file trace while
// it belongs to the trace list. With tracing switched off at start there is
// no trace.txt, and a copy would only fill the sink's memory.
cl::trace_base* reply_copy_sink()
{
    cl::trace_base* file = cl::default_file_trace.get();
    return file && cl::tracer_contains(&cl::msg_tracer, file) ? file : nullptr;
}
}  // namespace

command_scope::command_scope(std::u16string_view command, std::u16string& reply) : reply_sink(&reply)
{
    size_t start = 0;
    while (start < command.size() && cl::is_blank(command[start]))
        ++start;
    traced = command.substr(start);
    bool at = !traced.empty() && traced.front() == u'@';
    quiet = at && tame_log_on();
    body.assign(at ? traced.substr(1) : traced);

    cl::tracer_add(&list, &reply_sink);
    if (!quiet) {
        file_sink = reply_copy_sink();
        if (file_sink)
            cl::tracer_add(&list, file_sink);
    }
}

void command_scope::write_trace_file(std::string_view text)
{
    if (file_sink)
        file_sink->write(text, true);
}

// A numeric argument: white space, then a signed decimal number that fits
// 32 bits, signed or unsigned (-2^31 to 2^32 - 1), kept as its 32-bit
// pattern. False when no number stands there or it does not fit: a larger
// one is refused rather than cut to its low bits.
bool read_command_number(const char16_t*& cursor, int32_t& out)
{
    cl::skip_class(cursor, cl::cc_space);
    const bool negative = *cursor == u'-';
    int64_t value = 0;
    bool overflow = false;
    if (!cl::parse_int_w(cursor, value, 10, overflow))
        return false;
    const uint64_t magnitude = negative ? 0 - uint64_t(value) : uint64_t(value);
    if (overflow || magnitude > (negative ? uint64_t(1) << 31 : uint64_t(UINT32_MAX)))
        return false;
    out = int32_t(uint32_t(uint64_t(value)));
    return true;
}
