// dump_command.cpp: the global command "dump": the nine packet dump
// switches by keyword or number, the state reply, saving to global.ini and
// the flush of dump.txt when everything is switched off.
#include <string>

#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/trace/file_trace.h"
#include "common/trace/tracer.h"
#include "driver/control/dump_command.h"
#include "driver/control/global_settings.h"
#include "driver/control/trace_settings.h"

namespace {

// One keyword and the switch bits it stands for, numbered as in global_settings::dump_flags. The
// table is read both ways: from word to value while parsing, and from value to word for the reply.
struct dump_word {
    const char16_t* word;
    uint32_t value;
};
// Compound words are sums of single bits: "net" is 2 + 4 = 6, "app" is 1 + 8 = 9 and "both" is 15.
// Values must stay distinct, since the reply takes the first row that matches.
constexpr dump_word dump_words[] = {
    {u"off", 0},  {u"apptx", 1}, {u"netrx", 2}, {u"in", 3},    {u"nettx", 4},
    {u"net", 6},  {u"apprx", 8}, {u"app", 9},   {u"out", 12},  {u"both", 15},
    {u"ign", 48}, {u"ip", 64},   {u"ipr", 128}, {u"meta", 256},
};

// Indexed by bit number, so the order must follow dump_flags. Each entry ends in a comma and a
// space because the reply cuts exactly two characters off the joined list.
constexpr const char* switch_names[9] = {
    "outgoing before, ", "incoming before, ", "outgoing after, ",
    "incoming after, ",  "incoming before accept_check, ", "outgoing before accept_check, ",
    "IP packets, ",      "IP datagrams, ", "packet metadata, ",
};

}  // namespace

// Words may come in any order, and a later value replaces an earlier one instead of adding to it:
// "in out" gives 12, not 15.
void dump_command(global_settings& settings, cl::tracer* out, const char16_t* cursor)
{
    bool have_value = false, save = false;
    uint32_t value = 0;
    const char16_t* p = cursor;
    while (true) {
        while (*p == u' ' || *p == u'\t')
            ++p;
        if (!*p)
            break;
        const char16_t* s = p;
        while (*p && *p != u' ' && *p != u'\t')
            ++p;
        const std::u16string word(s, p);
        if (word[0] >= u'0' && word[0] <= u'9') {
            uint64_t n = 0;
            for (char16_t c : word) {
                if (c < u'0' || c > u'9')
                    break;
                // A very long number wraps modulo 2^64, which leaves its low eight bits right. For
                // example, 300 is 256 + 44 and ends as 44.
                n = n * 10 + uint64_t(c - u'0');
            }
            // A number keeps its low eight bits: the metadata switch is not
            // set by number.
            value = uint32_t(n & 0xFF);
            have_value = true;
        } else if (word == u"-save") {
            save = true;
        } else {
            for (const dump_word& w : dump_words)
                if (word == w.word) {
                    value = w.value;
                    have_value = true;
                }
        }
    }
    // Tested before anything is changed, so while the metadata trace is on the dump list even a
    // plain query gets only this refusal.
    if (cl::tracer_contains(&settings.dump_list, &settings.meta_count)) {
        cl::trace_write(out, "dump data: can't start, meta dumping is on.\n");
        return;
    }
    if (have_value) {
        // Only a change from off to on asks for a new header; repeating "meta" while it is active
        // keeps the current one.
        if ((value & 0x100) && !settings.meta_active)
            settings.meta_header_written = 0;
        set_dump_switches(settings, value);
    }
    // Read back from the switches rather than taken from value, so that "dump" without a word
    // reports the present state.
    const uint32_t v = settings.dump_flags();
    std::string reply = "dump ";
    const char16_t* name = nullptr;
    for (const dump_word& w : dump_words)
        if (w.value == v) {
            name = w.word;
            break;
        }
    if (name)
        reply += cl::format("%? (%?)\n", std::u16string(name), v);
    else
        reply += cl::format("%?\n", v);
    if (v) {
        std::string names;
        for (int b = 0; b < 9; ++b)
            if (v & (1u << b))
                names += switch_names[b];
        // Cannot underflow: v is not zero and dump_flags sets no bit above 8, so at least one name
        // was added.
        names.resize(names.size() - 2);
        reply += "dump data: " + names + ".\n";
    }
    // Saves the state just reported, so "-save" alone stores the current switches.
    if (save && settings.ini) {
        settings.ini->set_uint(u"param", u"dump", v, true);
        reply += "dump setting saved.\n";
    }
    cl::trace_write(out, reply);
    if (v == 0) {
        settings.dump_trace.flush(true);
        settings.dump_trace.shrink_buffer();
    }
}
