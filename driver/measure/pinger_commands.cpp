// pinger_commands.cpp: the pinger's text commands ("pingstat", "pinger",
// "sethops", "pingboot", ...), the ping statistics report, the state text
// and the list of hop addresses.
#include "driver/measure/pinger.h"

#include <algorithm>
#include <set>

#include "common/address/address_text.h"
#include "common/format/format.h"
#include "common/table/text_table.h"
#include "common/text/convert.h"
#include "common/trace/tracer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/chain_parts.h"
#include "driver/control/command_text.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/stat_keeper.h"

namespace {

constexpr const char* help_text =
    "\nping      send an echo request\npinger    set the protocol and TTL for outgoing test pings\n"
    "pingstat  print ping statistics (-clear clears stats after printing)\npingclear  clears ping statistics\n"
    "pingboot  cycle thru all pingers to find best protocol and TTL\nsethops   set the TTL for outgoing test pings\n"
    "burst     start a burst of data to check line speed\n";

// Whole percent, rounded down: 2 received of 3 sent gives 66. Nothing sent gives an empty cell and
// avoids the division by zero, and more answers than pings is capped at 100.
std::string percent(const ping_window& w)
{
    if (w.sent == 0)
        return "";
    return std::to_string(w.rcvd > w.sent ? 100 : w.rcvd * 100 / w.sent);
}

std::string address_text(const cl::dual_ip_adr& a)
{
    return cl::dual_ip_to_string(a);
}

void write(cl::tracer* out, const std::string& text)
{
    cl::trace_write(out, text);
}

}  // namespace

// Builds the report from current state without changing it: the table of pingers, the outages, the
// ping addresses, then the port's secondary and Ethernet addresses. Clearing is left to the
// caller.
std::string meta_pinger::stats_text() const
{
    std::string t;
    cl::text_table table;
    const char* header[] = {"", "name", "wgt", "t-%", "m-%", "r-%", "rtt", "requested", "sent", "sent-used",
                            "rcvd", "rcvd-used", "ip"};
    for (const char* h : header)
        table.add_cell_str(h);
    // Columns count from 0, so this right-aligns the numbers from "wgt" to "rcvd-used" and leaves
    // the marker, the name and the ip as they are.
    for (uint32_t c = 2; c <= 11; ++c)
        table.set_align(c, 'r');
    table.set_width(0, 0);
    table.set_width(2, 2);
    table.set_width(5, 2);
    table.set_width(11, 2);
    // Becomes true at the first counter that isn't zero. If it stays false, the finished table is
    // dropped for a single line of text.
    bool any = false;
    for (const auto& p : all) {
        if (!p->counted())
            continue;
        table.new_row();
        // The first match wins: the current pinger shows "*" even if it is also reached or not
        // usable, and "-" is left for those that are neither current, reached nor usable.
        const char* marker = p.get() == current ? "*" : p->reached() ? "+" : p->usable() ? " " : "-";
        table.add_cell_str(marker);
        table.add_cell_str(p->name());
        table.add_cell_str(std::to_string(pinger_score(*p)));
        table.add_cell_str(percent(p->windows[win_total]));
        table.add_cell_str(percent(p->windows[win_middle]));
        table.add_cell_str(percent(p->windows[win_recent]));
        // All bits set means no round trip has been measured yet, so the cell stays empty.
        // Otherwise the value is divided by 1000 and rounded down: 12500 shows as 12.
        table.add_cell_str(p->min_rtt == 0xFFFFFFFF ? "" : std::to_string(p->min_rtt / 1000));
        // The counters must come in the order of the headings from "requested" to "rcvd-used"; one
        // more or one fewer would push the hop address out of the "ip" column.
        for (uint32_t c : p->counters) {
            table.add_cell_str(std::to_string(c));
            any = any || c != 0;
        }
        const cl::dual_ip_adr& hop = hop_address(p->v6(), p->ttl);
        table.add_cell_str(hop.is_zero() ? "" : address_text(hop));
    }
    if (!any)
        t += "No stats for any pinger.\n";
    else
        t += table.format_ansi() + "\n";
    // Each entry pairs a run length with how often it occurred: run 3 with count 2 reads "3 pings
    // in a row" and "2 times".
    if (!outages.empty()) {
        t += "Ping outage statistics:\n";
        for (const auto& [run, n] : outages)
            t += cl::format("  %-23?%'7? time%?\n", cl::format("%? ping%? in a row", run, run == 1 ? "" : "s"), n,
                            n == 1 ? "" : "s");
        t += "\n";
    }
    const one_ping_base* c = current;
    // Without a current pinger the report falls back to the IPv4 addresses, and further down to a
    // TTL of 0.
    const bool v6 = c && c->v6();
    const cl::dual_ip_adr src = local_address(v6), dst = ping_destination(v6);
    t += "Ping src/dst:          ";
    if (c && (c->flags & one_ping_base::f_udp)) {
        const uint16_t reg = (v6 ? umode_udp6_port : umode_udp4_port).load();
        // A kernel pinger has a fixed source port. For the others the stored port has its two
        // bytes swapped before printing, so 0x3412 is shown as the number 0x1234.
        const uint16_t src_port = c->kernel() ? 46327 : uint16_t(reg >> 8 | reg << 8);
        t += cl::format("%#?:%? to %#?:%?", src, src_port, dst, c->kernel() ? 25903 : 36653);
    } else {
        t += cl::format("%? to %?", src, dst);
    }
    t += cl::format(", ttl %?, pinger %?\n", c ? c->ttl : 0, pinger_name());
    if (chain && chain->info) {
        const stat_info& s = *chain->info;
        bool first = true;
        for (int i = 0; i < 15; ++i) {
            // The first zero address ends the list; entries behind it are not looked at.
            if (s.secondary_ip[i] == cl::ip_adr{})
                break;
            // Leaves out the primary address, but only when the mask matches too: the same address
            // with another mask is still listed.
            if (s.secondary_ip[i] == s.ip_addr && s.secondary_mask[i] == s.subnet_mask)
                continue;
            t += cl::format("%-22? %?/%?\n", first ? "Secondary addresses:" : "", s.secondary_ip[i],
                            s.secondary_mask[i]);
            // Cleared only after a row has been printed, so a skipped entry doesn't use up the
            // label.
            first = false;
        }
        t += cl::format("Ethernet src/dst:      %? to ", s.interface_mac);
        const cl::eth_adr zero{};
        const bool k4 = s.router_mac != zero, k6 = s.router_mac_v6 != zero;
        if (!k4 && !k6)
            t += "???";
        else if (s.router_mac == s.router_mac_v6)
            t += cl::format("%?", s.router_mac);
        else {
            if (k4)
                t += cl::format("v4: %?", s.router_mac);
            if (k4 && k6)
                t += ", ";
            if (k6)
                t += cl::format("v6: %?", s.router_mac_v6);
        }
        t += "\n";
    }
    return t;
}

// Takes an optional highest TTL from the argument, which must be a terminated string. Text that
// doesn't start with a digit after the blanks leaves the limit at 5.
std::string meta_pinger::hop_ips_text(const char16_t* argument) const
{
    const char16_t* cursor = argument;
    while (*cursor == u' ' || *cursor == u'\t')
        ++cursor;
    uint32_t highest = 5;
    if (*cursor >= u'0' && *cursor <= u'9') {
        highest = 0;
        // The bound stops reading once the value reaches 1000, so a long row of digits can't
        // overflow: "12345" ends as 1234, and no input gets past 9999.
        for (; *cursor >= u'0' && *cursor <= u'9' && highest < 1000; ++cursor)
            highest = highest * 10 + uint32_t(*cursor - u'0');
    }
    // The set prints an address once even if several pingers share the hop, and it sorts by
    // address bytes, so the output is not in TTL order.
    std::set<std::array<uint8_t, 16>> seen;
    for (const auto& p : all) {
        if (!p->counted() || p->ttl > highest)
            continue;
        const cl::dual_ip_adr& a = hop_address(p->v6(), p->ttl);
        if (!a.is_zero())
            seen.insert(a.b);
    }
    std::string t;
    for (const auto& b : seen)
        t += address_text(cl::dual_ip_adr{b}) + " ";
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    return t;
}

// Flags and the boot stage are cast to int to print as numbers; for the burst only its existence
// is shown.
std::string meta_pinger::state_text() const
{
    return cl::format("loaded = %?\nbooted = %?\nbursted = %?, manual_burst = %?\nboot_round = %?, boot_stage = %?\n"
                      "concurrent_test_pings = %?\ntest_pinging = %?\nswitch_pinger_cnt = %?\nactivity_cnt = %?\n"
                      "reboot_cnt = %?, reboot_delay = %?\ngrace_time = %?\nburst in progress = %?\n",
                      int(loaded), int(booted), int(bursted), int(manual_burst), boot_round, int(boot_stage),
                      concurrent_test_pings, test_pinging, switch_pinger_cnt, activity_cnt, reboot_cnt, reboot_delay,
                      grace_time, int(burst != nullptr));
}

namespace {

// Without an argument it shows the current pinger. Otherwise it searches in three steps, each
// tried only if the one before found nothing: the exact name of a pinger, the full name of a kind,
// then the short kind name.
void pinger_command(meta_pinger& m, const char16_t* cursor, cl::tracer* out)
{
    const std::u16string_view name = command_word(cursor);
    if (name.empty()) {
        write(out, cl::format("pinger = %?\n", m.pinger_name()));
        return;
    }
    const std::string text = cl::to_multibyte_sv(0, name);
    one_ping_base* found = nullptr;
    for (auto& p : m.all)
        if (p->usable() && p->name() == text) {
            found = p.get();
            break;
        }
    // The two kind searches borrow the TTL of the current pinger, so they need a real one; the
    // none pinger doesn't count.
    const bool has_current = m.current && m.current != m.none.get();
    if (!found && has_current) {
        for (auto& p : m.all)
            if (p->usable() && pinger_full_name(p->kind) == text) {
                // The match only settles the kind. The pinger taken is the one of that kind at the
                // current TTL, which may be another object than p.
                found = m.pinger_at(p->kind, m.current->ttl);
                break;
            }
    }
    if (!found && has_current) {
        // A short kind name is matched only among pingers on the same side, kernel or not, as the
        // current one.
        for (auto& p : m.all)
            if (p->usable() && pinger_kind_name(p->kind) == text && p->kernel() == m.current->kernel()) {
                found = m.pinger_at(p->kind, m.current->ttl);
                break;
            }
    }
    if (!found) {
        write(out, "pinger not found or not working.\n");
        return;
    }
    m.switch_pinger(found, true);
    m.reboot_delay = m.reboot_cnt = 120;
    write(out, cl::format("pinger = %?\n", m.pinger_name()));
}

void sethops_command(meta_pinger& m, const char16_t* cursor, cl::tracer* out)
{
    // command_word moves the cursor it is given, so the check for an argument works on a copy and
    // leaves the number for read_command_number.
    const char16_t* probe = cursor;
    if (command_word(probe).empty()) {
        write(out, cl::format("pinger = %?\n", m.pinger_name()));
        return;
    }
    int32_t ttl = 0;
    if (!read_command_number(cursor, ttl)) {
        write(out, "you must provide a TTL parameter to sethops.\n");
        return;
    }
    // The cast makes one comparison cover both ends: -1 turns into 4294967295 and is refused like
    // a TTL that is too high.
    if (uint32_t(ttl) >= uint32_t(pinger_ttls)) {
        write(out, "TTL parameter too high.\n");
        return;
    }
    // The none pinger has no row of TTLs: its kind would index past the table.
    one_ping_base* p = m.current && m.current != m.none.get() ? m.pinger_at(m.current->kind, ttl) : nullptr;
    if (!p || !p->usable()) {
        write(out, "cannot use this TTL for this pinger.\n");
        return;
    }
    m.switch_pinger(p, true);
    write(out, cl::format("pinger = %?\n", m.pinger_name()));
}

// Flags may come in any order and unknown words are ignored. With no flags the samples stay as
// they are and only the final evaluation runs.
void vari_command(meta_pinger& m, const char16_t* cursor, cl::tracer* out)
{
    bool set = false, clean = false, clear = false;
    for (std::u16string_view w = command_word(cursor); !w.empty(); w = command_word(cursor)) {
        set = set || w == u"-set";
        clean = clean || w == u"-clean";
        clear = clear || w == u"-clear";
    }
    // The keeper is dereferenced in the calls below, so a missing one ends the command here, as
    // does a missing or unusable pinger.
    if (!m.current || !m.current->usable() || !m.keeper) {
        write(out, "pinger not working.\n");
        return;
    }
    const global_settings* gs = the_global_settings();
    ping_samples& s = m.current->samples;
    if (clean) {
        write(out, "values cleaned.\n");
        pinger_samples_trim(s, *m.keeper, global_driver_clock.seconds.load(), true);
    }
    // Given both flags, the trimming runs first and this then empties what is left. The call here
    // reports to the analysis trace, not to the command's output.
    if (clear) {
        write(out, "all values cleared.\n");
        s.samples.clear();
        pinger_variance_set(s, *m.keeper, analysis_trace(), gs && gs->vari_trace, true);
    }
    // Runs last in every case, so what goes to the command's output reflects any trimming or
    // clearing above. Only this call passes on the -set flag.
    pinger_variance_set(s, *m.keeper, out, true, set);
}

}  // namespace

// Reads the first word and dispatches on it; the cursor then stands behind that word, where the
// handlers look for their arguments. Unknown words give passed_on without writing anything.
bool meta_pinger::command(const char16_t* text, cl::tracer* out)
{
    const char16_t* cursor = text;
    const std::u16string_view word = command_word(cursor);
    if (word == u"help") {
        write(out, help_text);
        // Help counts as passed on although its text has been written, unlike the other known
        // words, which end in answered.
        return passed_on;
    }
    if (word == u"pingstat") {
        write(out, stats_text());
        // The report is written before the reset, so -clear still shows the figures it removes.
        if (command_word(cursor) == u"-clear")
            reset_stats();
    } else if (word == u"pingclear") {
        reset_stats();
        write(out, "ping statistics cleared.\n");
    } else if (word == u"pingswitch") {
        set_pinger(true);
    } else if (word == u"pingrand") {
        random_probe();
    } else if (word == u"pingtest") {
        pinger_test(5, 4);
    } else if (word == u"pingstate") {
        write(out, state_text());
    } else if (word == u"pingboot") {
        grace_time = 0;
        start_boot(true, false);
        write(out, "pinger boot started.\n");
    } else if (word == u"ping_hop_ips") {
        write(out, hop_ips_text(cursor) + "\n");
    } else if (word == u"sethops") {
        sethops_command(*this, cursor, out);
    } else if (word == u"pinger") {
        pinger_command(*this, cursor, out);
    } else if (word == u"burst") {
        burst_command(*this, out);
    } else if (word == u"burstv2") {
        // new_burst gets its text with leading blanks already skipped, which may leave just the
        // terminator.
        while (*cursor == u' ' || *cursor == u'\t')
            ++cursor;
        new_burst(*this, cursor, out);
    } else if (word == u"vari") {
        vari_command(*this, cursor, out);
    } else if (word == u"ping") {
        // Raises the count to at least 60 but never lowers it: 10 becomes 60, while 200 stays.
        activity_cnt = std::max(activity_cnt, 60);
        if (current)
            current->ping();
    } else {
        return passed_on;
    }
    return answered;
}
