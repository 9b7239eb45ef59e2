// daily_stats.cpp: a day record's counting per packet, its load from the
// monthly log and its write into it, and the texts of that log (dates,
// paths, values, protocol names).
#include "driver/analyze/daily_stats.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "common/ini/cached_ini.h"
#include "driver/common/tcp_con.h"
#include "driver/common/ts_info.h"
#include "driver/common/udp_con.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/lists/prog_table.h"
#include "platform/nt/irql.h"

namespace {

std::u16string widen(const char* s)
{
    std::u16string out;
    for (; *s; ++s)
        out += char16_t(uint8_t(*s));
    return out;
}

std::u16string number_pair(int64_t received, int64_t sent)
{
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%lld %lld", static_cast<long long>(received), static_cast<long long>(sent));
    return widen(buffer);
}

// A program name as a key of the log: an ini key ends at the first '=' and
// loses its outer blanks, and a line that starts with ';' or '[' is no key
// line, so those characters (and '%', control characters) are written as
// '%' and two hex digits.
std::u16string program_log_key(const std::u16string& name)
{
    std::u16string key;
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        const bool edge = i == 0 || i + 1 == name.size();
        if (c == u'%' || c == u'=' || c < 0x20 || c == 0x7F || (edge && c == u' ') ||
            (i == 0 && (c == u';' || c == u'['))) {
            static constexpr char16_t hex[] = u"0123456789ABCDEF";
            key += u'%';
            key += hex[(c >> 4) & 0xF];
            key += hex[c & 0xF];
        } else {
            key += c;
        }
    }
    return key;
}

int hex_value(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

// The name back from its key; a '%' without two hex digits stays as it is.
std::u16string program_of_log_key(const std::u16string& key)
{
    std::u16string name;
    for (size_t i = 0; i < key.size(); ++i) {
        if (key[i] == u'%' && i + 2 < key.size() && hex_value(key[i + 1]) >= 0 && hex_value(key[i + 2]) >= 0) {
            name += char16_t(hex_value(key[i + 1]) * 16 + hex_value(key[i + 2]));
            i += 2;
        } else {
            name += key[i];
        }
    }
    return name;
}

void grow(std::vector<int64_t>& v, size_t n)
{
    if (v.size() < n)
        v.resize(n, 0);
}

const std::u16string_view section_programs = u"programs ";
const std::u16string_view section_protocols = u"protocols ";
const std::u16string_view section_budgets = u"budgets ";
const std::u16string_view section_budgets_frag = u"budgets_frag ";
const std::u16string_view section_totals = u"totals ";

std::u16string section_of(std::u16string_view kind, const daily_traffic_stats& record)
{
    return std::u16string(kind) + record.date_text;
}

// Bytes a TCP connection carried in one direction before this packet, as its
// segment statistics count them.
int64_t tcp_amount(const tcp_con& con, int d, const ts_info& info, int64_t length)
{
    // Every segment the analysis counted under protocol 0: the good ones,
    // those after a reset, and the refused RSTs and SYNs at 40 bytes each.
    const tcp_segment_stats& s = con.stats;
    int64_t amount = int64_t(s.good.bytes[d]) + int64_t(s.after_reset.bytes[d]) +
                     40 * int64_t(s.invalid_rst[d] + s.invalid_syn[d]);
    if (info.received() == bool(d))
        amount -= length;
    return amount;
}

}  // namespace

std::u16string day_text(uint32_t key)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%4u-%02u-%02u", key >> 20, (key >> 16) & 0xF, (key >> 11) & 0x1F);
    return widen(buffer);
}

std::u16string month_log_path(std::u16string_view directory, uint32_t key)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "logs\\%4u-%02u.ini", key >> 20, (key >> 16) & 0xF);
    return std::u16string(directory) + widen(buffer);
}

// A count read from the month log joins what was counted before the load.
// The log is a file anyone may have edited: a sum past the range stops at
// its end instead of overflowing.
void add_loaded(int64_t& counter, int64_t value)
{
    if (__builtin_add_overflow(counter, value, &counter))
        counter = value < 0 ? INT64_MIN : INT64_MAX;
}

void parse_counter_pair(std::u16string_view text, int64_t& first, int64_t& second)
{
    size_t i = 0;
    auto number = [&]() {
        while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
            ++i;
        bool negative = false;
        if (i < text.size() && text[i] == u'-') {
            negative = true;
            ++i;
        }
        uint64_t v = 0;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9')
            v = v * 10 + uint64_t(text[i++] - u'0');
        return int64_t(negative ? 0 - v : v);
    };
    first = number();
    second = number();
}

int protocol_stat_index(int l7_id)
{
    if (l7_id < 0 || l7_id >= l7_protocol_count)
        return 0;
    return l7_group_id(l7_id);
}

std::u16string protocol_stat_name(int index)
{
    return widen(l7_filter_name(protocol_stat_index(index)));
}

int protocol_stat_index_of(std::u16string_view name)
{
    std::string narrow;
    for (char16_t c : name) {
        if (c == 0 || c > 0x7F)
            return -1;   // the names are plain ASCII
        narrow += char(c);
    }
    std::optional<int> id = l7_id_by_name(narrow);
    return id ? protocol_stat_index(*id) : -1;
}

void daily_stats_account(daily_traffic_stats* record, const ts_info& info, int budget_index)
{
    if (!record)
        return;
    const int dir = info.received() ? 1 : 0;
    const bool analysed = info.hdr != nullptr;
    const int64_t length = analysed ? int64_t(info.ip_len) : 0;
    const int64_t wire = int64_t(info.wire_total & 0x1FFFF);
    const bool budgeted = budget_index >= 0 && budget_index < daily_budget_count;
    xcb_base* con = info.tcp ? static_cast<xcb_base*>(info.tcp) : static_cast<xcb_base*>(info.udp);

    cl::mutex_auto guard(&record->lock);
    int64_t tcp_moved[2] = {};
    if (info.tcp && !(con->prog_flags & prog_flag_protocol_moved) &&
        (con->l7_id() != 0 || info.tcp->is_done())) {
        con->prog_flags |= prog_flag_protocol_moved;
        const int to = protocol_stat_index(con->l7_id());
        for (int d = 0; d < 2; ++d) {
            tcp_moved[d] = tcp_amount(*info.tcp, d, info, length);
            direction_counters& c = record->direction(d);
            c.protocols[size_t(protocol_stat_index(0))] -= tcp_moved[d];
            c.protocols[size_t(to)] += tcp_moved[d];
        }
    }
    if (con && !(con->prog_flags & prog_flag_program_moved) && con->program != 0) {
        con->prog_flags |= prog_flag_program_moved;
        for (int d = 0; d < 2; ++d) {
            int64_t amount;
            if (info.tcp)
                amount = tcp_amount(*info.tcp, d, info, length);
            else
                amount = int64_t(info.udp->bytes[d]) - (dir == d ? length : 0);
            direction_counters& c = record->direction(d);
            grow(c.programs, size_t(con->program) + 1);
            c.programs[0] -= amount;
            c.programs[con->program] += amount;
        }
    }
    direction_counters& c = record->direction(dir);
    if (analysed) {
        c.protocols[size_t(protocol_stat_index(con ? con->l7_id() : 0))] += length;
        if (budgeted)
            c.budgets[size_t(budget_index)] += length;
        const size_t program = con ? con->program : 0;
        grow(c.programs, program + 1);
        c.programs[program] += length;
        c.total += length;
    }
    c.total_frag += wire;
    if (budgeted)
        c.budgets_frag[size_t(budget_index)] += wire;
}

void daily_stats_add_budget(daily_traffic_stats* record, int dir, int32_t budget_index, uint64_t ip_bytes,
                            uint64_t wire_bytes)
{
    if (!record || budget_index < 0 || budget_index >= daily_budget_count)
        return;
    cl::mutex_auto guard(&record->lock);
    direction_counters& c = record->direction(dir ? 1 : 0);
    c.budgets[size_t(budget_index)] += int64_t(ip_bytes);
    c.budgets_frag[size_t(budget_index)] += int64_t(wire_bytes);
}

void daily_stats_read_sections(daily_traffic_stats& record, cl::cached_ini& ini)
{
    // The log holds what earlier runs counted; what this run counted before
    // the load (the record counts from its creation, the load is deferred)
    // is added to it, never replaced by it.
    cl::ini_key_values pairs;
    auto each_entry = [&](std::u16string_view kind, auto&& apply) {
        if (!ini.get_section_entries(section_of(kind, record), pairs))
            return;
        for (const auto& [key, value] : pairs) {
            int64_t received = 0, sent = 0;
            parse_counter_pair(value, received, sent);
            apply(key, received, sent);
        }
    };

    cl::mutex_auto guard(&record.lock);
    each_entry(section_protocols, [&](const std::u16string& key, int64_t received, int64_t sent) {
        const int index = protocol_stat_index_of(key);
        if (index < 0)
            return;
        add_loaded(record.received.protocols[size_t(index)], received);
        add_loaded(record.sent.protocols[size_t(index)], sent);
    });
    {
        prog_table& table = the_prog_table();
        cl::mutex_auto names(&table.lock);
        each_entry(section_programs, [&](const std::u16string& key, int64_t received, int64_t sent) {
            const uint32_t id = table.find_or_add(program_of_log_key(key));
            grow(record.received.programs, size_t(id) + 1);
            grow(record.sent.programs, size_t(id) + 1);
            add_loaded(record.received.programs[id], received);
            add_loaded(record.sent.programs[id], sent);
        });
    }
    for (int pass = 0; pass < 2; ++pass) {
        std::u16string section = section_of(pass ? section_budgets_frag : section_budgets, record);
        for (int n = 1; n <= daily_budget_count; ++n) {
            std::u16string value;
            if (!ini.get_string(section, widen(std::to_string(n).c_str()), value))
                continue;
            int64_t received = 0, sent = 0;
            parse_counter_pair(value, received, sent);
            auto& rx = pass ? record.received.budgets_frag : record.received.budgets;
            auto& tx = pass ? record.sent.budgets_frag : record.sent.budgets;
            add_loaded(rx[size_t(n - 1)], received);
            add_loaded(tx[size_t(n - 1)], sent);
        }
    }
    const std::u16string totals = section_of(section_totals, record);
    std::u16string value;
    const auto add_pair = [&](int64_t& received, int64_t& sent) {
        int64_t r = 0, t = 0;
        parse_counter_pair(value, r, t);
        add_loaded(received, r);
        add_loaded(sent, t);
    };
    if (ini.get_string(totals, u"total", value))
        add_pair(record.received.total, record.sent.total);
    if (ini.get_string(totals, u"total_frag", value))
        add_pair(record.received.total_frag, record.sent.total_frag);
}

void daily_traffic_stats_load(daily_traffic_stats* record)
{
    if (!record || record->month.load())
        return;
    if (nt::current_irql() != nt::passive_level) {
        if (cl::base_timer* timer = stat_files_timer())
            cl::add_timer(timer, &record->load_job, [record] { daily_traffic_stats_load(record); }, 0,
                          cl::timer_one_shot);
        return;
    }
    stat_files_map& map = the_stat_files_map();
    month_file* month = map.file_for_month(record->day_key);
    if (!month)
        return;
    // Two loads of one record (the deferred one and a write's) may meet
    // here: the first one reads, the other gives its reference back.
    month_file* none = nullptr;
    if (!record->month.compare_exchange_strong(none, month)) {
        map.release_month(month);
        return;
    }
    daily_stats_read_sections(*record, *month->ini);
}

void stats_log_write(daily_traffic_stats* record)
{
    if (!record)
        return;
    if (!record->month.load())
        daily_traffic_stats_load(record);
    month_file* month = record->month.load();
    if (!month)
        return;   // the day's log is never written before it was read
    cl::cached_ini& ini = *month->ini;

    // A program or protocol entry that a move took to zero or below is not
    // written; the value the log holds from before the move must go as well,
    // or a restart would read it back and count those bytes twice.
    auto put_positive = [&ini](const std::u16string& section, const std::u16string& key, int64_t received,
                               int64_t sent) {
        if (received > 0 || sent > 0) {
            ini.put_string(section, key, number_pair(received, sent), false);
            return;
        }
        std::u16string old;
        if (ini.get_string(section, key, old))
            ini.delete_key(section, key);
    };

    const std::u16string totals = section_of(section_totals, *record);
    std::u16string last_value;
    {
        cl::mutex_auto guard(&record->lock);
        direction_counters& rx = record->received;
        direction_counters& tx = record->sent;
        const size_t programs = std::max(rx.programs.size(), tx.programs.size());
        grow(rx.programs, programs);
        grow(tx.programs, programs);

        const std::u16string program_section = section_of(section_programs, *record);
        for (size_t id = 0; id < programs; ++id)
            put_positive(program_section, program_log_key(program_name_by_id(uint32_t(id))), rx.programs[id],
                         tx.programs[id]);

        const std::u16string protocol_section = section_of(section_protocols, *record);
        for (int index = 0; index < daily_protocol_count; ++index)
            if (protocol_stat_index(index) == index)
                put_positive(protocol_section, protocol_stat_name(index), rx.protocols[size_t(index)],
                             tx.protocols[size_t(index)]);

        for (int pass = 0; pass < 2; ++pass) {
            const std::u16string section = section_of(pass ? section_budgets_frag : section_budgets, *record);
            const auto& r = pass ? rx.budgets_frag : rx.budgets;
            const auto& t = pass ? tx.budgets_frag : tx.budgets;
            for (size_t n = 0; n < size_t(daily_budget_count); ++n)
                if (r[n] != 0 || t[n] != 0)
                    ini.put_string(section, widen(std::to_string(n + 1).c_str()), number_pair(r[n], t[n]), false);
        }
        ini.put_string(totals, u"total", number_pair(rx.total, tx.total), false);
        last_value = number_pair(rx.total_frag, tx.total_frag);
        ini.put_string(totals, u"total_frag", last_value, false);
    }
    // The same value again, now arming the write-back.
    ini.put_string(totals, u"total_frag", last_value, true);
}

void daily_stats_close(daily_traffic_stats* record)
{
    if (!record)
        return;
    cl::cancel_timer(&record->load_job, true);
    stats_log_write(record);
    the_stat_files_map().flush();
}
