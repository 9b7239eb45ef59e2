// var_special_handlers.cpp: help texts, dump option bits, the latency
// preference, log size limits, the metadata and trace flush switches and a
// port's budget number.
#include "driver/control/var_special_handlers.h"

#include <algorithm>

#include "common/format/format.h"
#include "common/format/value_text.h"
#include "common/ini/cached_ini.h"
#include "common/text/number_scan.h"
#include "common/text/scan_value.h"
#include "common/trace/default_traces.h"
#include "common/trace/file_trace.h"
#include "common/trace/tracer.h"
#include "driver/control/global_settings.h"
#include "driver/control/global_settings_standin.h"

std::u16string var_handler_passthru::help()
{
    return u"available values:\n"
           u"0 = switch off passthru mode -- data is put through driver.\n"
           u"1 = ignore all packets.\n"
           u"2 = do all the port handling, but don't analyze or modify packet.\n"
           u"3 = run through serializer, but don't analyze or modify packet.\n"
           u"4 = tx data: like 1, rx data: like 2.\n"
           u"5 = tx data: like 2, rx data: like 1.\n"
           u"6 = ignore all NET_BUFFER_LISTs.\n";
}

std::u16string var_handler_dump_sessions::help()
{
    return u"available values:\n"
           u"0 = don't dump sessions.\n"
           u"1 = dump, but delete dump file if nothing was fishy.\n"
           u"2 = dump, but delete dump file if there was no data except TCP SYNs.\n"
           u"3 = dump like 2, but delete also if l7-protocol is recognized.\n"
           u"4 = dump and never delete dump file.\n"
           u"5 = dump like 2, but delete file if no RWIN expansion took place\n";
}

void var_handler_flag::changed(uint32_t)
{
    if (owner)
        owner->compute_dump_option_bits();
}

void var_handler_latency::load_ini(const char16_t* name)
{
    if (!owner || !owner->ini_loaded()) {
        // Nothing is read before global.ini; a value outside 1..3 (the
        // zeroed field at start) would leave ports without round-trip tables.
        if (!valid(*value))
            *value = default_value;
        return;
    }
    uint32_t v = default_value;
    std::u16string text;
    if (cl::cached_ini_get_value(*owner->ini, owner->section, name, text, false))
        v = cl::str_to_uint(text, false);
    *value = std::clamp(v, 1u, 3u);
}

void var_handler_latency::changed(uint32_t)
{
    if (!owner || !owner->ini_loaded())
        return;
    owner->ini->put_string(owner->section, u"latency", cl::format(u"%?", *value), true);
    clients_post_notify();
}

std::u16string var_handler_file_trace::print(uint32_t)
{
    // Binary steps, four digits, the largest unit the value reaches.
    const std::u16string units = cl::format_units_w(*value, cl::units_digits(4) | cl::units_largest);
    if (units.empty() || units.back() == u' ')
        return cl::format(u"%?", *value);
    return cl::format(u"%? (%?)", *value, units);
}

void var_handler_file_trace::changed(uint32_t)
{
    if (!trace)
        return;
    const uint64_t ring = uint64_t(std::max<int32_t>(trace->max_buffer_size(), 0));
    if (*value < ring)
        *value = ring;
    trace->set_roll_limit(*value);
}

namespace {

// A 0 or a 1 at the cursor under the format; the cursor moves only then. A
// number too large for the scanner is refused, not taken wrapped (2^32 + 1
// is no 1).
bool scan_zero_or_one(const char16_t*& cursor, const char* format, bool is_signed, bool& on)
{
    uint32_t v = 0;
    bool overflow = false;
    const char16_t* end = cl::scan_value(cursor, format, v, is_signed, overflow);
    if (end == cursor || overflow || v > 1)
        return false;
    cursor = end;
    on = v != 0;
    return true;
}

}  // namespace

bool var_handler_send_usage_metadata::parse(const char16_t*& cursor, uint32_t)
{
    return scan_zero_or_one(cursor, scan_plain, false, *value);
}

bool var_handler_trace_flush::parse(const char16_t*& cursor, uint32_t)
{
    bool on = false;
    if (!scan_zero_or_one(cursor, scan_k, true, on))
        return false;
    // Text already in the sinks goes out before every write starts flushing.
    if (on && !*value)
        cl::tracer_flush(&cl::msg_tracer);
    *value = on;
    if (cl::file_trace* file = cl::default_file_trace.get()) {
        file->set_flush_each(on);
        file->set_no_inline_flush(!on);
    }
    return true;
}
