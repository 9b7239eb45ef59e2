// rtt_tab.cpp: the regulator's round-trip tables: creation values, the
// ini keys, the command and the load curve in integer arithmetic.
#include "driver/control/rtt_tab.h"

#include <string>

#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/text/scan_value.h"
#include "common/trace/tracer.h"

namespace {

// Computes a delay target from a load percentage or from a pair of rates. Both lookups reduce
// their input to x, the ratio of maximum to current rate less one, in millionths, and pass it to
// curve. There x is 0 at full load, giving rtt_100, and at load c the factors cancel to give
// rtt_c. The three fields come from the creation values, the ini keys or the command, and every
// change affects the next lookup directly.
constexpr uint64_t cap = 1u << 20;

// min(2^20, (x × (rtt_c − rtt_100) × c / (100 − c)) / 10^6 + rtt_100); a
// product beyond 64 bits is the cap.
uint32_t curve(const rtt_tab& t, uint64_t x)
{
    // Loaded values reach here unchecked; this keeps the divisor above zero and the unsigned
    // difference from wrapping, at the price of a flat curve.
    if (t.c == 0 || t.c >= 100 || t.rtt_c < t.rtt_100)
        return t.rtt_100;
    const unsigned __int128 p = static_cast<unsigned __int128>(x) * (t.rtt_c - t.rtt_100) * t.c;
    if (p >> 64)
        return uint32_t(cap);
    // With c=50, rtt_c=10000 and rtt_100=0, load 25 gives x=3000000, and 3000000 × 10000 × 50 / 50
    // / 1000000 = 30000.
    const uint64_t v = uint64_t(p) / (100 - t.c) / 1000000 + t.rtt_100;
    return uint32_t(v < cap ? v : cap);
}

std::u16string key(std::u16string_view name, const char16_t* suffix)
{
    return std::u16string(name) + suffix;
}

// False means only that the key is missing. Reading stops at the first character that is no digit:
// "12ms" gives 12, and text without a leading digit gives 0 and still counts as found.
bool read_key(cl::cached_ini* ini, std::u16string_view section, const std::u16string& k, uint32_t& v)
{
    std::u16string text;
    if (!ini->get_string(section, k, text))
        return false;
    v = 0;
    for (char16_t ch : text) {
        if (ch < u'0' || ch > u'9')
            break;
        v = v * 10 + uint32_t(ch - u'0');
    }
    return true;
}

const char16_t* skip_blanks(const char16_t* p)
{
    while (*p == u' ' || *p == u'\t')
        ++p;
    return p;
}

// Sets the flag but never clears it, so the command can call it both before and after the numbers.
const char16_t* take_save(const char16_t* p, bool& save)
{
    p = skip_blanks(p);
    if (std::u16string_view(p).starts_with(u"-save")) {
        save = true;
        p = skip_blanks(p + 5);
    }
    return p;
}

}  // namespace

void rtt_tab_init(rtt_tab& table, int kind)
{
    if (kind < 0 || kind > 3)
        return;
    table.kind = kind;
    table.c = 50;
    table.rtt_c = kind < 2 ? 10000 : 100000;
    table.rtt_100 = 0;
}

void rtt_tab_load(rtt_tab& table, cl::cached_ini* ini, std::u16string_view section, std::u16string_view name)
{
    uint32_t c = 0, v = 0, full = 0;
    // Read into locals first, so a section with only some of the keys leaves the table untouched.
    if (ini && read_key(ini, section, key(name, u"_c"), c) && read_key(ini, section, key(name, u"_v"), v) &&
        read_key(ini, section, key(name, u"_100"), full)) {
        table.c = c;
        table.rtt_c = v;
        table.rtt_100 = full;
    }
}

void rtt_tab_save(const rtt_tab& table, cl::cached_ini* ini, std::u16string_view section, std::u16string_view name)
{
    if (!ini)
        return;
    ini->set_uint(section, key(name, u"_c"), table.c, false);
    ini->set_uint(section, key(name, u"_v"), table.rtt_c, false);
    ini->set_uint(section, key(name, u"_100"), table.rtt_100, false);
    ini->flush();
}

uint32_t rtt_tab_at_load(const rtt_tab& table, uint32_t load)
{
    if (load >= 100)
        return table.rtt_100;
    if (load == 0)
        load = 1;
    // Load is 1 to 99 here, so the quotient is at least 1010101 and the subtraction cannot wrap.
    return curve(table, 100000000u / load - 1000000u);
}

uint32_t rtt_tab_value(const rtt_tab& table, uint64_t max_rate, uint64_t rate)
{
    if (rate == 0)
        rate = 1;
    // Also catches a maximum rate of 0. Past this point the quotient is at least 1000000, so the
    // subtraction below stays non-negative; rates 1000 and 250 give x=3000000, the same as load
    // 25.
    if (rate >= max_rate)
        return table.rtt_100;
    const unsigned __int128 q = static_cast<unsigned __int128>(max_rate) * 1000000u / rate;
    if (q >> 64)
        return uint32_t(cap);
    return curve(table, uint64_t(q) - 1000000u);
}

void rtt_tab_command(rtt_tab& table, const char16_t* cursor, cl::tracer* out, cl::cached_ini* ini,
                     std::u16string_view section, std::u16string_view name)
{
    bool save = false;
    const char16_t* p = take_save(cursor ? cursor : u"", save);
    // With no numbers left the table is only printed, and saved as it stands if asked.
    if (*p) {
        uint32_t v[3] = {};
        int n = 0;
        for (; n < 3; ++n) {
            p = skip_blanks(p);
            const char16_t* after = cl::scan_value(p, "%#k?", v[n], false);
            // An unmoved cursor means no number was read; fewer than three end the command before
            // anything is changed.
            if (after == p)
                break;
            p = after;
        }
        if (n < 3) {
            cl::trace_write(out, "you need to specify 3 parameters: c, rtt_c, rtt_100\n");
            return;
        }
        // Checked before the first assignment, so a refused command neither alters nor saves the
        // table.
        if (v[1] < v[2] || v[0] < 1 || v[0] > 99) {
            cl::trace_write(out, "bad value in parameter.\n");
            return;
        }
        table.c = v[0];
        table.rtt_c = v[1];
        table.rtt_100 = v[2];
        take_save(p, save);
    }
    const std::string n(name.begin(), name.end());
    std::string text = cl::format("%?: c=%?, rtt_c=%'?, rtt_100=%'?\n", n, table.c, table.rtt_c, table.rtt_100);
    // The row for load 0 shows the value of load 1, since rtt_tab_at_load raises 0 to 1.
    for (uint32_t load = 0; load <= 100; load += 10)
        text += cl::format("%3? %'10?\n", load, rtt_tab_at_load(table, load));
    cl::trace_write(out, text);
    if (save) {
        rtt_tab_save(table, ini, section, name);
        cl::trace_write(out, "values saved.\n");
    }
}
