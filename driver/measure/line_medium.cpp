// line_medium.cpp: media and counting methods: the medium table, its words,
// the method switch that keeps the stored rates' IP meaning, the regulator
// kind switch and the "medium" command.
#include "driver/measure/line_medium.h"

#include <string_view>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/text/scan_value.h"
#include "driver/analyze/packet_dumps.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/chain_parts.h"
#include "driver/measure/stat_keeper.h"

namespace {

// A row's position is the medium number, while the method column is a separate numbering. Medium 5
// (isdn) selects method 3, and cable (4) and 3g (11) both select method 5.
struct medium_row {
    const char* name;
    uint32_t method;
    uint32_t avg_time;   // µs
};
// Rows must stay in medium-number order, because medium_words, the help text and the saved
// "medium" key refer to them by index. A row inserted in the middle would change the meaning of
// media already stored.
constexpr medium_row media[medium_count] = {
    {"adaptive", 8, 4000000},      {"dsl_pppoe", 1, 2000000},         {"dsl_pppoa_vc_mux", 2, 2000000},
    {"dsl_pptp", 4, 2000000},      {"cable", 5, 4000000},             {"isdn", 3, 500000},
    {"dsl_pppoa_llc", 6, 2000000}, {"ip_over_aal5", 7, 2000000},      {"bridged_over_aal5", 9, 2000000},
    {"frame_count", 10, 4000000},  {"cable_mixed", 11, 4000000},      {"3g", 5, 4000000},
    {"vdsl", 12, 2000000},
};

struct medium_word {
    std::u16string_view word;
    int32_t medium;
};
// Matching is exact and case-sensitive. Several words may name one medium: umts, edge and cdma2000
// give 11 just as 3g does.
constexpr medium_word medium_words[] = {
    {u"isdn", 5},
    {u"dsl", 1}, {u"dsl_pppoe", 1}, {u"pppoe", 1},
    {u"dsl_pppoa_vc_mux", 2}, {u"pppoa_vc_mux", 2},
    {u"dsl_pppoa_llc", 6}, {u"pppoa_llc", 6},
    {u"dsl_pptp", 3}, {u"pptp", 3},
    {u"cable", 4},
    {u"ip_over_aal5", 7},
    {u"adaptive", 0}, {u"other", 0}, {u"standard", 0}, {u"default", 0},
    {u"bridged_over_aal5", 8},
    {u"frame_count", 9},
    {u"cable_mixed", 10},
    {u"3g", 11}, {u"umts", 11}, {u"edge", 11}, {u"cdma2000", 11},
    {u"vdsl", 12},
};

bool blank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

// Stops at the terminating null, so callers can test the character at the result to see whether
// text is left.
const char16_t* skip_blanks(const char16_t* p)
{
    while (*p && blank(*p))
        ++p;
    return p;
}

}  // namespace

const char* const medium_help =
    "available medium values:\n  3g (11)\n  adaptive (0)\n  bridged_over_aal5 (8)\n  cable (4)\n  cable_mixed (10)\n"
    "  dsl_pppoa_llc (6)\n  dsl_pppoa_vc_mux (2)\n  dsl_pppoe (1)\n  dsl_pptp (3)\n  frame_count (9)\n"
    "  ip_over_aal5 (7)\n  isdn (5)\n  vdsl (12)\n";
// These are method numbers, not media: isdn is 3 here but 5 in medium_help.
const char* const method_help =
    "available method values:\n  adaptive (8)\n  bridged_over_aal5 (9)\n  cable_mixed (11)\n  frame_count (10)\n"
    "  ip_over_aal5 (7)\n  isdn (3)\n  pppoa_llc (6)\n  pppoa_vc_mux (2)\n  pppoe (1)\n  pptp (4)\n  raw_ip (5)\n"
    "  vdsl (12)\n";

const char* medium_name(int32_t medium)
{
    return medium >= 0 && medium < medium_count ? media[medium].name : "?";
}

// Tries the word list first and a plain number second. On failure neither the cursor nor the
// medium has been changed.
bool medium_parse(const char16_t*& cursor, int32_t& medium)
{
    const char16_t* end = cursor;
    while (*end && !blank(*end))
        ++end;
    const std::u16string_view word(cursor, size_t(end - cursor));
    // The words go first because "3g" starts with a digit and would otherwise be taken for a
    // number.
    for (const medium_word& w : medium_words) {
        if (w.word == word) {
            medium = w.medium;
            cursor = end;
            return true;
        }
    }
    // Requiring a leading digit rejects an empty word and signed numbers before the scan.
    if (word.empty() || word[0] < u'0' || word[0] > u'9')
        return false;
    uint32_t v = 0;
    bool overflow = false;
    const char16_t* after = cl::scan_value(cursor, "%#k?", v, false, overflow);
    // With 13 media, 12 is the last number accepted.
    if (after == cursor || overflow || v >= uint32_t(medium_count))
        return false;
    medium = int32_t(v);
    cursor = after;
    return true;
}

// A medium outside the table leaves the keeper as it is. The averaging time is set even when the
// method is already the right one, since method_switch then returns at once.
void medium_select_method(stat_keeper& keeper)
{
    if (keeper.medium < 0 || keeper.medium >= medium_count)
        return;
    const medium_row& row = media[keeper.medium];
    keeper.avg_time = row.avg_time;
    method_switch(keeper, row.method, 0, 3);
}

// The stored rates are line rates in the terms of the current method. They are turned into IP
// rates by the old estimator and back into line rates by the new one.
bool method_switch(stat_keeper& keeper, uint32_t method, uint32_t value, uint32_t reason, const ts_info* packet)
{
    if (keeper.estimator && method == keeper.estimator->method)
        return true;
    cl::trace_format(analysis_trace(), "Switch to method %? (%? %?)\n", method, value, reason);
    if (packet)
        packet_trace_dump(*packet, analysis_trace(), 514, "");
    // The stored rates keep their IP meaning across the change. The
    // regulator's send speed is the regulator's own to convert.
    const estimator_base& old = *keeper.estimator;
    // Both conversions use the same packet length, so the overhead taken off and the overhead put
    // on refer to the same packet size.
    const uint32_t len = keeper.maxiplen;
    // The IP rates are kept in locals because estimator_create is handed the very pointer that old
    // refers to; old must not be used after that call.
    const uint32_t acked = old.line_to_ip_rate(0, keeper.maxtxacked, len);
    const uint32_t raw = old.line_to_ip_rate(0, keeper.maxtxraw, len);
    const uint32_t rx = old.line_to_ip_rate(1, keeper.maxrx, len);
    // If creation fails, the stored rates have not been touched.
    if (!estimator_create(keeper.estimator, method))
        return false;
    keeper.maxtxacked = keeper.estimator->ip_to_line_rate(0, acked, len);
    keeper.maxtxraw = keeper.estimator->ip_to_line_rate(0, raw, len);
    keeper.maxrx = keeper.estimator->ip_to_line_rate(1, rx, len);
    return true;
}

// A new kind replaces the regulator. The current kind, or a number other than 2 or 3, keeps the
// kind and reloads the existing regulator's stored values instead.
bool regulator_switch(stat_keeper& keeper, uint32_t kind, bool save, const char* reason)
{
    if (kind != keeper.reg_id && (kind == 2 || kind == 3)) {
        cl::trace_format(analysis_trace(), "Switching regulator to %? (%?)\n", kind, reason);
        // The outgoing regulator is saved while reg_id still names its kind.
        if (keeper.regulator && save)
            stat_keeper_regulator_save(keeper, true);
        // The kind must be set first, because the create call gets it through the keeper alone.
        keeper.reg_id = kind;
        stat_keeper_regulator_create(keeper);
        return true;
    }
    if (keeper.regulator) {
        stat_keeper_regulator_load(keeper);
        keeper.regulator->auto_delays(stat_keeper_regulator_line(keeper));
        if (keeper.chain && !keeper.conn_name().empty())
            keeper.regulator->register_vars(keeper.chain->variables);
    }
    return true;
}

// Without an argument the command just reports. A new medium is applied to the keeper here but not
// written to its section.
void medium_command(stat_keeper& keeper, const char16_t* rest, cl::tracer* out)
{
    if (keeper.conn_name().empty()) {
        cl::trace_write(out, "cannot perform command; section name still unknown.\n");
        return;
    }
    const char16_t* p = skip_blanks(rest);
    if (*p) {
        const char16_t* end = p;
        while (*end && !blank(*end))
            ++end;
        const std::u16string_view word(p, size_t(end - p));
        if (word == u"/?" || word == u"-?") {
            cl::trace_write(out, medium_help);
            return;
        }
        // Parsing into a copy keeps the keeper's medium when the word is unknown.
        int32_t m = keeper.medium;
        if (!medium_parse(p, m)) {
            cl::trace_write(out, "unknown medium.\n");
            return;
        }
        keeper.medium = m;
        medium_select_method(keeper);
        p = skip_blanks(p);
        // By now the medium is already switched, so a bad speed yields a message but does not undo
        // the change.
        if (*p) {
            // The speeds are checked only; nothing keeps them.
            uint64_t down = 0;
            const char16_t* after = cl::scan_value64(p, "%#K?", down, false);
            if (after == p || down == 0) {
                cl::trace_write(out, "unrecognized downstream speed.\n");
            } else {
                p = skip_blanks(after);
                // The slash between the speeds is optional; blanks alone also separate them.
                if (*p == u'/')
                    p = skip_blanks(p + 1);
                uint64_t up = 0;
                // A missing upstream speed is accepted silently; a zero or unreadable one is
                // reported.
                if (*p && ((after = cl::scan_value64(p, "%#K?", up, false)) == p || up == 0))
                    cl::trace_write(out, "unrecognized upstream speed.\n");
            }
        }
    }
    // The averaging time is held in µs and shown in ms: 4000000 prints as 4000.
    cl::trace_write(out, cl::format("medium = %? (%?)\nmethod = %? (%?)\navg_time = %?\n", medium_name(keeper.medium),
                                    keeper.medium, estimator_method_name(keeper.method()), keeper.method(),
                                    keeper.avg_time / 1000));
}
