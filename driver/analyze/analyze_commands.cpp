// analyze_commands.cpp: the analysis layer's text commands: protocol
// statistics, connection listings, budget words, "print" and the first
// lines of the help screen.
#include <string>

#include "common/format/format.h"
#include "common/scan/net_scanners.h"
#include "common/trace/tracer.h"
#include "driver/analyze/budget_commands.h"
#include "driver/analyze/cons_listing.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/driver_clock.h"

namespace {

// The two results of ts_analyze::command. handled is false, so a caller must not read the result
// as success or failure: an unknown word and "help" give true, a word answered here gives false.
constexpr bool passed_on = true;
constexpr bool handled = false;

const char* const analyze_help =
    "\n"
    "netstat   print global network protocol statistics\n"
    "tcb [<remote wildcard>]  print all tcb's (-stat to print traffic statistics as well)\n"
    "cons      list of tcp and udp connections (cons -? for more help)\n"
    "budget    show active budget's settings and stats\n";

bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

// Leaves p on the blank or terminator behind the word, so repeated calls walk through the
// arguments. At the end of the text it returns an empty string and p stays on the terminator.
std::u16string next_word(const char16_t*& p)
{
    while (blank(*p))
        ++p;
    const char16_t* s = p;
    while (*p && !blank(*p))
        ++p;
    return std::u16string(s, p);
}

// Folds only A to Z. The command words in ts_analyze::command are compared exactly instead, so
// "TCP" is accepted after print while "NETSTAT" is not recognized.
bool ascii_iequal(const std::u16string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char16_t x = a[i];
        char y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = char16_t(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = char(y + 32);
        if (x != char16_t(y))
            return false;
    }
    // Both texts must end together: "tcpx" against "tcp" leaves the loop at i = 3 with a.size() 4
    // and is unequal.
    return i == a.size() && !b[i];
}

// An address and its port, as "print" takes them.
bool parse_endpoint(const char16_t*& p, ip16& a, uint16_t& port)
{
    cl::dual_ip_adr d;
    // Kept so that a failed parse puts p back, and the caller's error message shows the endpoint
    // from its first character.
    const char16_t* start = p;
    if (!cl::parse_ip_port(p, d, port)) {
        p = start;
        return false;
    }
    a = d.b;
    return true;
}

}  // namespace

// Expects prot_data, tcp and two endpoints, in that order. Errors come back as text like the
// result, so the caller writes either one the same way.
std::u16string print_command(ts_analyze& layer, const char16_t* args)
{
    const char16_t* p = args;
    const std::u16string field = next_word(p);
    if (!ascii_iequal(field, "prot_data"))
        return cl::format(u"error: unrecognized field name '%?'\n", field);
    const std::u16string prot = next_word(p);
    if (!ascii_iequal(prot, "tcp"))
        return cl::format(u"error: unrecognized protocol '%?'\n", prot);
    ip16 a1{}, a2{};
    uint16_t p1 = 0, p2 = 0;
    while (blank(*p))
        ++p;
    if (!parse_endpoint(p, a1, p1))
        return cl::format(u"error: unrecognized endpoint at '%?'\n", std::u16string(p));
    while (blank(*p))
        ++p;
    if (!parse_endpoint(p, a2, p2))
        return cl::format(u"error: unrecognized endpoint at '%?'\n", std::u16string(p));
    for (auto& [key, c] : layer.tcp) {
        if (!c->cls || c->state != tcp_state_open)
            continue;
        // The endpoints may be given in either order; the user need not know which side is local.
        const bool fwd = c->local == a1 && c->local_port == p1 && c->remote == a2 && c->remote_port == p2;
        const bool rev = c->local == a2 && c->local_port == p2 && c->remote == a1 && c->remote_port == p1;
        if (fwd || rev)
            return u"= " + cl::format(u"%?", c->prot_data) + u"\n";
    }
    return u"error: connection not found\n";
}

// Takes the first word and hands the rest, from p on, to the code behind that word. Budget words
// are recognized by budget_command itself, which returns false for others so that the chain goes
// on.
bool ts_analyze::command(const char16_t* text, cl::tracer* out)
{
    const char16_t* p = text;
    const std::u16string word = next_word(p);
    if (word.empty())
        return handled;
    if (word == u"netstat" || word == u"ns") {
        print_protocol_statistics(stats, out);
    } else if (word == u"nsclear") {
        port_stats_update(stats, true);
    } else if (word == u"connections" || word == u"cons") {
        cons_command(*this, p, out);
    } else if (word == u"tcb") {
        const std::u16string arg = next_word(p);
        std::string wildcard;
        // "-stat" takes the place of the wildcard, so that form lists with an empty one. Other
        // text is narrowed unit by unit, with '?' for what is not ASCII.
        if (arg != u"-stat")
            for (char16_t c : arg)
                wildcard += char(c < 0x80 ? c : '?');
        cons_print_table(*this, out, true, 0, 0, 0, arg == u"-stat", wildcard);
    } else if (budget_command(*this, word, p, out)) {
        // A budget word, answered.
    } else if (word == u"send_usage") {
        usage_report_check(true);
        cl::trace_write(out, "send usage_report.txt activated.\n");
    } else if (word == u"print") {
        cl::trace_write_w(out, print_command(*this, p));
    } else if (word == u"slot") {
        // Only the low 32 bits of the microsecond clock are passed; they wrap after about 71.6
        // minutes.
        cl::trace_write(out, slot_table_command(slots, p, uint32_t(global_driver_clock.microseconds.load()),
                                                slot_files_of_driver()));
    } else if (word == u"help") {
        cl::trace_write(out, std::string(analyze_help) + slot_help());
        return passed_on;
    } else {
        return passed_on;
    }
    return handled;
}
