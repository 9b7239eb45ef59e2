// usage_cache.cpp: the twelve-month window of usage logs; a slot that is read
// for another month is cleared first, so that no day of the month it held
// before stays in it.
#include "dll/web/usage_cache.h"

#include <vector>

#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/strutil/compare.h"
#include "common/text/number_scan.h"
#include "dll/web/driver_link.h"
#include "dll/web/json_text.h"
#include "dll/web/prio_lists.h"
#include "dll/web/web_server.h"
#include "platform/win32/sync/time.h"

namespace web {

// Keeps daily rx and tx figures for twelve consecutive months, the current one in slot 11, and
// turns them into JSON text. flush_usage_logs works out which month belongs in which slot, and
// read_usage_log files that month's log into one of four maps picked by type. usage_summary_json
// refreshes before it answers, while usage_json and item_usage_json answer from the last refresh.
// The month table and the maps are shared between callers, so the functions that refresh, answer
// or clear take usage_lock, which must not be locked twice by one thread.
std::mutex usage_lock;

namespace {

std::array<usage_month, 12> months;
usage_item_map totals, budgets, protocols, programs;

// The maps are file-wide objects, so the pointer stays valid and can be fetched before usage_lock
// is taken; only reading through it needs the lock. Null marks an unknown type.
usage_item_map* map_of(int32_t type)
{
    switch (type) {
    case 1: return &totals;
    case 2: return &budgets;
    case 3: return &protocols;
    case 4: return &programs;
    default: return nullptr;
    }
}

int32_t today()
{
    win::systemtime st;
    win::get_local_time(&st);
    return st.day;
}

// Zeroes the 31 places of one slot in all four maps, for example places 62 to 92 for slot 2. The
// item names stay in the maps, as other slots may still hold figures for them. The caller holds
// usage_lock.
void clear_slot(int32_t slot)
{
    for (usage_item_map* m : {&totals, &budgets, &protocols, &programs})
        for (auto& [name, days] : *m)
            for (int d = 0; d < 31; ++d) days[std::size_t(slot * 31 + d)] = {};
}

int64_t non_negative(int64_t v)
{
    return v < 0 ? 0 : v;
}

// Writes one inner list per slot, oldest month first, for one item. The current month stops at
// today, so days still to come are not shown as zeros; a slot never filled has 0 days and gives an
// empty list.
std::string day_lists(const usage_days& days, bool rx)
{
    std::string out;
    for (int32_t slot = 0; slot < 12; ++slot) {
        if (slot) out += ',';
        out += '[';
        const int32_t last = slot == 11 ? today() : months[std::size_t(slot)].days;
        for (int32_t d = 1; d <= last; ++d) {
            if (d > 1) out += ',';
            const usage_day_entry& e = days[std::size_t(slot * 31 + d - 1)];
            out += std::to_string(rx ? e.rx : e.tx);
        }
        out += "]\n";
    }
    return out;
}

// The member pointer lets one loop serve the month, year and days rows, so the three rows share
// the slot order of day_lists.
std::string month_row(int32_t usage_month::*field)
{
    std::string out;
    for (std::size_t i = 0; i < 12; ++i) {
        if (i) out += ',';
        out += std::to_string(months[i].*field);
    }
    return out;
}

}  // namespace

int32_t month_days(int32_t month, int32_t year)
{
    static const int32_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Leap years by the Gregorian rule: 2024 and 2000 give 29, 1900 gives 28. A month outside 1 to
    // 12 gives 0 below.
    if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
    return month >= 1 && month <= 12 ? lengths[month - 1] : 0;
}

// Merges one month's log into the given slot: days found in the log are overwritten, the others
// keep what they hold, so a slot must be cleared before it takes another month. Takes no lock
// itself; flush_usage_logs calls it with usage_lock held.
void read_usage_log(const std::u16string& path, int32_t slot)
{
    cl::ini_file log;
    log.set_file(path, false);
    std::vector<std::u16string> sections;
    if (!log.get_section_names(sections)) return;
    static const std::pair<const char16_t*, int32_t> kinds[] = {
        {u"totals ", 1}, {u"programs ", 4}, {u"protocols ", 3}, {u"budgets_frag ", 2}};
    for (const std::u16string& section : sections) {
        int32_t type = 0;
        for (const auto& [prefix, t] : kinds) {
            const std::u16string_view p(prefix);
            if (section.size() >= p.size() && cl::wcsnicmp_len(section.data(), p.size(), p.data(), p.size()) == 0) {
                type = t;
                break;
            }
        }
        if (!type) continue;
        // Just the text after the last dash counts as the day: a section "programs 2024-03-07"
        // gives type 4 and day 7. The month and year in it are not compared with the slot's.
        const std::size_t dash = section.rfind(u'-');
        if (dash == std::u16string::npos) continue;
        const int32_t day = cl::str_to_int(section.substr(dash + 1), false);
        // The day becomes an index below, so a value outside 1 to 31 would land in a neighbouring
        // slot or outside the array.
        if (day < 1 || day > 31) continue;
        std::vector<std::u16string> keys, values;
        log.get_keys_values(section, keys, values);
        usage_item_map& items = *map_of(type);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Only the blank separates the two numbers.
            const std::u16string& v = values[i];
            // Finds the two numbers by hand: "1200 340" gives a = 0, a_end = 4, b = 5, b_end = 8,
            // hence rx 1200 and tx 340. Each "not found" is turned into the end of the text,
            // because substr throws when its start lies past the end; a missing number becomes an
            // empty piece.
            std::size_t a = v.find_first_not_of(u' ');
            if (a == std::u16string::npos) a = v.size();
            const std::size_t a_end = std::min(v.find(u' ', a), v.size());
            std::size_t b = v.find_first_not_of(u' ', a_end);
            if (b == std::u16string::npos) b = v.size();
            const std::size_t b_end = std::min(v.find(u' ', b), v.size());
            // The index operator adds an item not seen before with all its days at zero.
            usage_day_entry& e = items[keys[i]][std::size_t(slot * 31 + day - 1)];
            e.rx = non_negative(cl::str_to_int64(v.substr(a, a_end - a), false));
            e.tx = non_negative(cl::str_to_int64(v.substr(b, b_end - b), false));
        }
    }
}

void flush_usage_logs()
{
    std::lock_guard<std::mutex> guard(usage_lock);
    // The driver gets its command before any log is opened, so the reads below come after its
    // flush.
    driver_command(u"@flush_usage_logs");
    win::systemtime now;
    win::get_local_time(&now);
    // The window starts eleven months back. In March 2024 slot 0 is April 2023, slot 9 is January
    // 2024 and slot 11 is March 2024; in December it is January to December of the same year.
    int32_t month = now.month == 12 ? 1 : now.month + 1;
    int32_t year = now.month == 12 ? now.year : now.year - 1;
    for (int32_t slot = 0; slot < 12; ++slot) {
        usage_month& m = months[std::size_t(slot)];
        const int32_t key = year * 100 + (month - 1);
        // Past months are read once and then recognised by their key, April 2023 being 202303. The
        // current month is still growing, so slot 11 is read on every call. When a new month
        // begins, all slots shift by one, no key matches, and the whole window is read again.
        if (slot == 11 || key != m.key) {
            // A slot that moves to another month starts empty.
            if (key != m.key) clear_slot(slot);
            m.key = key;
            read_usage_log(cl::format(u"%?logs\\%?-%02?.ini", globals().data_dir, year, month), slot);
        }
        m.month = month;
        m.year = year;
        m.days = month_days(month, year);
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
}

std::string usage_json(int32_t type, const std::u16string& name)
{
    const usage_item_map* items = map_of(type);
    if (!items) return "invalid index";
    std::lock_guard<std::mutex> guard(usage_lock);
    std::string out = "{\n\"month\":[" + month_row(&usage_month::month) + "],\n";
    out += "\n\"year\":[" + month_row(&usage_month::year) + "],\n";
    out += "\n\"mdays\":[" + month_row(&usage_month::days) + "],\n";
    const auto it = items->find(name);
    // An unknown name is no error: rx and tx come back as empty arrays, while the month rows are
    // still filled.
    out += "\"rx\":[" + (it == items->end() ? std::string() : day_lists(it->second, true)) + "],\n";
    out += "\"tx\":[" + (it == items->end() ? std::string() : day_lists(it->second, false)) + "]\n";
    return out + "}";
}

// Sums each item's rx and tx over the last given number of days, counted back from today. The map
// keeps the answer sorted by name, and an item without traffic in the range does not appear.
std::string item_usage_json(int32_t type, int32_t days)
{
    const usage_item_map* items = map_of(type);
    if (!items) return "invalid index";
    std::map<std::u16string, std::pair<int64_t, int64_t>> sums;
    {
        std::lock_guard<std::mutex> guard(usage_lock);
        int32_t remaining = days;
        const int32_t day_now = today();
        for (int32_t slot = 11; slot >= 0 && remaining > 0; --slot) {
            const usage_month& m = months[std::size_t(slot)];
            // A leap February is granted one extra day, so a range reaches the same calendar day
            // as in other years. On March 10 a range of 30 takes 10 days of March and 20 of
            // February, back to the 9th; with 29 days in February it takes 21 and still ends at
            // the 9th.
            if (m.days == 29) ++remaining;
            if (m.days == 0) continue;
            const int32_t last = slot == 11 ? day_now : m.days;
            for (int32_t d = last; d >= 1 && remaining > 0; --d) {
                for (const auto& [name, table] : *items) {
                    const usage_day_entry& e = table[std::size_t(slot * 31 + d - 1)];
                    if (e.rx == 0 && e.tx == 0) continue;
                    auto& s = sums[name];
                    s.first += e.rx;
                    s.second += e.tx;
                }
                --remaining;
            }
        }
    }
    // Taken only after the block above has released usage_lock, so the two locks are never held
    // together here and no lock order arises between them.
    std::lock_guard<std::mutex> guard(prio_list_lock);
    std::string out = "[";
    for (const auto& [name, s] : sums) {
        std::u16string desc = type == 1 ? u"Total" : name;
        if (type == 3) desc = prio_description(name, "prots");
        if (type == 4) desc = prio_description(name, "progs");
        if (out.size() > 1) out += ',';
        out += "{\"n\":" + json_quote_w(name) + ",\"desc\":" + json_quote_w(desc) + ",\"rx\":" +
               std::to_string(s.first) + ",\"tx\":" + std::to_string(s.second) + "}";
    }
    return out + "]";
}

std::string usage_summary_json(bool programs_wanted)
{
    // Must come before the lock below: flush_usage_logs takes usage_lock itself and would deadlock
    // if it were already held.
    flush_usage_logs();
    std::lock_guard<std::mutex> guard(usage_lock);
    std::string out = "[";
    for (const auto& [name, days] : programs_wanted ? programs : protocols) {
        if (out.size() > 1) out += ',';
        out += json_quote_w(name);
    }
    return out + "]";
}

bool usage_cache_contains(const std::u16string& name)
{
    std::lock_guard<std::mutex> guard(usage_lock);
    return programs.count(name) != 0;
}

void usage_cache_clear()
{
    std::lock_guard<std::mutex> guard(usage_lock);
    programs.clear();
    protocols.clear();
    budgets.clear();
    totals.clear();
    // The next refresh reads all twelve months again: the days are gone.
    for (usage_month& m : months) m.key = 0;
}

const std::array<usage_month, 12>& usage_month_table()
{
    return months;
}

// The type must be 1 to 4, as the result of map_of is dereferenced directly.
const usage_item_map& usage_items(int32_t type)
{
    return *map_of(type);
}

}  // namespace web
