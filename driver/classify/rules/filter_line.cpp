// filter_line.cpp: the line level of the filter grammar and the table of the
// conditions without an argument; those with one go to their parsers.
#include "driver/classify/rules/filter_line.h"

#include <memory>
#include <string_view>

#include "common/format/tformat.h"
#include "common/table/token.h"
#include "common/text/char_class.h"
#include "driver/classify/rules/filter_args.h"
#include "driver/classify/rules/rule_address.h"
#include "driver/classify/rules/rule_connection.h"
#include "driver/classify/rules/rule_header.h"

namespace {
using make_rule = std::unique_ptr<rule_base> (*)(const stat_info* port);

// The port goes unused here; the parameter is there so that these makers and the ones that need
// the port fit the same function pointer type.
template <typename R>
std::unique_ptr<rule_base> make(const stat_info*)
{
    return std::make_unique<R>();
}
template <typename R>
std::unique_ptr<rule_base> make_port(const stat_info* port)
{
    return std::make_unique<R>(port);
}
// The two IP versions share one rule type and differ in the arguments: 0, 0 here and 1, 1 for
// ipv6.
std::unique_ptr<rule_base> make_ipv4(const stat_info*) { return std::make_unique<rule_ipv6>(0, 0); }
std::unique_ptr<rule_base> make_ipv6(const stat_info*) { return std::make_unique<rule_ipv6>(1, 1); }
// A fixed form of the rule that "-tcp-flags" builds from its typed mask and value.
std::unique_ptr<rule_base> make_syn(const stat_info*) { return std::make_unique<rule_tcp_flags>(syn_mask, syn_value); }

struct keyword {
    std::u16string_view word;
    make_rule maker;
};

// In the order of the grammar's table.
const keyword keywords[] = {
    {u"tx", make<rule_tx>},
    {u"rx", make<rule_rx>},
    {u"bridged", make_port<rule_bridged>},
    {u"wan", make<rule_wan>},
    {u"fw", make<rule_fw>},
    {u"user1", make<rule_user1>},
    {u"force-set-class", make<rule_force_set_class>},
    {u"manual", make<rule_manual>},
    {u"eth", make<rule_eth>},
    {u"ipv4", make_ipv4},
    {u"ipv6", make_ipv6},
    {u"s-mynet", make_port<rule_source_mynet>},
    {u"d-mynet", make_port<rule_dest_mynet>},
    {u"l-mynet", make_port<rule_local_mynet>},
    {u"r-mynet", make_port<rule_remote_mynet>},
    {u"s-bcast", make_port<rule_source_bcast>},
    {u"d-bcast", make_port<rule_dest_bcast>},
    {u"l-bcast", make_port<rule_local_bcast>},
    {u"r-bcast", make_port<rule_remote_bcast>},
    {u"f", make<rule_fragment_offset>},
    {u"mf", make<rule_mf_bit>},
    {u"fragment", make<rule_is_fragment>},
    {u"df", make<rule_df_bit>},
    {u"is-vlan", make<rule_is_vlan>},
    {u"udp-fg-prog", make<rule_udp_fg_prog>},
    {u"tcp-length-lt-mss", make<rule_tcp_length_lt_mss>},
    {u"syn", make_syn},
    {u"tcp-fg-prog", make<rule_tcp_fg_prog>},
    {u"fg-prog", make<rule_fg_prog>},
    {u"bulk", make<rule_bulk>},
    {u"tx-bulk", make<rule_tx_bulk>},
    {u"rx-bulk", make<rule_rx_bulk>},
    {u"highest", make<rule_highest>},
    {u"higher", make<rule_higher>},
    {u"high", make<rule_high>},
    {u"low", make<rule_low>},
};

// A keyword ends at the first other character, so in "-tcp-length-lt-mss!" the "!" stays behind
// for the check further down.
constexpr uint16_t keyword_chars = cl::cc_alnum | cl::cc_minus;
}  // namespace

bool filter_parse(limit_set& set, const char16_t* line, cl::tracer* out, traffic_filter& filter, bool& print)
{
    const char16_t* cur = line;
    cl::skip_class(cur, cl::cc_space);
    // Leading blanks are left out of both the quoted line and the text stored in the filter.
    const char16_t* start = cur;
    filter = traffic_filter{};
    bool negate = false, error = false, have_class = false;
    for (;;) {
        cl::skip_class(cur, cl::cc_space);
        if (!*cur)
            break;
        if (*cur == u'!') {
            // Each "!" toggles, so two in a row cancel out.
            negate = !negate;
            ++cur;
            continue;
        }
        if (*cur != u'-') {
            cl::trace_format(out, "unrecognized statement '%?' in line '%?'.\n", std::u16string_view(cur),
                             std::u16string_view(start));
            return false;
        }
        const char16_t* word_start = ++cur;
        cl::skip_class(cur, keyword_chars);
        const std::u16string_view word(word_start, size_t(cur - word_start));
        if (word == u"c") {
            // A second class is noted as an error, and the check at the end of this pass stops the
            // reading.
            if (have_class) {
                cl::trace_write(out, "class name already specified.\n");
                error = true;
            } else {
                cl::skip_class(cur, cl::cc_space);
                std::u16string name;
                // The quote flags let a name contain blanks, as in "a b"; otherwise a blank or a
                // tab ends it.
                cl::next_token(cur, u" \t", cl::token_quotes_group | cl::token_strip_quotes, name);
                filter.class_name = name;
                have_class = true;
            }
        } else if (word == u"print") {
            // Set as soon as the word is read, so it can be true even when the line fails later;
            // it has a meaning after a true result.
            print = true;
        } else if (filter_arg_parser parse = find_filter_arg_parser(word)) {
            parse(set, out, filter, cur, negate, error);
        } else {
            const keyword* k = nullptr;
            for (const keyword& e : keywords)
                if (e.word == word) {
                    k = &e;
                    break;
                }
            if (!k) {
                cl::trace_format(out, "unknown filter condition '-%?'.\n", word);
                return false;
            }
            std::unique_ptr<rule_base> rule = k->maker(set.port.info);
            rule->neg = negate ? 1 : 0;
            if (word == u"tcp-length-lt-mss") {
                // Its optional "!" behind the keyword toggles once more.
                const char16_t* look = cur;
                cl::skip_class(look, cl::cc_space);
                if (*look == u'!') {
                    rule->neg ^= 1;
                    cur = look + 1;
                }
            }
            filter.add(std::move(rule));
        }
        // Cleared after every word, "-c" and "-print" included, so a "!" in front of those does
        // not carry over to a later condition.
        negate = false;
        if (error)
            return false;
    }
    if (!have_class || filter.class_name.empty()) {
        cl::trace_write(out, "you must specify a destination class name.\n");
        // Does not return yet, so a line lacking both class and conditions gets both messages.
        error = true;
    }
    if (filter.rule_objects().empty()) {
        cl::trace_write(out, "you must specify at least one condition.\n");
        return false;
    }
    if (error)
        return false;
    // The class must already be in the set when the line is read, so the classes have to be
    // declared before the filters that name them.
    traffic_class* cls = limit_set_find_class(set, filter.class_name);
    if (!cls) {
        cl::trace_format(out, "class '%?' not yet declared.\n", filter.class_name);
        return false;
    }
    filter.cls = cls;
    filter.text = start;
    // Comes last because the record now has its rules, class and text.
    traffic_filter_prepare(filter, set.rules_port);
    return true;
}
