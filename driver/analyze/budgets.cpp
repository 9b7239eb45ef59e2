// budgets.cpp: the budget table and its operations: per-packet accounting,
// exhaustion, the time of the sessions, the monthly reset, data.ini load and
// save, the manual reset and the printout.
#include "driver/analyze/budgets.h"

#include <algorithm>

#include "common/format/format.h"
#include "common/format/value_text.h"
#include "common/ini/cached_ini.h"
#include "common/text/convert.h"
#include "common/text/number_scan.h"
#include "common/time/tick.h"
#include "common/trace/tracer.h"
#include "driver/analyze/daily_stats.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/ts_info.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "platform/nt/irql.h"

namespace {

// The functions below change its records under table_instance.lock. The helpers exhaust, add_time
// and monthly_check do not take the lock themselves; their callers must hold it.
budget_table table_instance;

const char* const exhausted_message = "Budget exhausted\n";

// Sections count from 1: index 0 is "budget1".
std::u16string section_of(int index)
{
    return cl::format(u"budget%?", index + 1);
}

bool leap_year(uint32_t y)
{
    return y % 400 == 0 || (y % 4 == 0 && y % 100 != 0);
}

uint32_t month_days(uint32_t y, uint32_t m)
{
    // The modulo keeps the index inside the table whatever m is.
    static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[(m - 1) % 12];
}

void next_month(uint32_t& y, uint32_t& m)
{
    if (++m > 12) {
        m = 1;
        ++y;
    }
}

// A limit is passed when it is set and the used value is strictly above it.
bool passed(int64_t used, int64_t limit)
{
    return limit > 0 && used > limit;
}

// Sets exhausted at the transition; true when it did (the caller traces
// once the lock is released).
bool exhaust(budget_rec& r)
{
    // A budget without hard_limit is never marked, however far it is over. One already marked
    // returns false, which keeps the message from being traced for each further packet.
    if (r.exhausted || !r.hard_limit)
        return false;
    r.exhausted = true;
    return true;
}

// Adds the whole seconds since time base (rounded up from round_ms of a
// second) to time used and moves the base on by them; the rest stays for the
// next addition. True when the time limit exhausted the budget now.
bool add_time(budget_rec& r, uint32_t round_ms)
{
    // With 2700 ms elapsed, round_ms 0 gives s = 2 and leaves 700 ms for the next call; round_ms
    // 500 gives s = 3.
    const uint32_t s = (cl::tick_count() - r.time_base + round_ms) / 1000;
    // The base moves even while traffic statistics are off, so that time is dropped and not added
    // in one lump when they are turned on again.
    r.time_base += s * 1000;
    if (!traffic_stat_on())
        return false;
    r.time_used += int32_t(s);
    return passed(r.time_used, r.time_limit) && exhaust(r);
}

void trace_exhausted(bool now)
{
    if (now)
        cl::trace_write(analysis_trace(), exhausted_message);
}

// The current local time; the monthly check compares it with next reset.
// True when it reset the budget.
bool monthly_check(budget_rec& r)
{
    cl::packed_time now;
    cl::system_time_packed(now, false);
    if (now.value() < r.next_reset.value())
        return false;
    // The new period starts from the current time, not from the date that was due, so several
    // missed months cause one reset. next_reset must be computed after last_reset, from which it
    // is derived.
    r.last_reset = cl::time_now_value(false);
    r.time_used = 0;
    r.volume_used = 0;
    r.next_reset = budget_next_reset(r.last_reset, r.reset_day);
    return true;
}

bool read_value(cl::cached_ini& data, const std::u16string& section, const char16_t* key, std::u16string& text)
{
    return data.get_string(section, key, text);
}

// def stands in only when get_string returns false; text that was found goes through the
// conversion whatever it holds. The two readers below work the same way.
int64_t read_i64(cl::cached_ini& data, const std::u16string& section, const char16_t* key, int64_t def)
{
    std::u16string text;
    return read_value(data, section, key, text) ? cl::str_to_int64(text, false) : def;
}

int32_t read_i32(cl::cached_ini& data, const std::u16string& section, const char16_t* key, int32_t def)
{
    std::u16string text;
    return read_value(data, section, key, text) ? cl::str_to_int(text, false) : def;
}

uint32_t read_u32(cl::cached_ini& data, const std::u16string& section, const char16_t* key, uint32_t def)
{
    std::u16string text;
    return read_value(data, section, key, text) ? cl::str_to_uint(text, false) : def;
}

// The shares of used against limit, 0..100 each.
uint32_t share(int64_t used, int64_t limit)
{
    if (limit == 0)
        return 0;
    // Whole percents, rounded down and capped: 150 of 200 gives 75, 1 of 300 gives 0, and 500 of
    // 200 gives 100.
    return uint32_t(std::clamp<int64_t>(used * 100 / limit, 0, 100));
}

std::string date_text(const cl::packed_time& t)
{
    return cl::format("%?-%02?-%02? %02?:%02?:%02?", t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second());
}

bool at_passive_level()
{
    return nt::current_irql() == nt::passive_level;
}

}  // namespace

budget_table& the_budget_table()
{
    return table_instance;
}

bool traffic_stat_on()
{
    // Without a settings object, counting is on.
    const global_settings* gs = the_global_settings();
    return !gs || gs->traffic_stat;
}

// Turns the number used in ini files, counted from 1, into a table index. Below 1 means no budget,
// and a number that is too large selects the last one: with ten budgets 3 gives 2, and both 10 and
// 15 give 9.
int32_t budget_index_of_number(int32_t n)
{
    if (n < 1)
        return budget_none;
    return n < budget_count ? n - 1 : budget_count - 1;
}

std::string budget_volume_text(uint64_t bytes)
{
    return cl::format_units(bytes, cl::units_no_blank | cl::units_largest | cl::units_digits(4));
}

// Finds the first midnight on reset_day after the day of the last reset. A reset on or after that
// day of the month moves on to the next month: with reset_day 15, the 10th leads to the 15th of
// the same month, the 20th to the 15th of the next.
cl::packed_time budget_next_reset(uint32_t last_reset, uint32_t reset_day)
{
    cl::packed_time last;
    cl::unix_time_to_packed(last_reset, last);
    uint32_t y = last.year(), m = last.month();
    if (last.day() >= reset_day)
        next_month(y, m);
    uint32_t d = reset_day;
    // A month too short for the day gives the first of the following month: reset_day 31 after a
    // reset on April 10 yields May 1. A reset on May 1 then leads to May 31.
    if (d > month_days(y, m)) {
        d = 1;
        next_month(y, m);
    }
    return cl::pack_time(y, m, d, 0, 0, 0);
}

// Charges the packet to the bound budget, or keeps its bytes in pre_bind while the budget number
// is unread, for budget_session_bind to credit later. With budget_none it reaches only the daily
// statistics, which get the index in all three cases.
void budget_account_packet(daily_traffic_stats* day, const ts_info& info, budget_session& session)
{
    if (!traffic_stat_on())
        return;
    const uint32_t wire = info.wire_total & 0x1FFFF;
    const int32_t index = session.budget_index;
    if (index >= 0 && index < budget_count) {
        bool now_exhausted = false;
        {
            cl::mutex_auto guard(&table_instance.lock);
            budget_rec& r = table_instance.recs[index];
            r.volume_used += wire;
            if (passed(r.volume_used, r.volume_limit))
                now_exhausted = exhaust(r);
        }
        trace_exhausted(now_exhausted);
    } else if (index == budget_unread) {
        // Elements 0 and 1 of pre_bind hold IP bytes, sent and received; 2 and 3 hold wire bytes
        // in the same order. IP bytes count only for a packet with a header.
        const int dir = info.received() ? 1 : 0;
        if (info.hdr)
            session.pre_bind[dir] += info.ip_len;
        session.pre_bind[2 + dir] += wire;
    }
    daily_stats_account(day, info, index);
}

// Reports the flag and tests no limit itself; accounting, tick, start, stop and recheck set it. A
// session without a bound budget is never exhausted.
bool budget_is_exhausted(const budget_session& session)
{
    const int32_t index = session.budget_index;
    if (index < 0 || index >= budget_count)
        return false;
    return table_instance.recs[index].exhausted;
}

// Tests both limits afresh after limits or the budget number have changed. This is how a raised
// limit lifts a block, since exhaust can only set the flag.
void budget_recheck(budget_session* session)
{
    if (!session || session->budget_index < 0)
        return;
    bool now_exhausted = false;
    {
        cl::mutex_auto guard(&table_instance.lock);
        budget_rec& r = table_instance.recs[session->budget_index];
        // "Budget exhausted" is written when the block begins, not again for
        // a budget that stays exhausted through the recheck.
        const bool was_exhausted = r.exhausted;
        // Cleared first because exhaust does nothing on a budget that is already marked.
        r.exhausted = false;
        if (traffic_stat_on() && r.hard_limit) {
            if (passed(r.volume_used, r.volume_limit))
                now_exhausted = exhaust(r);
            if (passed(r.time_used, r.time_limit) && !r.exhausted)
                now_exhausted = exhaust(r);
        }
        now_exhausted = now_exhausted && !was_exhausted;
    }
    trace_exhausted(now_exhausted);
}

// The session starts as unread, so packets are collected in pre_bind until the number is known.
// connect_tick lets the binding count the time from here on.
void budget_session_init(budget_session& session)
{
    session.active = false;
    session.budget_index = budget_unread;
    session.connect_tick = cl::tick_count();
    std::fill(std::begin(session.pre_bind), std::end(session.pre_bind), 0);
}

// Called once the budget number is known: credits the bytes collected so far to the budget and the
// daily statistics, then counts the session as active.
void budget_session_bind(budget_session& session, daily_traffic_stats* day, int32_t index)
{
    if (index < 0) {
        session.budget_index = budget_none;
        return;
    }
    // pre_bind is not cleared after crediting. This test keeps a second call from adding the same
    // bytes again.
    if (session.budget_index != budget_unread)
        return;
    index = std::min<int32_t>(index, budget_count - 1);
    session.budget_index = index;
    cl::mutex_auto guard(&table_instance.lock);
    budget_rec& r = table_instance.recs[index];
    // Only the wire bytes count against the volume limit, as in budget_account_packet.
    r.volume_used += int64_t(session.pre_bind[2] + session.pre_bind[3]);
    for (int dir = 0; dir < 2; ++dir)
        daily_stats_add_budget(day, dir, index, session.pre_bind[dir], session.pre_bind[2 + dir]);
    if (!session.active) {
        session.active = true;
        // Only the first active session may move the base; for a later one the time is already
        // being counted. Example: base 10000, connect 12000, now 15500 moves the base to 12000,
        // adds 3 seconds and leaves the base at 15000, with 500 ms still to count.
        if (r.active_sessions++ == 0) {
            // The time between connect and binding counts too.
            if (int32_t(session.connect_tick - r.time_base) > 0)
                r.time_base = session.connect_tick;
            const uint32_t f = (cl::tick_count() - r.time_base) / 1000;
            if (traffic_stat_on())
                r.time_used += int32_t(f);
            r.time_base += f * 1000;
        }
    }
}

// Makes the session count toward the time of its budget. A session that is already active is not
// counted twice in active_sessions; the call then just adds the time elapsed.
void budget_session_start(budget_session* session)
{
    if (!session || session->budget_index < 0)
        return;
    bool now_exhausted = false;
    {
        cl::mutex_auto guard(&table_instance.lock);
        budget_rec& r = table_instance.recs[session->budget_index];
        // Before the first load there are no limits or counters to work with, so the session stays
        // as it was.
        if (!r.loaded)
            return;
        monthly_check(r);
        if (session->active) {
            now_exhausted = add_time(r, 0);
        } else {
            session->active = true;
            // A new base for the first session keeps the idle time before it out of time_used.
            // Further sessions share the running base.
            if (r.active_sessions++ == 0)
                r.time_base = cl::tick_count();
            if (traffic_stat_on() && passed(r.time_used, r.time_limit))
                now_exhausted = exhaust(r);
        }
    }
    trace_exhausted(now_exhausted);
}

// Must run before budget_index is changed, since it finds the record to release through that
// index.
void budget_session_stop(budget_session* session)
{
    if (!session || session->budget_index < 0 || !session->active)
        return;
    bool now_exhausted = false;
    {
        cl::mutex_auto guard(&table_instance.lock);
        budget_rec& r = table_instance.recs[session->budget_index];
        if (!r.loaded)
            return;
        session->active = false;
        // While other sessions remain, the base is left alone and their ticks go on counting from
        // it. Only the last one to leave settles the remainder.
        if (--r.active_sessions == 0)
            now_exhausted = add_time(r, 500);   // rounded to the nearest second
    }
    trace_exhausted(now_exhausted);
    // Outside the block above because budgets_save takes the same lock.
    budgets_save(false);
}

// The periodic step of an active session: monthly reset first, then elapsed time, then both
// limits, so that old usage is not tested against the new month.
void budget_session_tick(budget_session* session)
{
    if (!session || session->budget_index < 0 || !session->active)
        return;
    bool now_exhausted = false;
    {
        cl::mutex_auto guard(&table_instance.lock);
        budget_rec& r = table_instance.recs[session->budget_index];
        if (!r.loaded)
            return;
        // A reset lifts the block at once (the limits are tested again below)
        // and its date is saved even before new usage comes.
        if (monthly_check(r)) {
            r.exhausted = false;
            r.dirty = true;
        }
        // The base is the budget's, so ports sharing it count each second
        // once.
        now_exhausted = add_time(r, 0);
        // exhaust stands first so that it is called in any case. When the time limit has just
        // marked the budget it returns false, and the old now_exhausted keeps the message from
        // being lost.
        if (traffic_stat_on() && passed(r.volume_used, r.volume_limit))
            now_exhausted = exhaust(r) || now_exhausted;
    }
    trace_exhausted(now_exhausted);
}

void budgets_load()
{
    budgets_load(data_ini());
}

// Reads limits and reset dates on each call, but the used counters only on the first. Limits are
// not tested here; a caller that reloads for a running session follows with budget_recheck.
void budgets_load(cl::cached_ini* data)
{
    if (!data)
        return;
    cl::mutex_auto guard(&table_instance.lock);
    for (int i = 0; i < budget_count; ++i) {
        budget_rec& r = table_instance.recs[i];
        const std::u16string section = section_of(i);
        r.hard_limit = read_u32(*data, section, u"hard_limit", 0) != 0;
        // Values outside the range are pulled in: 0 becomes 1 and 40 becomes 31, so
        // budget_next_reset gets a possible day.
        r.reset_day = uint32_t(std::clamp(read_i32(*data, section, u"reset_day", 1), 1, 31));
        r.last_reset = read_u32(*data, section, u"last_reset", 0);
        // The file holds minutes, the record seconds: 90 becomes 5400.
        r.time_limit = read_i32(*data, section, u"time_limit", 0) * 60;
        const uint32_t unit = uint32_t(read_i32(*data, section, u"volume_limit_unit", 0)) & 0xFF;
        const uint64_t limit = uint64_t(read_i64(*data, section, u"volume_limit", 0));
        // Unit 0 shifts by 10 bits, unit 1 by 20, unit 2 by 30: a volume_limit of 5 with unit 1
        // gives 5 << 20 = 5242880 bytes. The modulo keeps the shift below 64 for odd units, where
        // a larger one would be undefined.
        r.volume_limit = int64_t(limit << ((10 * unit + 10) % 64));
        // After the first load the counters in memory are ahead of those in the file, so a reload
        // must not overwrite them.
        if (!r.loaded) {
            r.time_used = read_i32(*data, section, u"time_used_raw", 0);
            r.volume_used = read_i64(*data, section, u"volume_used_raw", 0);
            r.loaded = true;
            r.exhausted = false;
        }
        // Derived from the values just read, before the check compares it with the clock. A
        // missing last_reset reads as 0, so the date lies far in the past and the counters start
        // at zero.
        r.next_reset = budget_next_reset(r.last_reset, r.reset_day);
        monthly_check(r);
        r.dirty = false;
    }
}

void budgets_save(bool flush)
{
    budgets_save(data_ini(), flush);
}

// Puts the counters of budgets in use into the ini object under the lock and deals with the write
// to disk after releasing it. The limits are not written, so a user's edits to them are not
// replaced from here.
void budgets_save(cl::cached_ini* data, bool flush)
{
    if (!data)
        return;
    std::u16string last_section, last_value;   // the last key written
    {
        cl::mutex_auto guard(&table_instance.lock);
        for (int i = 0; i < budget_count; ++i) {
            budget_rec& r = table_instance.recs[i];
            // A budget never used leaves no entries in the file. dirty makes the exception for one
            // that a reset brought to zero, whose old counters would otherwise stay there.
            if (r.time_used == 0 && r.volume_used == 0 && !r.dirty)
                continue;
            const std::u16string section = section_of(i);
            const int32_t t = r.time_used;
            data->put_string(section, u"time_used_raw", cl::format(u"%?", t), false);
            data->put_string(section, u"volume_used_raw", cl::format(u"%?", r.volume_used), false);
            // budgets_load reads only the raw keys; this one and volume_used are for people. 7500
            // seconds show as 2:05.
            data->put_string(section, u"time_used", cl::format(u"%?:%02?", t / 3600, (t % 3600) / 60), false);
            data->put_string(section, u"volume_used",
                             cl::to_wide(budget_volume_text(uint64_t(r.volume_used))), false);
            last_value = cl::format(u"%?", r.last_reset);
            data->put_string(section, u"last_reset", last_value, false);
            last_section = section;
            r.dirty = false;
        }
    }
    if (flush) {
        // The flush is skipped above passive level; the values put above stay in the ini object.
        if (at_passive_level())
            data->flush();
    } else if (!last_section.empty()) {
        // Putting the last key again arms the delayed write-back, which takes
        // everything pending.
        data->put_string(last_section, u"last_reset", last_value, true);
    }
}

// Clears the counters and the block in memory only; the caller must save. Sessions stay active and
// go on counting.
void budget_reset(int32_t index)
{
    if (index < 0 || index >= budget_count)
        return;
    cl::mutex_auto guard(&table_instance.lock);
    budget_rec& r = table_instance.recs[index];
    r.volume_used = 0;
    r.time_used = 0;
    // Without a new base the next tick would add time from before the reset.
    r.time_base = cl::tick_count();
    r.exhausted = false;
    r.last_reset = cl::time_now_value(false);
    r.next_reset = budget_next_reset(r.last_reset, r.reset_day);
    // Both counters are zero now, and budgets_save would pass over the record without this mark.
    r.dirty = true;
}

// The higher of the time and volume shares, so the limit nearest to running out decides. A limit
// of 0 contributes 0, and a session with no bound or loaded budget gives 0.
uint32_t budget_used_percent(const budget_session& session)
{
    const int32_t index = session.budget_index;
    if (index < 0 || index >= budget_count)
        return 0;
    cl::mutex_auto guard(&table_instance.lock);
    const budget_rec& r = table_instance.recs[index];
    if (!r.loaded)
        return 0;
    return std::max(share(r.time_used, r.time_limit), share(r.volume_used, r.volume_limit));
}

// Builds the whole text under the lock so that its figures belong together. An index outside the
// table, such as budget_none or budget_unread, gives an empty string; budget_command answers those
// two itself.
std::string budget_print(int32_t index)
{
    if (index < 0 || index >= budget_count)
        return {};
    cl::mutex_auto guard(&table_instance.lock);
    const budget_rec& r = table_instance.recs[index];
    auto volume = [](int64_t v) {
        return cl::format("%? (%'? bytes)", budget_volume_text(uint64_t(v)), v);
    };
    auto duration = [](int32_t s) {
        return cl::format("%? (%'? secs)", cl::duration_to_string(uint64_t(uint32_t(s)), cl::duration_parts(2)), s);
    };
    const std::string volume_limit = r.volume_limit ? volume(r.volume_limit) : "unlimited";
    // The percentage appears only when a limit is set; with "unlimited" the text stays empty.
    const std::string volume_share =
        r.volume_limit ? cl::format(", %?%%", share(r.volume_used, r.volume_limit)) : std::string();
    const std::string time_limit = r.time_limit ? duration(r.time_limit) : "unlimited";
    const std::string time_share = r.time_limit ? cl::format(", %?%%", share(r.time_used, r.time_limit)) : std::string();
    std::string last;
    cl::time_to_text(last, r.last_reset);
    return cl::format("Budget %?:\n   Volume limit: %?\n   Volume used:  %?%?\n   Time limit:   %?\n"
                      "   Time used:    %?%?\n   Hard limit:   %?\n   Reset day:    %?; last reset %?; next %?\n",
                      index + 1, volume_limit, volume(r.volume_used), volume_share, time_limit, duration(r.time_used),
                      time_share, r.hard_limit ? "yes" : "no", r.reset_day, last, date_text(r.next_reset));
}
