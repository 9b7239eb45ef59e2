// class_stats.cpp: the statistics displays of a class set.
#include "driver/classify/rules/class_stats.h"

#include <string>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/format/value_text.h"

namespace {

// Turns the running counters of a class set into text and hands it to a tracer. For an ordinary
// class the queued totals count everything that ever entered the queue, so the current backlog is
// queued minus sent. The set.drop class reuses the same fields for two separate counts, which is
// why it is left out of sums and differences. Where clearing is requested, counters are reset just
// after they have been formatted, so a caller sees the final values once.
uint64_t percent(uint64_t part, uint64_t sum) { return sum ? part * 100 / sum : 0; }

// Five significant digits in steps of 1000 (counts) or 1024 (sizes).
std::string units(uint64_t value, bool decimal)
{
    // The result carries no blank before the unit, so a padded table column stays one word.
    return cl::format_units(value, cl::units_digits(5) | cl::units_no_blank | (decimal ? cl::units_decimal : 0));
}

bool drop_has_traffic(const limit_set& set)
{
    // Either total being nonzero settles it; the filters are searched only when both are zero, as
    // their match counters are kept separately and may still hold something.
    if (set.drop.packets_queued_total || set.drop.packets_sent)
        return true;
    for (const traffic_filter& f : set.filters)
        if (f.cls == &set.drop && (f.tx_matches || f.rx_matches))
            return true;
    return false;
}

}  // namespace

void class_stats_print(limit_set& set, std::u16string_view pattern, cl::tracer* out, bool clear, bool stats,
                       bool show_all)
{
    // The sums run over the ordinary classes before the pattern is applied, so a percentage is a
    // share of the whole set and not of the classes displayed. Division truncates: three classes
    // with one packet each show 33%, adding up to 99%.
    uint64_t packet_sum = 0, byte_sum = 0;
    for (const traffic_class* c : set.classes)
        if (c != &set.drop) {
            packet_sum += c->packets_sent;
            byte_sum += c->bytes_sent;
        }
    for (traffic_class* c : set.classes) {
        if (!class_name_matches(pattern, c->name))
            continue;
        const bool is_drop = c == &set.drop;
        // Without show_all an ordinary class appears once it has sent or queued something. For
        // drop the sent count is ignored and packets_queued_total alone decides, matching the
        // figure printed for it below.
        if (!show_all && !(!is_drop && c->packets_sent > 0) && c->packets_queued_total == 0)
            continue;
        std::string text = cl::format("%?", class_line(set, *c));
        if (stats) {
            if (is_drop) {
                text += cl::format("  dropped    %'10?        packets %'14?        bytes\n", c->packets_queued_total,
                                   c->bytes_queued_total);
            } else {
                text += cl::format("  sent       %'10? (%3?%%) packets %'14? (%3?%%) bytes\n", c->packets_sent,
                                   percent(c->packets_sent, packet_sum), c->bytes_sent,
                                   percent(c->bytes_sent, byte_sum));
                // With 120 packets queued in total and 100 sent, this line reports 20 in the
                // queue. The packet counts alone decide whether it appears.
                if (c->packets_queued_total != c->packets_sent)
                    text += cl::format("  in queue   %'10?        packets %'14?        bytes\n",
                                       c->packets_queued_total - c->packets_sent, c->bytes_queued_total - c->bytes_sent);
            }
            text += "\n";
            // Clearing happens only together with stats, and only for classes that passed the
            // pattern and traffic tests, so counters that were not displayed are kept.
            if (clear) {
                if (is_drop) {
                    c->packets_queued_total = 0;
                    c->bytes_queued_total = 0;
                } else {
                    // The backlog must survive clearing: 120 queued and 100 sent become 20 and 0,
                    // still 20 waiting. Subtract before the sent counters are zeroed; zeroing both
                    // totals would make the unsigned difference wrap when the waiting packets are
                    // sent.
                    c->packets_queued_total -= c->packets_sent;
                    c->bytes_queued_total -= c->bytes_sent;
                }
                c->packets_sent = 0;
                c->bytes_sent = 0;
            }
        }
        cl::trace_write(out, text);
    }
    // The overflow counters belong to the set, so this line does not depend on the pattern.
    if (stats && (show_all || set.overflow_packets != 0))
        cl::trace_format(out, "queue overflow %'8?        packets %'14?        bytes\n\n", set.overflow_packets,
                         set.overflow_bytes);
}

void class_stats_table(limit_set& set, cl::tracer* out)
{
    std::string text = "class          tx#   txb  qtx#  qtxb  wgt  cwgt  awin  rx/s wquot  wlaw cons   delay ac\n\n";
    for (const traffic_class* c : set.classes) {
        if (c == &set.drop)
            continue;
        // A class that copies its delay counts as automatic when the class it copies from is;
        // delay_source may be null and is tested first.
        const bool automatic = c->delay_auto || (c->delay_source && c->delay_source->delay_auto);
        text += cl::format("%-12?", c->name);
        text += cl::format(" %5? %5? %5? %5?", units(c->packets_sent, true), units(c->bytes_sent, false),
                           units(c->packets_queued_total - c->packets_sent, true),
                           units(c->bytes_queued_total - c->bytes_sent, false));
        text += cl::format(" %4? %5? %5? %5?", c->weight, units(c->cwgt, true), units(c->awin, false),
                           units(c->rx_rate, false));
        text += cl::format(" %,5.2?", c->wquot);
        // The average of the wlaw samples; a class without samples shows 0 instead of dividing by
        // zero.
        text += cl::format(" %5? %4?", units(c->wlaw_count ? c->wlaw_sum / c->wlaw_count : 0, false), c->cons);
        text += cl::format(" %,7.3?", c->delay);
        text += cl::format(" %?%?\n", automatic ? "A" : " ", c->delay_copy_name.empty() ? " " : "C");
    }
    cl::trace_write(out, text);
}

void firewall_stats_print(limit_set& set, cl::tracer* out, bool always_show, bool clear, bool firewall)
{
    // Returning here also skips the clearing below, so nothing is reset without having been
    // displayed.
    if (!always_show && !drop_has_traffic(set))
        return;
    std::string text;
    if (firewall)
        text += cl::format("Firewall statistics               sent       rcvd     bytes sent     bytes rcvd\n"
                           "Total                       %'10? %'10? %'14? %'14?\n\n",
                           set.drop.packets_queued_total, set.drop.packets_sent, set.drop.bytes_queued_total,
                           set.drop.bytes_sent);
    uint32_t written = 0;
    for (traffic_filter& f : set.filters) {
        if (firewall && f.cls != &set.drop)
            continue;
        if (!f.tx_matches && !f.rx_matches)
            continue;
        // Repeats the heading before the 1st, 11th, 21st filter written. The counter advances only
        // for filters that pass both tests, so skipped filters do not shift the headings.
        if (written++ % 10 == 0)
            text += "Filter statistics                 sent       rcvd\n";
        text += cl::format("%?\n                            %'10? %'10?\n", f.text, f.tx_matches, f.rx_matches);
        if (clear)
            f.tx_matches = f.rx_matches = 0;
    }
    if (!firewall) {
        text += cl::format("\nno match                    %'10? %'10?\n", set.tx_no_match, set.rx_no_match);
        if (clear)
            set.tx_no_match = set.rx_no_match = 0;
    }
    text += "\n";
    cl::trace_write(out, text);
}

void filter_list_print(limit_set& set, cl::tracer* out)
{
    std::string text;
    for (size_t i = 0; i < set.filters.size(); ++i) {
        const traffic_filter& f = set.filters[i];
        // A filter switched off shows "-" in both direction columns, whatever its not_rx and
        // not_tx flags say.
        const char* rx = !f.off && !f.not_rx ? "r" : "-";
        const char* tx = !f.off && !f.not_tx ? "t" : "-";
        const char* set_flag = f.set && !set.is_limit ? "c" : "-";
        text += cl::format("%2? %?%?%?  %?\n", i, rx, tx, set_flag, f.text);
    }
    cl::trace_write(out, text);
}
