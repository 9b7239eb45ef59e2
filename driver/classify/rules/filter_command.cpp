// filter_command.cpp: the filter subcommand and the statistics subcommands
// of a class set. Every change is checked whole before the filter vector is
// touched, then the lists are rebuilt and the filters saved.
#include "driver/classify/rules/filter_command.h"

#include <string>
#include <string_view>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/text/char_class.h"
#include "common/text/number_scan.h"
#include "common/text/scanners.h"
#include "driver/classify/rules/class_set_ini.h"
#include "driver/classify/rules/class_stats.h"
#include "driver/classify/rules/filter_line.h"
#include "driver/control/command_text.h"

namespace {

// A position; quoted is the text from start over what the scanner consumed.
// A number that does not fit 32 bits is a position past every filter, never
// its low bits (4294967296 is not position 0).
bool read_position(const char16_t*& cursor, const char16_t* start, uint32_t& position, std::u16string_view& quoted)
{
    bool too_big = false;
    // The result is returned as the scanner gave it, even for an oversized number. When that
    // result is true, the callers get past their "bad value" message and refuse the position by
    // their range test instead.
    const bool ok = cl::parse_uint32_w(cursor, position, too_big);
    quoted = std::u16string_view(start, size_t(cursor - start));
    if (too_big)
        position = 0xFFFFFFFFu;
    return ok;
}

void quote(cl::tracer* out, const char* message, std::u16string_view quoted)
{
    // The '%.*?' in the message takes two arguments, the length and then the text. The length is
    // needed because the view ends inside the command line, not at its terminator.
    cl::basic_tformat(out, message).add(int(quoted.size()), quoted);
}

// Parses the rest as a filter line; false (the parser's messages written)
// when it does not hold.
bool parse_line(limit_set& set, const char16_t* line, cl::tracer* out, traffic_filter& filter, bool& print)
{
    // filter_parse sets this flag but does not clear it, so it must start as false.
    print = false;
    return filter_parse(set, line, out, filter, print);
}

// The common end of each accepted change. The lists are rebuilt first, so printing and saving come
// after they match the filter vector again.
void finish(limit_set& set, cl::tracer* out, bool print)
{
    limit_set_build_filter_lists(set);
    if (print)
        filter_list_print(set, out);
    limit_set_save_filters(set, out);
}

}  // namespace

void limit_filter_command(limit_set& set, const char16_t* text, cl::tracer* out)
{
    const char16_t* cur = text;
    const std::u16string_view word = command_word(cur);
    // With no word after "filter" the command just lists, and nothing is rebuilt or saved.
    if (word.empty()) {
        filter_list_print(set, out);
        return;
    }
    // Taken before any change; the position tests below refer to this number.
    const uint32_t count = uint32_t(set.filters.size());
    traffic_filter filter;
    bool print = false;
    if (word == u"-A") {
        if (!parse_line(set, cur, out, filter, print))
            return;
        // The vector takes its own copy, after which the local record gives up its share of the
        // rules.
        set.filters.push_back(filter);
        filter.release();
        cl::trace_write(out, "filter appended at the end.\n");
        finish(set, out, print);
        return;
    }
    if (word == u"-I" || word == u"-R" || word == u"-D") {
        // The exact comparison above leaves I, R or D here, so the narrowing loses nothing.
        const char op = char(word[1]);
        cl::skip_class(cur, cl::cc_space);
        uint32_t position = 0;
        std::u16string_view quoted;
        // The second argument is a copy of the cursor made before the scanner moves the first,
        // which is a reference; the quoted text therefore starts at the number.
        if (!read_position(cur, cur, position, quoted)) {
            quote(out, op == 'I' ? "bad value '%.*?' for filter -I.\n"
                       : op == 'R' ? "bad value '%.*?' for filter -R.\n"
                                   : "bad value '%.*?' for filter -D.\n",
                  quoted);
            return;
        }
        // Inserting may also name the place behind the last filter, while -R and -D need an
        // existing one. With three filters, -I 3 appends and -R 3 is refused; with none, -I 0 is
        // the one position accepted.
        if (op == 'I' ? position > count : position >= count) {
            quote(out, "filter position '%.*?' is too high.\n", quoted);
            return;
        }
        if (op == 'D') {
            // The share is dropped while the element still exists; the filters behind it then move
            // down by one position.
            set.filters[position].release();
            set.filters.erase(set.filters.begin() + position);
            cl::trace_format(out, "filter at position %? deleted.\n", position);
            finish(set, out, false);
            return;
        }
        // Read before the vector is touched, so a line with an error leaves the old filter in
        // place for -R and shifts nothing for -I.
        if (!parse_line(set, cur, out, filter, print))
            return;
        if (op == 'I') {
            set.filters.insert(set.filters.begin() + position, filter);
            cl::trace_format(out, "filter inserted at position %?.\n", position);
        } else {
            set.filters[position] = filter;   // the old copy's share dropped, counters from 0
            cl::trace_format(out, "filter at position %? replaced.\n", position);
        }
        filter.release();
        finish(set, out, print);
        return;
    }
    if (word == u"-M") {
        cl::skip_class(cur, cl::cc_space);
        uint32_t from = 0, to = 0;
        std::u16string_view quoted_from, quoted_to;
        if (!read_position(cur, cur, from, quoted_from)) {
            quote(out, "bad source value '%.*?' for filter -M.\n", quoted_from);
            return;
        }
        // Saved before the blanks are skipped, so the quoted destination includes the blanks in
        // front of it.
        const char16_t* to_start = cur;
        cl::skip_class(cur, cl::cc_space);
        if (!read_position(cur, to_start, to, quoted_to)) {
            quote(out, "bad destination value '%.*?' for filter -M.\n", quoted_to);
            return;
        }
        if (from >= count) {
            quote(out, "filter position '%.*?' is too high.\n", quoted_from);
            return;
        }
        // The destination is the final position, so unlike -I it may not equal the count. Moving 1
        // to 3 among A B C D leaves A C D after the erase, and the insert at 3, now the end, gives
        // A C D B.
        if (to >= count) {
            quote(out, "filter position '%.*?' is too high.\n", quoted_to);
            return;
        }
        // The copy must be made before the release, as it keeps the rules and counters while the
        // element is out of the vector.
        traffic_filter moved = set.filters[from];   // counters move with it
        set.filters[from].release();
        set.filters.erase(set.filters.begin() + from);
        set.filters.insert(set.filters.begin() + to, moved);
        moved.release();
        cl::trace_format(out, "filter moved from position %? to %?.\n", from, to);
        finish(set, out, false);
        return;
    }
    quote(out, "filter command '%.*?' unrecognized, use -A, -I, -M, -R or -D.\n", word);
}

void class_stats_command(limit_set& set, const char16_t* text, cl::tracer* out)
{
    const char16_t* cur = text;
    bool clear = false, have_name = false;
    std::u16string pattern;
    // Options and the name may come in any order. Nothing is printed or cleared until each word
    // has been accepted, because an error returns from inside the loop.
    for (;;) {
        const std::u16string_view word = command_word(cur);
        if (word.empty())
            break;
        if (word[0] == u'-') {
            // The message quotes the option without its dash. A lone "-" gives an empty option and
            // is refused too.
            const std::u16string_view option = word.substr(1);
            if (option != u"clear") {
                quote(out, "unrecognized option '%.*?'.\n", option);
                return;
            }
            clear = true;
            continue;
        }
        if (have_name) {
            cl::trace_write(out, "you may specify only one class name2 or wildcard.\n");
            return;
        }
        have_name = true;
        // Copied into a string of its own; without a name the pattern stays empty and is passed on
        // like that.
        pattern = word;
    }
    cl::trace_format(out, "%?; txspeed = %?, max_queue_size = %'?\n\n", shaping_state_text(set.port.info, true, stat_keeper_tx_fixed(set.port)),
                     stat_keeper_tx_speed(set.port), port_max_queue_size(set.port));
    class_stats_print(set, pattern, out, clear, true, true);
}

void filter_stats_command(limit_set& set, const char16_t* text, cl::tracer* out, bool firewall)
{
    const char16_t* cur = text;
    bool clear = false;
    for (;;) {
        const std::u16string_view word = command_word(cur);
        if (word.empty())
            break;
        if (word != u"-clear") {
            quote(out, "unrecognized option '%.*?'.\n", word);
            // An unknown word ends the reading but not the command: the statistics are still
            // printed, and a "-clear" read before that word still counts.
            break;
        }
        clear = true;
    }
    firewall_stats_print(set, out, true, clear, firewall);
}
