// line_commands.cpp: the line commands of a port: "medium", "speed",
// "tsclear", the reloads after the settings changed, the round-trip history
// ("ping_hist", "data_hist"), the shared statistics block ("stat_info") and
// the request for test pings.
#include "driver/measure/line_commands.h"

#include <algorithm>
#include <string>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/ini/cached_ini.h"
#include "common/trace/tracer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/chain_parts.h"
#include "driver/control/command_text.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/version_text.h"
#include "driver/measure/line_medium.h"
#include "driver/measure/line_params_ini.h"
#include "driver/measure/line_status.h"
#include "driver/measure/rx_speed_calib.h"
#include "driver/measure/usage_string.h"
#include "driver/measure/stat_keeper.h"

namespace {

// Answers the text commands of a port's line. The dispatcher takes the first word and an optional
// -json, then hands the remaining text to the matching branch; an unknown word is passed on to
// other handlers. Branches work directly on the keeper: they clear its measurements, reread its
// section of the port's data file, raise its count of requested pings, or print its state. The
// history output joins the live slot ring with the text rows kept for slots that have left it, so
// its length stays fixed however long the port has run.
constexpr const char* help_text =
    "\nrx/tx_[coop/var_]rtt_tab  set or view rtt_tab's\nspeed     show current shaper settings\n"
    "url_param  show url parameter string\nmedium    set connection characteristics (medium -? for help)\n"
    "tsclear   clear traffic shaping statistics (-all to clear remote ones, too)\n"
    "send_pings  send pings for the next 60 seconds\nping_hist  show ping times for last 348 secs\n";
constexpr const char* no_section = "cannot perform command; section name still unknown.\n";
constexpr uint32_t history_values = slot_ring + ping_rows_kept;   // 287

// Null while the port has no chain or no analyzer; the reload commands then answer "No file." and
// change nothing.
cl::cached_ini* data_of(stat_keeper& k)
{
    return k.chain && k.chain->analyze ? k.chain->analyze->port_data_ini() : nullptr;
}

void tsclear(stat_keeper& k, bool all, cl::tracer* out)
{
    k.line_reset(true);
    k.evaluation_reset();
    // The history gets its own latest time back, so clearing does not move its clock. The combined
    // LAN history is emptied only with -all.
    k.history.reset(all, k.history.latest_time);
    k.time_counting = false;
    if (k.chain && k.chain->analyze)
        k.chain->analyze->usage_counters_reset();
    cl::trace_write(out, cl::format("local%? traffic shaping settings cleared.\n", all ? " and remote" : ""));
}

void medium_changed(stat_keeper& k, cl::tracer* out)
{
    cl::cached_ini* ini = data_of(k);
    if (!ini) {
        cl::trace_write(out, "No file.\n");
        return;
    }
    ini->reload_locked();
    stat_keeper_medium_reload(k);
}

void settings_changed(stat_keeper& k, cl::tracer* out)
{
    cl::cached_ini* ini = data_of(k);
    if (!ini) {
        cl::trace_write(out, "No file.\n");
        return;
    }
    // The reload comes before the lookups below; otherwise they would compare the keeper with the
    // values cached before the change.
    ini->reload_locked();
    const global_settings* gs = the_global_settings();
    const std::u16string name(k.conn_name());
    // The section's own reg_id wins, then the global default, then 3 when there are no settings at
    // all.
    regulator_switch(k, uint32_t(ini->get_int(name, u"reg_id", int32_t(gs ? gs->reg_id_default : 3))), true,
                     "settings_changed command");
    const bool fixed = ini->get_bool(name, u"vari_fixed", gs && gs->vari_fixed_default);
    // Assigned and traced only on a real difference, so repeated settings_changed commands leave
    // no trace lines for unchanged values.
    if (fixed != k.vari_fixed) {
        k.vari_fixed = fixed;
        cl::trace_format(analysis_trace(), "vari_fixed = %?\n", int(fixed));
    }
    const bool talk = ini->get_bool(name, u"net_talk", gs && gs->net_talk_default);
    if (talk != k.net_talk) {
        k.net_talk = talk;
        cl::trace_format(analysis_trace(), "net_talk = %?\n", int(talk));
    }
    cl::trace_write(out, "settings reread.\n");
}

std::string load_percent_text(uint64_t value, uint32_t reference)
{
    // The load comes in hundredths of a percent: 250 000 of 1 000 000 gives 2500, shown as 25.00.
    // The remainder is padded to two digits, so 5 reads 0.05 and not 0.5. A reference of 0 shows
    // 0.00, and the text never exceeds 100.00.
    const uint32_t v = load_per_10000(value, reference);
    return cl::format("%?.%02?", v / 100, v % 100);
}

std::string stat_info_text(const stat_info& b)
{
    std::string t;
    // One "name = value" line per field; the generic parameter lets fields of different types
    // share it.
    const auto line = [&t](const char* name, auto value) { t += cl::format("%? = %?\n", name, value); };
    line("size", b.size);
    line("window_open", b.window_open);
    line("window_opened", b.window_opened);
    line("rx_speed", b.rx_speed);
    line("tx_speed", b.tx_speed);
    line("total_rx_speed", b.total_rx_speed);
    line("total_tx_speed", b.total_tx_speed);
    line("rx_scale", b.rx_scale);
    line("tx_scale", b.tx_scale);
    line("curr_rx_scale", b.curr_rx_scale);
    line("curr_tx_scale", b.curr_tx_scale);
    line("cps", b.cps);
    line("rx_cps", b.rx_cps);
    line("tx_cps", b.tx_cps);
    line("rx_cnt", b.rx_cnt);
    line("tx_cnt", b.tx_cnt);
    line("rx_data_cnt", b.rx_data_cnt);
    line("tx_data_cnt", b.tx_data_cnt);
    line("rx_bytes", b.rx_bytes);
    line("tx_bytes", b.tx_bytes);
    line("rx_perc_v4", b.rx_perc_v4);
    line("tx_perc_v4", b.tx_perc_v4);
    line("perc_v4", b.perc_v4);
    line("rx_perc_v6", b.rx_perc_v6);
    line("tx_perc_v6", b.tx_perc_v6);
    line("perc_v6", b.perc_v6);
    line("ping_time", b.ping_time);
    line("ping_val", b.ping_val);
    line("tx_shape_fast", b.tx_shape_fast);
    line("tx_shape_slow", b.tx_shape_slow);
    line("rx_shape_slow", b.rx_shape_slow);
    line("tx_cps_slow", b.tx_cps_slow);
    line("rx_cps_slow", b.rx_cps_slow);
    line("tcp_cnt", b.tcp_cnt);
    line("udp_cnt", b.udp_cnt);
    line("tcp_udp_cnt", b.tcp_udp_cnt);
    line("tx_queue_bytes", b.tx_queue_bytes);
    line("tx_queue_level", b.tx_queue_level);
    line("rx_rwin_reduce_bytes", b.rx_rwin_reduce_bytes);
    line("rx_rwin_reduce_level", b.rx_rwin_reduce_level);
    line("latency", b.latency);
    line("latency_mode", b.latency_mode);
    line("rx_drops", b.rx_drops);
    line("tx_drops", b.tx_drops);
    line("is_port_open", int32_t(b.is_port_open));
    line("budget_level", b.budget_level);
    line("tx_shape_effect", b.tx_shape_effect);
    line("tx_shape_effect_max", b.tx_shape_effect_max);
    line("disp_ping_time", int32_t(b.disp_ping_time));
    line("ts_state", b.ts_state);
    line("variance", b.variance);
    line("variance_certainty", b.variance_certainty);
    line("variance_index", b.variance_index);
    line("assert_count", b.assert_count);
    for (uint32_t i = 0; i < 10; ++i) {
        const stat_slot& s = b.slots[i];
        // The search ends at the first NUL or after 24 characters, so a name that fills the whole
        // field without a terminator is not read past its end.
        const std::u16string name(s.name, std::find(s.name, s.name + 24, u'\0'));
        // Slots are numbered from 1 in the text, though the array starts at 0.
        t += cl::format("slot%?: %?, %?\n", i + 1, name, s.speed);
    }
    return t;
}

}  // namespace

// Walks the ring from age 31, the newest slot, down to 0, then goes on with the stored rows and
// fills up with zeros. The column must be 0 to 3: the switch treats any other value as 3, but the
// stored rows are indexed with it directly.
std::string rtt_history_column(stat_keeper& k, uint32_t column)
{
    keeper_history& h = k.history;
    std::string t;
    for (uint32_t i = slot_ring; i-- > 0;) {
        const slot_record& s = h.ring(i);
        const slot_summary& l = h.lan_slots[(h.first_slot + i) & (slot_ring - 1)];
        // With net_talk the load columns show what the LAN peers carried together, against the
        // same maxtxraw and maxrx. The round-trip columns come from this port's own slots in
        // either case.
        const slot_summary& load = k.net_talk ? l : s;
        // The first value alone goes without a comma; the stored rows and the zero padding bring
        // their own.
        if (i != slot_ring - 1)
            t += ',';
        switch (column) {
        case 0:
            t += cl::format("%?", rtt_ms(s.strong_count, s.min_rtt_strong));
            break;
        case 1:
            t += cl::format("%?", rtt_ms(s.weak_count, s.min_rtt_weak));
            break;
        case 2:
            t += load_percent_text(load.ip_tx, k.maxtxraw);
            break;
        default:
            t += load_percent_text(load.ip_rx, k.maxrx);
            break;
        }
    }
    uint32_t written = slot_ring;
    // Read from the back, so the order stays newest first only as long as rows are appended at the
    // back when slots leave the ring.
    for (auto row = h.ping_rows.rbegin(); row != h.ping_rows.rend() && written < history_values; ++row, ++written)
        t += (*row)[column];
    // Pads a young history: 32 slots and 100 rows leave 155 zeros. A reader can therefore match
    // the columns value by value.
    for (; written < history_values; ++written)
        t += ",0";
    return t;
}

bool line_commands(stat_keeper& k, const char16_t* text, cl::tracer* out)
{
    const char16_t* cursor = text;
    const std::u16string_view word = command_word(cursor);
    if (word.empty())
        return passed_on;
    // Remembered because command_word moves the cursor. In "tsclear -all" the second word is read
    // here as a possible -json, and the cursor must go back so that the tsclear branch still finds
    // -all.
    const char16_t* after_word = cursor;
    bool json = false;
    if (command_word(cursor) == u"-json")
        json = true;
    else
        cursor = after_word;
    const bool has_section = !k.conn_name().empty();
    if (word == u"help") {
        cl::trace_write(out, help_text);
        return passed_on;
    }
    if (word == u"medium") {
        medium_command(k, cursor, out);
    } else if (word == u"tsclear" || word == u"speed") {
        if (!has_section) {
            cl::trace_write(out, no_section);
        } else if (word == u"speed") {
            cl::trace_write(out, cl::format("Current shaper settings (v%?):\n", product_version_text()) +
                                     stat_keeper_status_text(k));
        } else {
            tsclear(k, command_word(cursor) == u"-all", out);
        }
    } else if (word == u"medium_changed" || word == u"settings_changed") {
        if (!has_section)
            cl::trace_write(out, "No file.\n");
        else if (word == u"medium_changed")
            medium_changed(k, out);
        else
            settings_changed(k, out);
    } else if (word == u"url_param" || word == u"usage_string") {
        // Without a section name nothing is written, yet the command still counts as answered.
        if (has_section) {
            std::string text;
            cl::trace_write(out, usage_string(k, text, word == u"usage_string"));
        }
    } else if (word == u"rxspeed_calib" || word == u"rxspeed_calib_noset") {
        rx_speed_calibrate(k, out, cursor, word == u"rxspeed_calib_noset");
    } else if (word == u"send_pings") {
        // The count falls by one per slot, so 60 lasts about 63 s. Taking the larger value keeps a
        // longer pending request; with always_ping set the count is not used up at all.
        k.ping_request = std::max<uint32_t>(k.ping_request, 60);
    } else if (word == u"ping_hist") {
        // Looking at the history also asks for two more slots of pings, so a viewer that polls
        // regularly keeps the line measured without sending send_pings.
        k.ping_request = std::max<uint32_t>(k.ping_request, 2);
        const std::string column = rtt_history_column(k, 0);
        cl::trace_write(out, json ? "[" + column + "]\n" : column + "\n");
    } else if (word == u"data_hist") {
        k.ping_request = std::max<uint32_t>(k.ping_request, 2);
        // Written as a JSON object with or without -json. Despite their names, tx_cps and rx_cps
        // hold load percentages. min_delay is rounded to ms: 12 600 µs gives 13, and the unknown
        // value 0xFFFFFFFF wraps to 499 and shows as 0.
        cl::trace_write(out, "{\"ping\":[" + rtt_history_column(k, 0) + "],\n\"weak_rtt\":[" +
                                 rtt_history_column(k, 1) + "],\n\"tx_cps\":[" + rtt_history_column(k, 2) +
                                 "],\n\"rx_cps\":[" + rtt_history_column(k, 3) + "],\n\"min_delay\":" +
                                 cl::format("%?", uint32_t(k.mindelay + 500) / 1000) + "}");
    } else if (word == u"stat_info") {
        // Without a shared block the command is answered with no output. The text is built narrow
        // and widened here for the wide trace call.
        if (k.shared_stats)
            cl::trace_write_w(out, cl::format(u"%?", stat_info_text(*k.shared_stats)));
    } else {
        return passed_on;
    }
    return answered;
}
