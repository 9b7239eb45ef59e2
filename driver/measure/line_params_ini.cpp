// line_params_ini.cpp: the keeper's per-link section in data.ini: keys in
// their fixed order with their text forms, the load with its defaults and
// the migration of older drivers' sections, and the save.
#include "driver/measure/line_params_ini.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/format/value_text.h"
#include "common/ini/cached_ini.h"
#include "common/text/number_scan.h"
#include "common/text/scanners.h"
#include "common/time/packed_time.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"
#include "driver/control/global_settings_standin.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/standin_observer.h"
#include "driver/control/version_text.h"
#include "driver/measure/bridged_flag.h"
#include "driver/measure/line_medium.h"
#include "driver/measure/line_status.h"
#include "driver/measure/stat_keeper.h"
#include "platform/nt/irql.h"

namespace {

// Gives null while the keeper has no chain or the chain has no analysis. Callers take null to mean
// that there is nothing to load from or save to.
cl::cached_ini* data_of(const stat_keeper& k)
{
    return k.chain && k.chain->analyze ? k.chain->analyze->port_data_ini() : nullptr;
}

// The typed accessors of the section.
struct section_io {
    // Held by reference, so the ini object must outlive the accessor.
    cl::cached_ini& ini;
    std::u16string name;

    bool text(const char16_t* key, std::u16string& out) { return ini.get_string(name, key, out); }
    // In these getters the default stands in for a missing key. A key that is present is converted
    // whatever its text is.
    uint32_t get_uint(const char16_t* key, uint32_t def)
    {
        std::u16string v;
        return text(key, v) ? cl::str_to_uint(v, false) : def;
    }
    int32_t get_int(const char16_t* key, int32_t def)
    {
        std::u16string v;
        return text(key, v) ? cl::str_to_int(v, false) : def;
    }
    uint64_t get_u64(const char16_t* key, uint64_t def)
    {
        std::u16string v;
        return text(key, v) ? uint64_t(cl::str_to_int64(v, false)) : def;
    }
    bool get_flag(const char16_t* key, bool def)
    {
        std::u16string v;
        return text(key, v) ? cl::str_to_uint(v, false) != 0 : def;
    }
    // Values are collected in their order and written as the section's
    // first lines (see write), so that the file holds them in that order.
    std::vector<std::pair<std::u16string, std::u16string>> rows;
    // The flag is ignored because nothing reaches the ini until write_rows.
    void put(const char16_t* key, const std::u16string& value, bool) { rows.emplace_back(key, value); }
    // Bypasses the collected rows, for a single key that must be stored at once.
    void put_now(const char16_t* key, const std::u16string& value, bool flush) { ini.put_string(name, key, value, flush); }
    void put_uint(const char16_t* key, uint64_t v, bool flush) { put(key, cl::format(u"%?", v), flush); }
    void put_int(const char16_t* key, int64_t v, bool flush) { put(key, cl::format(u"%?", v), flush); }
};

// The plain number comes first because get_u64 reads the same key back; the scaled form in
// brackets is for people.
std::u16string volume_text(uint64_t v)
{
    return cl::format(u"%? (%?b)", v, cl::format_units(v, 0));
}

std::u16string time_text(uint64_t seconds)
{
    return cl::format(u"%? (%?)", seconds, cl::duration_to_string(seconds, cl::duration_parts(2)));
}

// Version numbers of older drivers whose sections need mending.
constexpr uint32_t v1_05_0 = 10500000, v2_13_1102 = 21301102, v4_53_1559 = 45301559, v6_11_1790 = 61101790,
                   v6_11_1798 = 61101798, v6_11_1799 = 61101799, v8_03_1998 = 80301998, v10_21_2287 = 102102287;

// Compares the text before the equals sign, without surrounding blanks and ignoring ASCII case, so
// "  MaxRx = 5" matches "maxrx". A line without an equals sign matches no key, which lets plain
// comments through.
bool key_is(std::u16string_view line, std::u16string_view key)
{
    const size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos)
        return false;
    std::u16string_view k = line.substr(0, eq);
    while (!k.empty() && (k.back() == u' ' || k.back() == u'\t'))
        k.remove_suffix(1);
    while (!k.empty() && (k.front() == u' ' || k.front() == u'\t'))
        k.remove_prefix(1);
    // The size check must come first, since std::equal is given no end for the second range.
    return k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char16_t a, char16_t b) {
               const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
               return lower(a) == lower(b);
           });
}

// Writes the collected rows as the first lines of the section, followed by
// the section's other lines (keys of other owners, comments) as they stand;
// dropped: the given obsolete keys. The file then holds the rows in their
// order whether or not the section had them before.
void write_rows(section_io& s, std::initializer_list<std::u16string_view> obsolete)
{
    std::vector<std::u16string> before, lines;
    // Comments and other lines are requested too, because the list built here becomes the whole
    // section and anything left out would be lost.
    s.ini.get_section(s.name, before, cl::ini_comment_lines | cl::ini_other_lines);
    for (const auto& [key, value] : s.rows)
        lines.push_back(key + u'=' + value);
    for (const std::u16string& line : before) {
        // Every old line whose key is among the rows is dropped, so duplicates of a key shrink to
        // the one new row.
        bool ours = false;
        for (const auto& row : s.rows)
            ours = ours || key_is(line, row.first);
        for (std::u16string_view key : obsolete)
            ours = ours || key_is(line, key);
        if (!ours)
            lines.push_back(line);
    }
    s.ini.set_section(s.name, lines);
    s.rows.clear();
}

// old_medium records the medium for which the method was last chosen. While it equals medium, the
// current method is left alone. With medium=4 and old_medium=0, method 5 and 4000000 µs are
// selected and old_medium becomes 4.
void medium_reload(stat_keeper& k, section_io& s)
{
    int32_t m = s.get_int(u"medium", k.medium);
    // A stored number outside the table falls back to 0, adaptive; a missing key keeps the
    // keeper's medium.
    if (m < 0 || m >= medium_count)
        m = 0;
    k.medium = m;
    int32_t old = s.get_int(u"old_medium", 0);
    if (old < 0 || old >= medium_count)
        old = 0;
    if (old != m) {
        medium_select_method(k);
        // Stored at once so that the next reload finds the two equal and does not choose the
        // method again.
        s.put_now(u"old_medium", cl::format(u"%?", m), true);
    }
}

// Replaces the adaptive method once a packet longer than 1492 bytes is known. A length of 1500
// selects method 3 with ISDN rates, or method 2 when the link maximum exceeds 128000; otherwise
// adaptive stays. Routed links and explicitly chosen methods are left alone.
void method_detection(stat_keeper& k, uint32_t value, uint32_t reason)
{
    if (k.shared_stats && k.shared_stats->is_routed)
        return;
    if (value <= 1492 || k.method() != method_adaptive)
        return;
    if (k.isdn_rates())
        method_switch(k, 3, value, reason);
    else if (k.link_speed_max() > 128000)
        method_switch(k, 2, value, reason);
}

}  // namespace

// Re-reads just the medium and, if needed, the method; the rates and counters in the keeper are
// not reloaded.
void stat_keeper_medium_reload(stat_keeper& keeper)
{
    cl::cached_ini* ini = data_of(keeper);
    if (!ini || keeper.conn_name().empty())
        return;
    section_io s{*ini, std::u16string(keeper.conn_name()), {}};
    medium_reload(keeper, s);
}

// The result is major * 10000000 + minor * 100000 + build, the same form as the version constants
// above, so versions compare as plain numbers.
uint32_t save_stamp_version(std::u16string_view stamp)
{
    constexpr uint32_t oldest = 10000000;
    // The time takes the first 23 characters, then a space, then the version. Anything shorter or
    // shaped differently counts as the oldest version and so gets all migrations.
    if (stamp.size() < 28 || stamp[23] != u' ')
        return oldest;
    size_t i = 24;
    while (i < stamp.size() && (stamp[i] == u' ' || stamp[i] == u'\t'))
        ++i;
    const auto digit = [&](size_t at) { return at < stamp.size() && stamp[at] >= u'0' && stamp[at] <= u'9'; };
    uint64_t v = 0;
    while (digit(i))
        v = v * 10 + uint32_t(stamp[i++] - u'0');
    // For "8.03.1998" the value goes from 8 to 800, then 803, 80300000 and finally 80301998.
    v *= 100;
    if (i < stamp.size() && stamp[i] == u'.') {
        ++i;
        uint32_t minor = 0;
        // At most two minor digits count, and a single one is taken as it is: 8.3 equals 8.03.
        // Further digits are skipped below, so that the build's dot is still found.
        for (int n = 0; n < 2 && digit(i); ++n)
            minor = minor * 10 + uint32_t(stamp[i++] - u'0');
        v += minor;
    }
    v *= 100000;
    while (digit(i))
        ++i;
    if (i < stamp.size() && stamp[i] == u'.') {
        ++i;
        uint32_t build = 0;
        // Five digits are the limit, because a sixth would spill into the minor version's places.
        for (int n = 0; n < 5 && digit(i); ++n)
            build = build * 10 + uint32_t(stamp[i++] - u'0');
        v += build;
    }
    return uint32_t(v);
}

// Reads the section first, then mends values by the version that saved them, then lets the longest
// packet seen refine the method. The mending steps run from oldest to newest and add up, so a very
// old section passes through several of them.
bool stat_keeper_load(stat_keeper* keeper)
{
    if (!keeper)
        return false;
    stat_keeper& k = *keeper;
    cl::cached_ini* ini = data_of(k);
    const std::u16string name(k.conn_name());
    if (name.empty() || !ini || !ini->has_section(name)) {
        // Without a section, ISDN rates select medium 5 and anything else the adaptive medium 0.
        k.medium = k.isdn_rates() ? 5 : 0;
        medium_select_method(k);
        k.line_reset(false);
        k.evaluation_reset();
        cl::trace_format(analysis_trace(), "no settings, %? defaults selected\n", medium_name(k.medium));
        return false;
    }
    section_io s{*ini, name, {}};
    const global_settings* gs = the_global_settings();
    k.inhibit_bridged = s.get_flag(u"inhibit_bridged", false);
    // The medium goes first, because the method and averaging time it selects are the defaults for
    // the Method and avg_time keys below.
    medium_reload(k, s);
    uint32_t avg = s.get_uint(u"avg_time", k.avg_time / 1000) * 1000;
    // Values outside 100000 to 33554431 µs become two seconds. A stored 50 ms gives 50000 and is
    // replaced; 4000 ms gives 4000000 and is kept.
    k.avg_time = avg < 100000 || avg > 33554431 ? 2000000 : avg;
    // The estimator is created directly rather than through method_switch, because the rates read
    // below were saved in the stored method's terms and need no conversion.
    estimator_create(k.estimator, uint32_t(s.get_int(u"Method", int32_t(k.method()))));
    // Saving is off so that the regulator in memory cannot overwrite the stored values about to be
    // used.
    regulator_switch(k, s.get_uint(u"reg_id", gs ? gs->reg_id_default : 3), false, "settings load");
    k.maxtxacked = s.get_uint(u"MaxTxAcked", 0);
    k.maxtxraw = s.get_uint(u"MaxTxRaw", 0);
    k.maxrx = s.get_uint(u"MaxRx", 0);
    k.mindelay = s.get_uint(u"MinDelay", 0);
    k.maxdelay = s.get_uint(u"MaxDelay", 0);
    k.curr_max_rx = s.get_uint(u"curr_max_rx", 0);
    k.curr_max_tx = s.get_uint(u"curr_max_tx", 0);
    k.volrx = s.get_u64(u"TotalRxVolume", 0);
    k.voltxraw = s.get_u64(u"TotalTxVolumeRaw", 0);
    k.voltxacked = s.get_u64(u"TotalTxVolumeAcked", 0);
    k.vollso = s.get_u64(u"total_lso_volume", 0);
    k.volrsc = s.get_u64(u"total_rsc_volume", 0);
    const uint64_t stored_time = s.get_u64(u"time_used", 0);
    // Without the key, the time counts as authoritative just when no volume and no time were
    // stored, that is, when counting starts from zero.
    k.time_used_authoritative =
        s.get_flag(u"time_used_authoritative", k.volrx == 0 && k.voltxraw == 0 && stored_time == 0);
    // The first load starts the clock and takes the stored time. A later one adds the seconds
    // counted so far if they are under 60: stored 3600 with 45 counted gives 3645, but with 75
    // counted it stays 3600.
    if (!k.time_counting) {
        k.time_base_ms = uint32_t(global_driver_clock.milliseconds.load(std::memory_order_relaxed));
        k.time_counting = true;
        k.time_used = stored_time;
    } else {
        k.time_used = stored_time + (k.time_used < 60 ? k.time_used : 0);
    }
    k.maxiplen = s.get_uint(u"MaxIpLen", 0);
    k.ping_cnt = s.get_uint(u"ping_cnt", 0);
    k.pong_cnt = s.get_uint(u"pong_cnt", 0);
    // A missing limit means no_limit, unlike the counters around it, which default to 0.
    k.rx_limit = s.get_uint(u"rx_limit", no_limit);
    k.tx_limit = s.get_uint(u"tx_limit", no_limit);
    k.burst_cnt = s.get_uint(u"burst_cnt", 0);
    k.high_diff_cnt = s.get_uint(u"high_diff_cnt", 0);
    k.low_diff_cnt = s.get_uint(u"low_diff_cnt", 0);
    k.max_net_talker = s.get_uint(u"max_net_talker", 0);
    k.variance = s.get_uint(u"variance", 20000);
    k.vari_fixed = s.get_flag(u"vari_fixed", gs && gs->vari_fixed_default);
    k.tcp_cons = s.get_u64(u"tcp_cons", 0);
    k.udp_cons = s.get_u64(u"udp_cons", 0);
    k.net_talk = s.get_flag(u"net_talk", gs && gs->net_talk_default);
    std::u16string bcast;
    // Cleared first, so that a missing key does not leave the previous address in place.
    k.net_talk_bcast = cl::ip_adr{};
    if (s.text(u"net_talk_bcast", bcast))
        cl::parse_dotted4(k.net_talk_bcast.b.data(), bcast);
    k.perf = s.get_flag(u"perf", false);
    k.perf_sink = k.perf ? k.perf_trace : nullptr;
    k.wperf = s.get_flag(u"wperf", false);
    if (k.wperf_slot)
        *k.wperf_slot = k.wperf ? k.perf_trace : nullptr;
    std::u16string stamp;
    // A missing SaveTime leaves the stamp empty, which reads as version 1.00.0.
    s.text(u"SaveTime", stamp);
    const uint32_t v = save_stamp_version(stamp);

    if (v < v1_05_0) {
        cl::trace_format(analysis_trace(), "loaded v%? settings\n", version_to_string(v));
        k.volrx = k.voltxraw = k.voltxacked = 0;
        k.ping_cnt = k.pong_cnt = 0;
    }
    // method_switch is used here because the rates are already loaded and must be converted. That
    // needs maxiplen too, so this cannot move above the reads.
    if (v < v2_13_1102 && k.medium == 0 && k.method() == 1)
        method_switch(k, method_adaptive, 0, 4);
    if (v < v4_53_1559) {
        // These sections hold the counters under the older key spellings.
        k.ping_cnt = s.get_uint(u"PingCnt", 0);
        k.pong_cnt = s.get_uint(u"PongCnt", 0);
    }
    if (v < v6_11_1790)
        k.maxdelay = 0;
    if (v < v6_11_1798) {
        // The copy must precede the method selection, which converts both rates from the old
        // method's terms.
        k.maxtxraw = k.maxtxacked;
        k.vari_fixed = false;
        medium_select_method(k);
    }
    if (v < v6_11_1799)
        k.maxiplen = 0;
    // Sections older than 10.21.2287 get their medium's method again; from that version on the
    // stored Method is kept. Those before 8.03.1998 also lose their time used.
    if (v < v8_03_1998) {
        k.time_used = 0;
        medium_select_method(k);
    } else if (v < v10_21_2287) {
        medium_select_method(k);
    }
    k.evaluation_reset();
    // Runs after the migrations because these may bring back the adaptive method, the one method
    // that detection replaces.
    method_detection(k, k.maxiplen, 2);
    if (k.shared_stats)
        update_bridged_flag(*k.shared_stats, k.inhibit_bridged);
    cl::trace_write(analysis_trace(), "loaded: " + stat_keeper_status_text(k));
    return true;
}

// The keeper must not be null. Values are collected as rows and put into the section by one
// write_rows call at the end.
void stat_keeper_save_values(stat_keeper* keeper, bool flush)
{
    cl::cached_ini* ini = data_of(*keeper);
    if (!ini || keeper->conn_name().empty())
        return;
    const stat_keeper& k = *keeper;
    section_io s{*ini, std::u16string(k.conn_name()), {}};
    s.put_uint(u"MaxTxAcked", k.maxtxacked, flush);
    s.put_uint(u"MaxTxRaw", k.maxtxraw, flush);
    s.put_uint(u"MaxRx", k.maxrx, flush);
    s.put_uint(u"MinDelay", k.mindelay, flush);
    // The rates are line rates under this method, so the two have to be saved together.
    s.put_int(u"Method", int32_t(k.method()), flush);
    s.put_uint(u"MaxDelay", k.maxdelay, flush);
    s.put_uint(u"curr_max_rx", k.curr_max_rx, flush);
    s.put_uint(u"curr_max_tx", k.curr_max_tx, flush);
    s.put(u"TotalRxVolume", volume_text(k.volrx), flush);
    s.put(u"TotalTxVolumeRaw", volume_text(k.voltxraw), flush);
    s.put(u"TotalTxVolumeAcked", volume_text(k.voltxacked), flush);
    s.put(u"total_lso_volume", volume_text(k.vollso), flush);
    s.put(u"total_rsc_volume", volume_text(k.volrsc), flush);
    s.put(u"time_used", time_text(k.time_used), flush);
    s.put_int(u"time_used_authoritative", k.time_used_authoritative, flush);
    s.put_uint(u"MaxIpLen", k.maxiplen, flush);
    s.put_uint(u"ping_cnt", k.ping_cnt, flush);
    s.put_uint(u"pong_cnt", k.pong_cnt, flush);
    s.put_int(u"inhibit_bridged", k.inhibit_bridged, flush);
    s.put_int(u"medium", k.medium, flush);
    // The saved method belongs to this medium, so both keys get the same number. Editing medium in
    // the file later makes them differ, which is what medium_reload looks for.
    s.put_int(u"old_medium", k.medium, flush);
    s.put_uint(u"reg_id", k.reg_id, flush);
    // Rounds to the nearest millisecond: 2000499 µs gives 2000 and 2000500 gives 2001. The 64-bit
    // sum cannot overflow.
    s.put_uint(u"avg_time", (uint64_t(k.avg_time) + 500) / 1000, flush);
    s.put_uint(u"rx_limit", k.rx_limit, flush);
    s.put_uint(u"tx_limit", k.tx_limit, flush);
    s.put_uint(u"burst_cnt", k.burst_cnt, flush);
    s.put_uint(u"high_diff_cnt", k.high_diff_cnt, flush);
    s.put_uint(u"low_diff_cnt", k.low_diff_cnt, flush);
    s.put_uint(u"max_net_talker", k.max_net_talker, flush);
    s.put_uint(u"variance", k.variance, flush);
    s.put_int(u"vari_fixed", k.vari_fixed, flush);
    s.put_uint(u"tcp_cons", k.tcp_cons, flush);
    s.put_uint(u"udp_cons", k.udp_cons, flush);
    s.put_int(u"net_talk", k.net_talk, flush);
    s.put(u"net_talk_bcast", cl::format(u"%?", k.net_talk_bcast), flush);
    s.put_int(u"perf", k.perf, flush);
    s.put_int(u"wperf", k.wperf, flush);
    stat_keeper_regulator_save(k, flush);
    std::string now;
    cl::time_now_text(now);
    // save_stamp_version expects the space at index 23, so the time text must keep its length of
    // 23 characters.
    s.put(u"SaveTime", cl::format(u"%? %?", now, product_version_text()), flush);
    write_rows(s, {u"Regid", u"dest_delay"});
}

// The regulator has a section of its own, the connection name with "-2" added, so its keys do not
// mix with the keeper's rows.
void stat_keeper_regulator_load(stat_keeper& k)
{
    cl::cached_ini* ini = data_of(k);
    if (k.regulator && ini && !k.conn_name().empty())
        k.regulator->load(*ini, std::u16string(k.conn_name()) + u"-2");
}

void stat_keeper_regulator_save(const stat_keeper& k, bool flush)
{
    cl::cached_ini* ini = data_of(k);
    if (k.regulator && ini && !k.conn_name().empty())
        k.regulator->save(*ini, std::u16string(k.conn_name()) + u"-2", flush);
}

// A slot with strong samples 12000 µs (3) and weak ones 15000 µs (2) ends with a weak minimum of
// 12000 and a count of 5. As the history evaluation looks at strong minima, the old pinger's
// samples can no longer pull mindelay down.
void stat_keeper_pinger_changed(stat_keeper& keeper, uint32_t min_rtt, uint32_t max_rtt)
{
    for (slot_record& s : keeper.history.slots) {
        s.min_rtt_weak = std::min(s.min_rtt_weak, s.min_rtt_strong);
        s.weak_count += s.strong_count;
        // All ones means no sample, so the slot drops out of later minimum searches.
        s.min_rtt_strong = 0xFFFFFFFF;
        s.strong_count = 0;
    }
    keeper.mindelay = min_rtt;
    keeper.maxdelay = max_rtt;
}

void stat_keeper_save(stat_keeper* keeper, bool trace)
{
    // The observer is told before the checks, so it also sees calls with a null or unnamed keeper.
    if (standin_observer* o = current_standin_observer())
        o->keeper_saved(keeper);
    if (!keeper || keeper->conn_name().empty())
        return;
    cl::cached_ini* ini = data_of(*keeper);
    if (!ini)
        return;
    // Saved without flushing, because the flush below depends on the IRQL.
    stat_keeper_save_values(keeper, false);
    const std::u16string name(keeper->conn_name());
    ini->delete_key(name, u"Regid");
    ini->delete_key(name, u"dest_delay");
    // File writes are possible at passive level alone. At a higher IRQL the values stay in the
    // cached ini for a later flush.
    if (nt::current_irql() == nt::passive_level)
        ini->flush();
    if (trace)
        cl::trace_write(analysis_trace(), "Saved: " + stat_keeper_status_text(*keeper));
}
