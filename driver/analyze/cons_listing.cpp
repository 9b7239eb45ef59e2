// cons_listing.cpp: the "cons" listing: options, the column table, the sort
// order and the rows of TCP and UDP connections.
#include "driver/analyze/cons_listing.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/address/address.h"
#include "common/format/format.h"
#include "common/format/value_text.h"
#include "common/text/escape_text.h"
#include "common/trace/tracer.h"
#include "driver/classify/lists/program_access.h"
#include "driver/analyze/measure_calls.h"
#include "driver/analyze/tcp_con_print.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"

namespace {

// One column of the listing. The key is the letter of the -show option, bit is the column's place
// in the 64-bit selection, and group decides the gap to the next column. A key of 0 marks a column
// that no letter reaches; only an option that sets its bit directly, such as -cpsr, selects it.
struct column {
    char key;
    int bit;
    const char* header;
    int group;
    bool right;
};

// In row order.
constexpr column columns[] = {
    {'p', 0, "prot", 1, false},       {'l', 1, "local", 1, false},     {'o', 2, "remote", 1, false},
    {'h', 30, "host", 1, false},      {'g', 3, "program", 2, false},   {'s', 20, "pid", 2, true},
    {'7', 4, "l7_prot", 2, false},    {'t', 6, "tx", 3, true},         {'r', 5, "rx", 3, true},
    {'T', 8, "tx/s", 4, true},        {'R', 7, "rx/s", 4, true},       {0, 26, "raw tx/s", 5, true},
    {0, 25, "raw rx/s", 5, true},     {'d', 9, "time", 6, true},       {'w', 10, "limwin", 6, true},
    {'q', 23, "wquot", 6, true},      {'i', 11, "rtt", 6, true},       {'c', 12, "class", 6, false},
    {'m', 14, "tmtu", 7, true},       {'M', 13, "rmtu", 7, true},      {'b', 18, "tltu", 8, true},
    {'B', 19, "rltu", 8, true},       {'a', 15, "tatu", 9, true},      {'A', 16, "ratu", 9, true},
    {'u', 21, "tbs", 10, true},       {'U', 22, "rbs", 10, true},      {'2', 28, "dupa%", 11, true},
    {'e', 29, "retx%", 11, true},     {'f', 17, "flags", 11, false},   {'D', 27, "prot data", 12, false},
};

// A letter's position here is the sort key number that sort_compare switches on. It is not the
// column's bit: 'm' is position 13 but bit 14, and 'M' is position 14 but bit 13. Inserting or
// moving a letter shifts the numbers after it, so the cases in sort_compare and tcp_sort_value
// must move with it.
constexpr std::string_view sort_keys = "plog7rtRTdwicmMfBbsUuAaq2eDh";

// The 64-bit one matters, because a selection carries option flags above the column bits.
uint64_t bit(int b) { return 1ull << b; }

// Turns show letters into selection bits by searching the column table for each one. A letter
// without a column adds nothing, so an unknown key in -show is ignored. 'Q' has no column either,
// which is why cons_command spells it out as "2e".
uint64_t keys_to_bits(std::string_view keys)
{
    uint64_t v = 0;
    for (char k : keys)
        for (const column& c : columns)
            if (c.key == k)
                v |= bit(c.bit);
    return v;
}

// One connection as the listing reads it.
struct con_view {
    // Not owned. It points into the layer's connection tables and is followed again while sorting
    // and printing, so no connection may be freed before the listing is done.
    xcb_base* con;
    bool tcp;
    // Index 0 is sent and 1 is received, here and in rate.
    uint64_t vol[2];
    uint32_t rate[2];
    uint64_t start_ms;
    uint32_t rtt_us;
    uint32_t limwin;   // the limited receive window; 0 for UDP
};

// Copies the figures that TCP and UDP keep in different places into one shape, so that sorting and
// most cells need not tell them apart. The tcp flag picks the static_cast and must match the real
// type of the connection.
con_view view_of(xcb_base* c, bool tcp, uint64_t now_us)
{
    con_view v{c, tcp, {0, 0}, {0, 0}, 0, 0, 0};
    const uint32_t* r;
    if (tcp) {
        auto* t = static_cast<tcp_con*>(c);
        v.vol[0] = t->stats.good.bytes[0];
        v.vol[1] = t->stats.good.bytes[1];
        r = t->rate_ip;
        v.start_ms = t->created_ms;
        v.rtt_us = t->rtt_us;
        // Clamped, so that a wider window shows as the largest 32-bit value instead of wrapping to
        // a small one.
        v.limwin = uint32_t(std::min<uint64_t>(t->rx.lim_max_win, UINT32_MAX));
    } else {
        auto* u = static_cast<udp_con*>(c);
        v.vol[0] = u->bytes[0];
        v.vol[1] = u->bytes[1];
        r = u->rate;
        v.start_ms = u->created_ms;
    }
    // Microseconds into the current period of 2^20 us, which is a little over one second.
    const uint64_t elapsed = now_us & 0xFFFFF;
    for (int d = 0; d < 2; ++d) {
        const uint32_t sum = r[d] + r[2 + d];
        // Both counters of a direction are added and spread over one full period plus the elapsed
        // part of the current one. With a sum of 3000 and half a period elapsed (524288 us) this
        // gives 3000 * 1048576 / 1572864 = 2000. The sum is widened first because the shift by 20
        // would overflow 32 bits.
        v.rate[d] = uint32_t((uint64_t(sum) << 20) / ((1u << 20) + elapsed));
    }
    return v;
}

// Serves both the cell and sort key 4, so rows sort by the text that is shown. A connection with
// no protocol id that has carried no bytes reads "Unused"; an id without a display name gives an
// empty text.
std::string l7_text(const con_view& v)
{
    const int id = v.con->l7_id();
    if (id == 0 && v.vol[0] == 0 && v.vol[1] == 0)
        return "Unused";
    const char* n = l7_display_name(id);
    return n ? n : "";
}

// The program's name escaped: a file name may hold line ends and terminal
// escapes.
std::string program_text(const xcb_base& c)
{
    return cl::format("%?", cl::program_name_text(analysis_program_name(c.program)));
}

// Compares without regard to case over the common length, then puts the shorter text first: "abc"
// equals "ABC" and comes before "ABCD". The uint8_t casts are needed because tolower is undefined
// for negative char values.
int compare_nocase_prefix(const std::string& a, const std::string& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int x = std::tolower(uint8_t(a[i])), y = std::tolower(uint8_t(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Case counts here, unlike in compare_nocase_prefix, so "Z" sorts before "a".
int compare_bytes(const std::string& a, const std::string& b)
{
    return a < b ? -1 : b < a ? 1 : 0;
}

// The order for key 0 and for key numbers without a case of their own: TCP first, then local
// address, local port, remote address, remote port.
bool default_before(const con_view& a, const con_view& b)
{
    if (a.tcp != b.tcp)
        return a.tcp;
    // Reads half of an address as one integer; memcpy keeps that valid whatever the alignment. The
    // integer has the machine's byte order, so on a little-endian machine the result is a fixed
    // order but not the byte by byte order that endpoint_compare gives.
    auto words = [](const ip16& x, int i) {
        uint64_t w;
        std::memcpy(&w, x.data() + 8 * i, 8);
        return w;
    };
    for (int i = 0; i < 2; ++i)
        if (words(a.con->local, i) != words(b.con->local, i))
            return words(a.con->local, i) < words(b.con->local, i);
    if (a.con->local_port != b.con->local_port)
        return a.con->local_port < b.con->local_port;
    for (int i = 0; i < 2; ++i)
        if (words(a.con->remote, i) != words(b.con->remote, i))
            return words(a.con->remote, i) < words(b.con->remote, i);
    return a.con->remote_port < b.con->remote_port;
}

// Orders by address bytes from the first one on, and by port only when the addresses are equal.
// The memcmp result is reduced to -1 or 1, since only its sign is defined.
int endpoint_compare(const ip16& a, uint16_t ap, const ip16& b, uint16_t bp)
{
    const int c = std::memcmp(a.data(), b.data(), 16);
    if (c)
        return c < 0 ? -1 : 1;
    return ap < bp ? -1 : ap > bp ? 1 : 0;
}

// A TCP connection's value for the sort keys of the TCP-only columns; a UDP
// connection counts 0.
uint64_t tcp_sort_value(const con_view& v, uint32_t key)
{
    if (!v.tcp)
        return 0;
    const auto& t = static_cast<const tcp_con&>(*v.con);
    // IP plus TCP header without options: 40 + 20 for IPv6, 20 + 20 for IPv4. An MSS of 1460 over
    // IPv4 and one of 1440 over IPv6 both give an MTU of 1500.
    const uint32_t h = (t.flags & xcb_ipv6) ? 60 : 40;
    // Integer shares need the scale to stay distinct: 3 of 2000 packets gives 1500. With no
    // packets to compare against the share is 0, which also avoids a division by zero.
    auto per_million = [](uint64_t part, uint64_t whole) { return whole ? part * 1'000'000 / whole : 0; };
    switch (key) {
    case 13: return t.rx.mss + h;   // send MTU: the remote side's MSS
    case 14: return t.tx.mss + h;   // receive MTU: the local side's MSS
    case 15: return tcp_con_flag_bits(t);
    case 16: return t.rx.ltu;
    case 17: return t.tx.ltu;
    case 21: return t.rx.atu;
    case 22: return t.tx.atu;
    case 23: return t.wl.quot;
    // Duplicate ACKs that go out answer data that came in, so they are measured against the data
    // packets of the other direction. Resent segments below are measured against their own
    // direction.
    case 24: return per_million(t.stats.duplicate_acks[0], t.stats.data.packets[1]);
    case 25: return per_million(t.stats.resent.packets[0], t.stats.data.packets[0]);
    default: return 0;
    }
}

// Orders two views by a key number from sort_keys. Reversal swaps the arguments in less instead of
// negating the result, so equal rows stay equal and the stable sort keeps their base order in both
// directions.
struct sort_compare {
    uint32_t key;
    bool reverse;
    bool regulating;

    // Whether a is listed before b.
    bool before(const con_view& a, const con_view& b) const
    {
        auto ascending = [](uint64_t x, uint64_t y) { return x < y; };
        switch (key) {
        case 1: {
            // Connections that share a local endpoint, such as those of one listening port, are
            // ordered by their remote endpoint. Key 2 does the same with the sides exchanged.
            const int c = endpoint_compare(a.con->local, a.con->local_port, b.con->local, b.con->local_port);
            return c ? c < 0 : endpoint_compare(a.con->remote, a.con->remote_port, b.con->remote, b.con->remote_port) < 0;
        }
        case 2: {
            const int c = endpoint_compare(a.con->remote, a.con->remote_port, b.con->remote, b.con->remote_port);
            return c ? c < 0 : endpoint_compare(a.con->local, a.con->local_port, b.con->local, b.con->local_port) < 0;
        }
        case 3: return compare_nocase_prefix(program_text(*a.con), program_text(*b.con)) < 0;
        case 4: return compare_nocase_prefix(l7_text(a), l7_text(b)) < 0;
        case 5: return ascending(a.vol[1], b.vol[1]);
        case 6: return ascending(a.vol[0], b.vol[0]);
        case 7: return ascending(a.rate[1], b.rate[1]);
        case 8: return ascending(a.rate[0], b.rate[0]);
        // The later start counts as less, so the order ascends by duration: the youngest
        // connection comes first.
        case 9: return a.start_ms > b.start_ms;
        // Without regulation there is no window to compare, so every pair gets the same answer.
        // When reversed that answer is true even for a row against itself, which cons_print_table
        // tests for before it sorts.
        case 10: return regulating ? ascending(a.limwin, b.limwin) : reverse;
        case 11: return ascending(a.rtt_us, b.rtt_us);
        case 12: return reverse;   // no class set before the scheduler lands
        // Compared as unsigned, so the negative marks -1 and -3 sort after the real process ids.
        case 18: return uint32_t(a.con->pid) < uint32_t(b.con->pid);
        case 26: return compare_bytes(a.con->prot_data, b.con->prot_data) < 0;
        case 27: {
            const int c = compare_bytes(a.con->host, b.con->host);
            return c ? c < 0 : a.con->remote_port < b.con->remote_port;
        }
        case 13: case 14: case 15: case 16: case 17: case 21: case 22: case 23: case 24: case 25:
            return ascending(tcp_sort_value(a, key), tcp_sort_value(b, key));
        default: return default_before(a, b);
        }
    }
    bool less(const con_view& a, const con_view& b) const { return reverse ? before(b, a) : before(a, b); }
};

// Column texts of one row, one per selected column.
class cons_table {
public:
    explicit cons_table(uint64_t selection)
    {
        // Columns are collected in table order, so the order of the options or letters on the
        // command line does not change the layout.
        for (const column& c : columns)
            if (selection & bit(c.bit))
                cols.push_back(&c);
    }
    // A row may have fewer cells than there are columns, even none, but not more: text() indexes
    // the widths and columns by cell.
    void add_row(std::vector<std::string> cells) { rows.push_back(std::move(cells)); }
    size_t width() const { return cols.size(); }
    const column& col(size_t i) const { return *cols[i]; }

    // Takes two passes, because a column's width is known only after all rows, the header
    // included, have been measured. Therefore the padding computed in the second pass cannot go
    // below zero.
    std::string text() const
    {
        std::vector<size_t> w(cols.size(), 0);
        for (const auto& r : rows)
            for (size_t i = 0; i < r.size() && i < w.size(); ++i)
                w[i] = std::max(w[i], utf8_width(r[i]));
        std::string out;
        for (const auto& r : rows) {
            std::string line;
            for (size_t i = 0; i < r.size(); ++i) {
                const size_t pad = w[i] - utf8_width(r[i]);
                const bool last = i + 1 == r.size();
                if (cols[i]->right)
                    line.append(pad, ' ');
                line += r[i];
                // A left-aligned last cell gets no padding, so lines don't end in blanks. Between
                // cells there is one blank, or two where the column group changes.
                if (!last) {
                    if (!cols[i]->right)
                        line.append(pad, ' ');
                    line += cols[i]->group != cols[i + 1]->group ? "  " : " ";
                }
            }
            out += line;
            out += '\n';
        }
        return out;
    }

private:
    // Counts code points by skipping UTF-8 continuation bytes (binary 10xxxxxx). A two-byte
    // character such as the no-break space of the raw duration counts as one, where size() would
    // misalign the column.
    static size_t utf8_width(const std::string& s)
    {
        size_t n = 0;
        for (unsigned char c : s)
            n += (c & 0xC0) != 0x80;
        return n;
    }
    std::vector<const column*> cols;
    std::vector<std::vector<std::string>> rows;
};

// Makes the text of one cell. The first switch holds the columns that either protocol can fill;
// after it a UDP connection gets its placeholder, so the second switch can rely on the cast to
// tcp_con.
std::string cell(const con_view& v, const column& c, uint64_t selection, uint64_t now_ms, bool regulating)
{
    const xcb_base& x = *v.con;
    const bool raw = selection & cons_raw;
    switch (c.bit) {
    case 0: return v.tcp ? "tcp" : "udp";
    case 1: return endpoint_text(x.local, x.local_port);
    case 2: return endpoint_text(x.remote, x.remote_port);
    case 30: return cl::format("%?:%?", x.host, x.remote_port);
    case 3: {
        std::string p = program_text(x);
        // In raw output a blank inside the name would read as a column gap, so it is replaced. The
        // duration below gets no-break spaces (C2 A0 in UTF-8) for the same reason.
        if (raw)
            std::replace(p.begin(), p.end(), ' ', '/');
        return p;
    }
    // -3 and -1 are marks rather than process ids and print as "-" and "?".
    case 20: return x.pid == -3 ? "-" : x.pid == -1 ? "?" : std::to_string(uint32_t(x.pid));
    case 4: return l7_text(v);
    case 6: return cl::format_units(v.vol[0], 0x2b);
    case 5: return cl::format_units(v.vol[1], 0x2b);
    case 8: return cl::format_units(v.rate[0], 0x2b);
    case 7: return cl::format_units(v.rate[1], 0x2b);
    case 26: return std::to_string(v.rate[0]);
    case 25: return std::to_string(v.rate[1]);
    case 9: {
        std::string d = cl::duration_to_string(now_ms - v.start_ms, 0x11);
        if (raw) {
            std::string nb;
            for (char ch : d) {
                if (ch == ' ') {
                    nb += '\xC2';
                    nb += '\xA0';
                } else {
                    nb += ch;
                }
            }
            d = nb;
        }
        return d;
    }
    case 11:
        if (!v.tcp)
            return "-";
        // Microseconds to whole milliseconds, capped at 9999 to hold the column to four digits:
        // 1234567 us prints 1234.
        return std::to_string(v.rtt_us >= 9999000 ? 9999 : v.rtt_us / 1000);
    case 12: return cl::format("%?", con_class_name(x));
    case 27: return v.tcp ? x.prot_data : "";
    default: break;
    }
    // The columns from here on have TCP values only. For UDP the flags and the two quality columns
    // stay empty and the others show a dash.
    if (!v.tcp)
        return c.bit == 28 || c.bit == 29 || c.bit == 17 ? "" : "-";
    const auto& t = static_cast<const tcp_con&>(x);
    const uint32_t h = (x.flags & xcb_ipv6) ? 60 : 40;
    // Works in thousandths of a percent, to match the three decimals of the format: 3 of 2000
    // gives 150, which is 0.150 percent.
    auto percent = [](uint64_t part, uint64_t whole) {
        return cl::format("%,.3?", whole ? part * 100000 / whole : 0);
    };
    switch (c.bit) {
    case 14: return std::to_string(t.rx.mss + h);
    case 13: return std::to_string(t.tx.mss + h);
    case 18: return std::to_string(t.tx.ltu);
    case 19: return std::to_string(t.rx.ltu);
    case 15: return std::to_string(t.tx.atu);
    case 16: return std::to_string(t.rx.atu);
    case 21: return std::to_string(tcp_dir_bulk_score(t.tx));
    case 22: return std::to_string(tcp_dir_bulk_score(t.rx));
    case 28: return percent(t.stats.duplicate_acks[0], t.stats.data.packets[1]);
    case 29: return percent(t.stats.resent.packets[0], t.stats.data.packets[0]);
    case 17: return tcp_con_flags_text(t, regulating);
    case 23: return cl::format("%,.2?", t.wl.quot);
    case 10: return regulating ? cl::format_units(v.limwin, 0x2d) : "-";
    default: return "-";
    }
}

}  // namespace

// Prints either the table or, with tcb set, a text block for each TCP connection in whatever state
// it is. The path is: collect the connections that pass the filters into views, bring them into a
// base order, sort by the key, then format until head is reached. A head of 0 sets no limit.
void cons_print_table(ts_analyze& layer, cl::tracer* out, bool tcb, uint64_t selection, uint32_t sort_key,
                      uint32_t head, bool with_stats, const std::string& wildcard)
{
    cons_table table(selection);
    if (!tcb && !(selection & cons_raw)) {
        std::vector<std::string> h;
        for (size_t i = 0; i < table.width(); ++i)
            h.push_back(table.col(i).header);
        table.add_row(std::move(h));
    }
    // The header alone is wanted, so this returns before the clock or a connection is touched.
    if (selection & cons_title) {
        cl::trace_write(out, table.text());
        return;
    }
    // A row without cells prints as an empty line, which sets the header apart from the
    // connections.
    table.add_row({});
    clock_update(global_driver_clock);   // ages against now, not the last packet
    const uint64_t now_us = global_driver_clock.microseconds.load();
    const uint64_t now_ms = global_driver_clock.milliseconds.load();
    // Whether the port regulates reception, taken once for the whole listing.
    const bool regulating = stat_keeper_regulating(layer.chain ? layer.chain->keeper : nullptr);
    const sort_compare cmp{sort_key, bool(selection & cons_reverse), regulating};
    std::vector<con_view> set;
    auto collect = [&](xcb_base* c, bool tcp) {
        // The wildcard is matched against the remote endpoint only. Filtering happens before
        // sorting, so head counts matching connections.
        if (!wildcard.empty() && !endpoint_parse(wildcard.c_str(), c->remote, c->remote_port))
            return;
        set.push_back(view_of(c, tcp, now_us));
    };
    if (!(selection & cons_no_tcp))
        for (auto& [k, c] : layer.tcp)
            collect(c, true);
    if (!tcb && !(selection & cons_no_udp))
        for (auto& [k, c] : layer.udp)
            collect(c, false);
    // Connections that rank alike stay in one order: TCP before UDP, then
    // by addresses and ports. Sort keys that rank every pair the same way
    // keep that order, or reverse it when reversed.
    std::sort(set.begin(), set.end(), [](const con_view& x, const con_view& y) {
        return x.tcp != y.tcp ? x.tcp : con_key_order(*x.con, *y.con);
    });
    // A comparison that calls a row less than itself is the constant "true" of a reversed key that
    // cannot tell rows apart. It is no valid ordering and std::stable_sort must not be given it,
    // so the base order is simply turned round. The constant "false" is valid and leaves the order
    // as it is.
    if (!set.empty() && cmp.less(set[0], set[0]))
        std::reverse(set.begin(), set.end());
    else
        std::stable_sort(set.begin(), set.end(), [&](const con_view& x, const con_view& y) { return cmp.less(x, y); });
    uint32_t count = 0;
    std::string tcb_text;
    for (const con_view& v : set) {
        if (v.tcp) {
            if (tcb) {
                tcb_text += '\n';
                tcb_text += tcp_con_print(*static_cast<tcp_con*>(v.con), false, with_stats);
                ++count;
            } else if (static_cast<tcp_con*>(v.con)->state == tcp_state_open) {
                std::vector<std::string> row;
                for (size_t i = 0; i < table.width(); ++i)
                    row.push_back(cell(v, table.col(i), selection, now_ms, regulating));
                table.add_row(std::move(row));
                ++count;
            } else {
                continue;
            }
        } else {
            if (!(v.con->flags & xcb_final_delivered)) {
                std::vector<std::string> row;
                for (size_t i = 0; i < table.width(); ++i)
                    row.push_back(cell(v, table.col(i), selection, now_ms, regulating));
                table.add_row(std::move(row));
            }
            ++count;
        }
        if (head != 0 && count >= head)
            break;
    }
    cl::trace_write(out, tcb ? tcb_text : table.text());
}

namespace {

// Written by hand, not built from the column table or the option chain in cons_command, so a new
// option or key has to be added here as well.
const char* const cons_help =
    "\n"
    "kez cons [option...] [remote-wildcard]\n"
    "\n"
    "options are:                                show/sort key(s):\n"
    "  -cps       rx and tx IP volume/sec        R/T\n"
    "  -vol       rx and tx IP volume            r/t\n"
    "  -win       rx shaping window              w\n"
    "  -rtt       tx rtt                         i\n"
    "  -l7        l7-protocol                    7\n"
    "  -class     main traffic class             c\n"
    "  -mtu       maximum transfer unit          M(rx mss)/m(tx mss)\n"
    "  -ltu       largest x'ed transfer unit     B(rx lss)/b(tx lss)\n"
    "  -atu       average transfer unit          A(rx ass)/a(tx ass)\n"
    "  -tu        all transfer units             MmBb\n"
    "  -bs        bulk scores                    U(rx bs)/u(tx bs)\n"
    "  -time      connection duration            d\n"
    "             local IP address & port        l\n"
    "  -remote    remote IP address & port       o\n"
    "             program name                   g\n"
    "             protocol name                  p\n"
    "  -flags     show options                   f\n"
    "  -pid       process ID                     s\n"
    "  -wquot     rx-speed : rx-weight quotient  q\n"
    "  -data      protocol spec. data            D\n"
    "  -host      DNS/HTTP/TLS/QUIC host name INSTEAD OF remote IP addr\n"
    "  -host2     DNS/HTTP/TLS/QUIC host name    h\n"
    "  -qual      connection quality             Q\n"
    "             DUPACKs                        2\n"
    "             resent segments                e\n"
    "  -speed     all speed related columns      lortRTwicmfBbq -noudp\n"
    "  -rxspeed   all rx-speed related columns   rtRTwi7cfq -noudp\n"
    "  -all       all columns\n"
    "  -0 or -nul  no column\n"
    "\n"
    "  -tcp       only show tcp connections\n"
    "  -udp       only show udp connections\n"
    "  -sort:<k>  sort connections by key <k>, - to reverse sorting\n"
    "  -show:<k..>  show only columns with key(s) <k..>\n"
    "  -addshow:<k..>  additionally show columns with key(s) <k...>\n"
    "  -head:<n>  print only the first <n> lines\n"
    "\n"
    "  hint: uppercase show/sort keys mean rx, since rx is usually faster :-)\n"
    "\n"
    "flags displayed are (in this order):\n"
    "  M   MSS TCP option on and segment size >= 1360\n"
    "  W   WSCALE TCP option\n"
    "  S   SACK allowed TCP option\n"
    "  T   TSOPT TCP option\n"
    "  E   ECN TCP/IP option\n"
    "  R   is currently rx-shaped\n"
    "  B/L bulk or lite data\n"
    "  uppercase letters indicate the option is on, lowercase that the initiating\n"
    "  side tried to negotiate it and a dash that neither side tried.\n";

// The characters of an option name. The minus belongs to them, so "-sort" is read as one token
// that ends at the ':' of "-sort:r".
bool token_char(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-';
}

// Printable ASCII that cannot be part of an option name. Any such character may separate an option
// from its value, so "-head:20" and "-head=20" mean the same.
bool is_punct(char16_t c)
{
    return c > u' ' && c < 0x7F && !token_char(c);
}

}  // namespace

// Reads the words from left to right and changes one selection as it goes, so order matters:
// "-show:r -rtt" shows both columns, while "-rtt -show:r" leaves only r. Help and an unknown
// option end the command without a listing.
void cons_command(ts_analyze& layer, const char16_t* args, cl::tracer* out)
{
    uint64_t sel = cons_default_columns;
    uint32_t sort_key = 0;
    uint32_t head = 0;
    std::string wildcard;
    const char16_t* p = args;
    auto skip_word = [&] {
        while (*p && *p != u' ' && *p != u'\t')
            ++p;
    };
    while (true) {
        while (*p == u' ' || *p == u'\t')
            ++p;
        if (!*p)
            break;
        const char16_t* start = p;
        if (token_char(*p)) {
            while (token_char(*p))
                ++p;
        } else {
            skip_word();
        }
        const std::u16string tok(start, p);
        auto is = [&](const char16_t* w) { return tok == w; };
        // The low 59 bits are treated as the column part, so clearing them drops the columns and
        // keeps the option flags above. -all sets the same range.
        if (is(u"-nul") || is(u"-0")) sel &= ~((1ull << 59) - 1);
        else if (is(u"-remote")) sel |= keys_to_bits("o");
        else if (is(u"-cps")) sel |= keys_to_bits("RT");
        else if (is(u"-cpsr")) sel |= bit(25) | bit(26);
        else if (is(u"-vol")) sel |= keys_to_bits("rt");
        else if (is(u"-win")) sel |= keys_to_bits("w");
        else if (is(u"-rtt")) sel |= keys_to_bits("i");
        else if (is(u"-l7")) sel |= keys_to_bits("7");
        else if (is(u"-class")) sel |= keys_to_bits("c");
        else if (is(u"-mss") || is(u"-mtu")) sel |= keys_to_bits("Mm");
        else if (is(u"-lss") || is(u"-ltu")) sel |= keys_to_bits("bB");
        else if (is(u"-ass") || is(u"-atu")) sel |= keys_to_bits("aA");
        else if (is(u"-ss") || is(u"-tu")) sel |= keys_to_bits("MmaAbB");
        else if (is(u"-bs")) sel |= keys_to_bits("uU");
        else if (is(u"-time")) sel |= keys_to_bits("d");
        else if (is(u"-flags")) sel |= keys_to_bits("f");
        else if (is(u"-wquot")) sel |= keys_to_bits("q");
        else if (is(u"-pid")) sel |= keys_to_bits("s");
        else if (is(u"-data")) sel |= keys_to_bits("D");
        else if (is(u"-qual")) sel |= keys_to_bits("2e");
        else if (is(u"-host2")) sel |= keys_to_bits("h");
        else if (is(u"-host")) sel = (sel | keys_to_bits("h")) & ~keys_to_bits("o");
        else if (is(u"-all")) sel |= (1ull << 59) - 1;
        else if (is(u"-speed"))
            sel = ((sel & ~keys_to_bits("pg7d")) | keys_to_bits("lortRTwicMmaAfbBuUqh")) | cons_no_udp;
        else if (is(u"-rxspeed"))
            sel = ((sel & ~keys_to_bits("plgd")) | keys_to_bits("o7rtRTwicMAfuUqh")) | cons_no_udp;
        else if (is(u"-raw")) sel |= cons_raw;
        else if (is(u"-title")) sel |= cons_title;
        else if (is(u"-notcp") || is(u"-udp")) sel |= cons_no_tcp;
        else if (is(u"-noudp") || is(u"-tcp")) sel |= cons_no_udp;
        else if (is(u"-sort")) {
            // For "-sort:-R" the minus toggles the reverse flag and R sets key 7. A second minus
            // toggles it back, the last valid letter wins, and a character that is not in
            // sort_keys is passed over.
            if (is_punct(*p)) {
                ++p;
                while (token_char(*p)) {
                    if (*p == u'-')
                        sel ^= cons_reverse;
                    else if (*p < 0x80) {
                        const size_t k = sort_keys.find(char(*p));
                        if (k != std::string_view::npos)
                            sort_key = uint32_t(k);
                    }
                    ++p;
                }
            }
            skip_word();
        } else if (is(u"-show") || is(u"-addshow")) {
            // -show starts from no columns, while -addshow keeps those selected so far. The
            // letters are then handled alike for both.
            if (is(u"-show"))
                sel &= ~((1ull << 59) - 1);
            if (is_punct(*p)) {
                ++p;
                while (*p && *p < 0x80 && ((*p >= u'a' && *p <= u'z') || (*p >= u'A' && *p <= u'Z') ||
                                           (*p >= u'0' && *p <= u'9'))) {
                    if (*p == u'Q')
                        sel |= keys_to_bits("2e");
                    else
                        sel |= keys_to_bits(std::string(1, char(*p)));
                    ++p;
                }
            }
            skip_word();
        } else if (is(u"-head")) {
            if (is_punct(*p)) {
                ++p;
                // Without digits the value stays 0, which lifts the limit.
                uint32_t n = 0;
                while (*p >= u'0' && *p <= u'9')
                    n = n * 10 + uint32_t(*p++ - u'0');
                head = n;
            }
            skip_word();
        } else if (tok == u"-" && *p == u'?') {
            // '?' is not a token character, so "-?" arrives as the token "-" with the question
            // mark still unread.
            cl::trace_write(out, cons_help);
            return;
        } else if (!tok.empty() && tok[0] == u'-') {
            cl::trace_write(out, cl::format("unknown option '%?'\n", tok));
            return;
        } else {
            // Not an option, so the whole word up to the next blank is the remote wildcard. It is
            // stored in lower case, with '?' in place of each non-ASCII character, and a later
            // wildcard replaces an earlier one.
            p = start;
            skip_word();
            wildcard.clear();
            for (const char16_t* c = start; c < p; ++c)
                wildcard += char(*c >= u'A' && *c <= u'Z' ? *c + 32 : *c < 0x80 ? *c : '?');
        }
    }
    cons_print_table(layer, out, false, sel, sort_key, head, false, wildcard);
}
