// keeper_class_table.cpp: the "cperf" display: once per slot, what the
// classes sent by priority, the LAN peers' columns first while net_talk is
// on, each part with its sum.
#include "driver/measure/stat_keeper.h"

#include <string>

#include "common/format/format.h"
#include "common/trace/tracer.h"

namespace {

constexpr uint32_t rows_per_header = 16;

void append_header(std::string& text, const prio_histogram& pairs, const char* end)
{
    for (const auto& [prio, amount] : pairs)
        text += cl::format("%6?", cl::format("p%?", prio));
    text += end;
}

void append_row(std::string& text, const prio_histogram& pairs, const char* end)
{
    int64_t sum = 0;
    for (const auto& [prio, amount] : pairs) {
        text += cl::format("%6?", amount);
        sum += amount;
    }
    text += cl::format("%7?", sum);
    text += end;
}

}  // namespace

void stat_keeper_class_table(stat_keeper& k)
{
    if (!k.class_tracer)
        return;
    const uint32_t layout = (k.net_talk ? uint32_t(k.lan_prio_hist.size()) * 256 : 0) + uint32_t(k.prio_hist.size());
    std::string text;
    if (++k.header_counter > rows_per_header || layout != k.class_layout) {
        text += "\n";
        if (k.net_talk)
            append_header(text, k.lan_prio_hist, "    sum | ");
        append_header(text, k.prio_hist, "    sum\n");
        k.class_layout = layout;
        k.header_counter = 0;
    }
    if (k.net_talk)
        append_row(text, k.lan_prio_hist, " | ");
    append_row(text, k.prio_hist, "\n");
    cl::trace_write(k.class_tracer, text);
}
