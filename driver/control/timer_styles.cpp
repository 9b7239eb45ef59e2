// timer_styles.cpp: the two-way name table, numbered placeholders, the
// timer style table and the "timerstyle" command.
#include "driver/control/timer_styles.h"

#include "common/clock/hrtime.h"
#include "common/format/tformat.h"
#include "common/ini/cached_ini.h"
#include "common/text/char_class.h"
#include "common/text/number_scan.h"
#include "common/text/scan_value.h"
#include "common/text/scanners.h"
#include "common/trace/default_traces.h"
#include "driver/control/command_text.h"

// Translates clock style numbers to names and back, and answers the command that shows or stores a
// style. One table, built by timer_styles_construct, serves all the timerstyle lookups; while it
// does not exist they answer with "unknown", 0, false or an empty text. The command checks its
// input against that table, writes an accepted style to the ini file and reads the key back for
// its reply. It does not touch the running clock.
void name_value_table::add(std::u16string_view name, uint32_t value)
{
    // The two maps are updated independently. Adding "a" as 1 and then as 2 makes value_of give 2,
    // while name_of(1) still gives "a".
    by_name.insert_or_assign(std::u16string(name), value);
    by_value.insert_or_assign(value, std::u16string(name));
}

void name_value_table::fill(const pair* pairs)
{
    // A null array adds nothing; otherwise the entry with the null name must be there to end the
    // loop.
    for (; pairs && pairs->name; ++pairs)
        add(pairs->name, pairs->value);
}

uint32_t name_value_table::value_of(std::u16string_view name) const
{
    auto it = by_name.find(name);
    return it == by_name.end() ? default_value : it->second;
}

std::u16string name_value_table::name_of(uint32_t value) const
{
    auto it = by_value.find(value);
    return it == by_value.end() ? default_name : it->second;
}

std::u16string name_value_table::list(std::u16string_view templ) const
{
    std::u16string out;
    for (const auto& [value, name] : by_value) {
        // Decimal digits are plain ASCII, so each char can be widened to one UTF-16 unit.
        std::string digits = std::to_string(value);
        // The order of the two calls decides the numbering: the first arg() fills "%1", the second
        // "%2". A fresh object is needed per entry because filling consumes the placeholders.
        out += positional_format(templ).arg(name).arg(std::u16string(digits.begin(), digits.end())).str();
    }
    return out;
}

// Records number, position and length of each placeholder without changing the text. For "  %1
// (%2)" it stores number 1 at position 2 and number 2 at position 6, both of length 2.
void positional_format::parse()
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%')
            continue;
        size_t end = i + 1;
        uint64_t number = 0;
        while (end < text.size() && text[end] >= u'0' && text[end] <= u'9') {
            // Numbers this large never come as an argument: keep them as text.
            number = number < 0xFFFFFFFF ? number * 10 + (text[end] - u'0') : number;
            // Digits are consumed even after the number has stopped growing, so the recorded
            // length covers the whole placeholder.
            ++end;
        }
        placeholders.push_back({uint32_t(std::min<uint64_t>(number, 0xFFFFFFFF)), i, end - i});
        // The loop's own increment then lands on the first character behind the placeholder.
        i = end - 1;
    }
}

positional_format& positional_format::arg(std::u16string_view value)
{
    // Parsing happens once, before the first value goes in. A "%2" inside an inserted value is
    // therefore plain text and is never filled.
    if (counter == 1)
        parse();
    for (auto it = placeholders.begin(); it != placeholders.end();) {
        if (it->number != counter) {
            ++it;
            continue;
        }
        // Both numbers are copied because the entry is erased before they are used to shift the
        // others.
        size_t at = it->position, old_length = it->length;
        text.replace(at, old_length, value);
        it = placeholders.erase(it);
        // Placeholders behind the replaced one move by the difference in length. Putting "tsc" in
        // place of "%1" at position 2 moves a "%2" from position 6 to 7.
        for (placeholder& later : placeholders)
            if (later.position > at)
                later.position = later.position + value.size() - old_length;
    }
    // Counts up even when no placeholder had this number, so the next value still belongs to the
    // next number.
    ++counter;
    return *this;
}

namespace {
constexpr name_value_table::pair style_pairs[] = {
    {u"tsc", cl::hrtime_tsc},
    {u"perfcnt", cl::hrtime_perfcnt},
    {u"ticks", cl::hrtime_ticks},
    {u"interrupt", cl::hrtime_interrupt},
    {u"tsc_raw", cl::hrtime_tsc_raw},
    {nullptr, 0},
};

// constinit rules out a run-time initializer, so the table exists only once timer_styles_construct
// has built it.
constinit cl::static_slot<name_value_table> styles;

// The style stored for the next start: 2 (the performance counter) when the
// key is missing.
constexpr uint32_t stored_style_default = cl::hrtime_perfcnt;
}  // namespace

void timer_styles_construct()
{
    name_value_table* t = styles.construct();
    t->default_name = u"unknown";
    t->default_value = 0;
    t->fill(style_pairs);
}

void timer_styles_destroy()
{
    styles.destroy();
}

std::u16string timerstyle_name(uint32_t style)
{
    return styles ? styles.get()->name_of(style) : u"unknown";
}

uint32_t timerstyle_value(std::u16string_view name)
{
    return styles ? styles.get()->value_of(name) : 0;
}

bool timerstyle_name_known(std::u16string_view name)
{
    return styles && styles.get()->has_name(name);
}

bool timerstyle_value_known(uint32_t style)
{
    return styles && styles.get()->has_value(style);
}

std::u16string timerstyle_list(std::u16string_view templ)
{
    return styles ? styles.get()->list(templ) : std::u16string();
}

namespace {
// The number that parse_signed_w read from start, read again by a scanner
// that tells whether it fits 32 bits signed (the first one wraps).
bool fits_int32(const char16_t* start)
{
    uint32_t value = 0;
    bool overflow = false;
    cl::scan_value(start, "%d", value, true, overflow);
    return !overflow;
}
}  // namespace

void timerstyle_command(const char16_t* cursor, cl::tracer* reply, cl::cached_ini* ini, std::u16string_view section)
{
    // 0 means that there is nothing to store, as when the command only shows the style.
    uint32_t new_style = 0;
    cl::skip_class(cursor, cl::cc_space);
    const char16_t* number_start = cursor;
    int32_t number = 0;
    if (cl::parse_signed_w(cursor, number)) {
        // The range check comes first because 4294967298 would wrap to 2 and pass as a known
        // style. A negative number turns into a large unsigned one, which the table does not hold.
        if (!fits_int32(number_start) || !timerstyle_value_known(uint32_t(number))) {
            cl::trace_write(reply, "invalid timerstyle.\n");
            return;
        }
        new_style = uint32_t(number);
    } else {
        cursor = number_start;   // a lone '-' is part of a word
        std::u16string_view word = command_word(cursor);
        // Without an argument the style in use is shown, and control goes on to report the stored
        // one as well.
        if (word.empty()) {
            uint32_t in_use = uint32_t(cl::hrtime_clock.style);
            cl::trace_format(reply, "timerstyle is now %? (%?)\n", timerstyle_name(in_use), cl::hrtime_clock.style);
        } else if (timerstyle_name_known(word)) {
            new_style = timerstyle_value(word);
        } else {
            // An unknown word gets the list of styles and leaves the ini file as it is.
            cl::trace_format(reply, "available timerstyles are:\n%?", timerstyle_list(u"  %1 (%2)\n"));
            return;
        }
    }
    // Without an ini file nothing can be stored or read back, so the line about the next start is
    // left out.
    if (!ini)
        return;
    if (new_style != 0)
        ini->set_uint(section, u"timerstyle", new_style, true);
    // Read back from the ini object instead of echoing new_style, so the same line serves both
    // showing and storing.
    uint32_t stored = uint32_t(ini->get_int(section, u"timerstyle", int32_t(stored_style_default)));
    cl::trace_format(reply, "after next restart timerstyle is %? (%?)\n", timerstyle_name(stored), stored);
}
