// budget_commands.cpp: the budget words of a port's analysis commands:
// "budget", "budget_changed", "save_budget" and "reset_budget" with their
// plural spellings.
#include "driver/analyze/budget_commands.h"

#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/trace/tracer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/driver_statics.h"

namespace {

// A signed decimal number after blanks; false when there is none.
bool read_number(const char16_t* p, int64_t& value)
{
    // Text behind the digits is ignored, so "3 x" gives 3, while a lone "-" has no digit and gives
    // false.
    while (*p == u' ' || *p == u'\t')
        ++p;
    const bool negative = *p == u'-';
    if (negative)
        ++p;
    if (*p < u'0' || *p > u'9')
        return false;
    int64_t v = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p)
        v = v < 100000000000LL ? v * 10 + (*p - u'0') : v;   // large enough to be out of range, never wrapping
    value = negative ? -v : v;
    return true;
}

}  // namespace

// True means that the word was recognized, not that it succeeded: "No file." and "unknown budget."
// also return true. False lets ts_analyze::command try its remaining words.
bool budget_command(ts_analyze& layer, std::u16string_view word, const char16_t* args, cl::tracer* out)
{
    budget_session& session = layer.budget;
    cl::cached_ini* data = layer.port_data_ini();
    const bool has_file = data && !layer.conn_name.empty();
    if (word == u"budget") {
        if (session.budget_index == budget_none)
            cl::trace_write(out, "No budget counting selected.\n");
        else if (session.budget_index == budget_unread)
            cl::trace_write(out, "Budget data not yet read.\n");
        else
            cl::trace_write(out, budget_print(session.budget_index));
    } else if (word == u"budget_changed" || word == u"budgets_changed") {
        if (!has_file) {
            cl::trace_write(out, "No file.\n");
            return true;
        }
        // The order matters. The reload comes first so that the reads below see the new text, and
        // the session stops while budget_index still names the old budget, whose count of sessions
        // it lowers. The limits are loaded next and tested by the recheck at the end.
        data->reload_locked();
        budget_session_stop(&session);
        // Without the key the current number stays: index 2 gives the default 3, which maps back
        // to index 2.
        session.budget_index =
            budget_index_of_number(data->get_int(layer.conn_name, u"budget", session.budget_index + 1));
        budget_session_start(&session);
        budgets_load(data);
        budget_recheck(&session);
        cl::trace_write(out, "Budget data reread.\n");
    } else if (word == u"save_budget" || word == u"save_budgets") {
        if (!has_file) {
            cl::trace_write(out, "No file.\n");
            return true;
        }
        budgets_save(data, true);
        cl::trace_write(out, "Budget data saved.\n");
    } else if (word == u"reset_budget" || word == u"reset_budgets") {
        int64_t n = 0;
        // No number, or -1, means the port's own budget. With no budget selected the index is -1,
        // n becomes 0 and the range test below refuses it.
        if (!read_number(args, n) || n == -1)
            n = session.budget_index + 1;
        if (n < 1 || n > budget_count) {
            cl::trace_write(out, "unknown budget.\n");
            return true;
        }
        budget_reset(int32_t(n - 1));
        // budget_reset changes only the table in memory, so the zeroed counters are saved here, to
        // the general data ini when the port has none.
        budgets_save(data ? data : data_ini(), true);
        cl::trace_write(out, cl::format("Budget %? reset.\n", n));
    } else {
        return false;
    }
    return true;
}
