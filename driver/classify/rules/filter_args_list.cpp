// filter_args_list.cpp: the argument parsers of the conditions on port
// lists, address lists, IP lists, IP and Ethernet protocols, a class, and
// program or layer-7 protocol names.
#include <memory>
#include <set>
#include <string>

#include "common/format/tformat.h"
#include "common/scan/net_scanners.h"
#include "common/table/token.h"
#include "common/text/scanners.h"
#include "driver/classify/lists/prog_table.h"
#include "driver/classify/rules/filter_args.h"
#include "driver/classify/rules/list_args.h"
#include "driver/classify/rules/rule_address.h"
#include "driver/classify/rules/rule_connection.h"
#include "driver/classify/rules/rule_header.h"

namespace {

using parse_args = const char16_t*&;

// One range makes the plain rule, any other number the list rule.
template <typename Single, typename Multi>
void parse_ports(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    // The parsers here share one pattern: settle the negation, read the argument through the
    // caller's cursor, and append a rule only after everything has been read. A failure therefore
    // sets the error flag and leaves the filter without a half-built condition.
    const bool neg = filter_arg_begin(c, n);
    std::vector<u32_range> ranges;
    if (!parse_list_arg(out, c, ranges)) {
        e = true;
        return;
    }
    // "80" gives a single rule with bounds 80 and 80, "80-90" one with 80 and 90, while "80,443"
    // needs the list rule.
    if (ranges.size() == 1)
        filter_arg_add(f, std::make_unique<Single>(ranges[0].lower, ranges[0].upper), neg);
    else
        filter_arg_add(f, std::make_unique<Multi>(std::move(ranges)), neg);
}

template <typename R>
void parse_addresses(cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e, const char* message)
{
    const bool neg = filter_arg_begin(c, n);
    // Taken behind the blanks and any "!", so the message quotes the argument itself. The cursor
    // cannot serve for that, as the scanner may have moved it before failing.
    const char16_t* start = c;
    std::vector<cl::dual_ip_net> nets;
    if (!cl::parse_ip_net_list(c, nets, false))
        return filter_arg_fail(out, message, start, e);
    std::vector<address_mask> entries;
    // Each scanned network becomes an address and mask pair; the mask is wrapped as an address so
    // that both have the same 16-byte form.
    for (const cl::dual_ip_net& net : nets)
        entries.push_back(address_mask{net.address, cl::dual_ip_adr{net.mask}});
    filter_arg_add(f, std::make_unique<R>(std::move(entries)), neg);
}

void parse_rule_source_ip(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    parse_addresses<rule_source_ip>(out, f, c, n, e, "invalid source ip address/mask list '%?'.\n");
}
void parse_rule_dest_ip(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    parse_addresses<rule_dest_ip>(out, f, c, n, e, "invalid destination ip address/mask list '%?'.\n");
}
void parse_rule_local_ip(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    parse_addresses<rule_local_ip>(out, f, c, n, e, "invalid local ip address/mask list '%?'.\n");
}
void parse_rule_remote_ip(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    parse_addresses<rule_remote_ip>(out, f, c, n, e, "invalid remote ip address/mask list '%?'.\n");
}

template <typename R>
void parse_iplist(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    const char16_t* start = c;
    std::u16string name;
    // A comma ends the name as well as a blank does, so a name containing either has to be quoted.
    // Quotes are stripped before the test for emptiness, which makes "" an invalid name.
    if (!cl::next_token(c, u", \t", cl::token_quotes_group | cl::token_strip_quotes, name) || name.empty()) {
        // A failed token may already have moved the cursor; it goes back to the start of the
        // argument.
        c = start;
        return filter_arg_fail(out, "invalid iplist name '%?'.\n", start, e);
    }
    // A list not loaded gives a condition without a list; reloads renew it.
    filter_arg_add(f, std::make_unique<R>(iplist_acquire(name)), neg);
}

void parse_rule_ip_prot(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    const char16_t* start = c;
    std::vector<uint32_t> list;
    if (!cl::parse_ip_protocol_list(c, list) || list.empty())
        return filter_arg_fail(out, "invalid ip protocol '%?'.\n", start, e);
    // One protocol uses the plain rule with equal bounds, for example 17 to 17. Several become
    // ranges of one value each, so "6,17" is stored as 6 to 6 and 17 to 17.
    if (list.size() == 1) {
        filter_arg_add(f, std::make_unique<rule_ip_prot>(list[0], list[0]), neg);
        return;
    }
    std::vector<u32_range> protocols;
    for (uint32_t p : list)
        protocols.push_back(u32_range{p, p});
    filter_arg_add(f, std::make_unique<rule_ip_multi_prot>(std::move(protocols)), neg);
}

void parse_rule_eth_multi_prot(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    const char16_t* start = c;
    std::vector<cl::port_range> list;
    // Ethernet protocols are read with the port range scanner, so they accept the same list and
    // range syntax. Unlike ports, a single range also goes into the list rule.
    if (!cl::parse_port_range_list(c, list) || list.empty())
        return filter_arg_fail(out, "invalid eth protocol range '%?'.\n", start, e);
    std::vector<u32_range> ranges;
    for (const cl::port_range& r : list)
        ranges.push_back(u32_range{r.first, r.second});
    filter_arg_add(f, std::make_unique<rule_eth_multi_prot>(std::move(ranges)), neg);
}

void parse_rule_class(limit_set& set, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    const char16_t* start = c;
    std::u16string name;
    // Here a comma does not end the name, unlike for the IP lists, so class names may contain
    // commas without being quoted.
    if (!cl::next_token(c, u" \t", cl::token_quotes_group | cl::token_strip_quotes, name) || name.empty()) {
        c = start;
        return filter_arg_fail(out, "invalid class name '%?'.\n", start, e);
    }
    // The name is resolved to a class now and not when packets arrive, so the classes of the set
    // must be loaded before its filters. A filter naming a class that comes later fails.
    traffic_class* cls = limit_set_find_class(set, name);
    if (!cls) {
        // This message quotes the parsed name alone, as the token itself was well formed; the
        // cursor stays behind it.
        cl::trace_format(out, "class name not found '%?'.\n", name);
        e = true;
        return;
    }
    filter_arg_add(f, std::make_unique<rule_class>(cls, &set.default_class), neg);
}

template <typename R>
void parse_prog(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    std::set<std::string> names;
    // The names are collected in a set, so a program listed twice counts once. The name parser is
    // given the tracer for its messages, and here only the flag is set.
    if (!parse_name_list(c, names, true, out)) {
        e = true;
        return;
    }
    // The lookup result is not tested for names without a match, so this parser raises an error
    // only for a list it cannot read.
    const prog_bit_set programs = prog_set_to_bits(names, out, false);
    // Copies the program set bit by bit into the form the rule takes, sized to the same number of
    // ids so that no id falls outside.
    id_bits bits(uint32_t(programs.size()));
    for (uint32_t id = 0; id < programs.size(); ++id)
        if (programs.test(id))
            bits.set(id);
    filter_arg_add(f, std::make_unique<R>(std::move(bits)), neg);
}

void parse_rule_l7_prot(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    std::set<std::string> names;
    if (!parse_name_list(c, names, true, out)) {
        e = true;
        return;
    }
    id_bits bits(l7_bits);
    // The first name that cannot be resolved rejects the whole condition, and bits already set are
    // discarded with the local variable. The set is sorted, so with several bad names the one
    // reported need not be the first in the line.
    for (const std::string& name : names)
        if (!l7_prot_name_to_bits(out, bits, name, false)) {
            e = true;
            return;
        }
    filter_arg_add(f, std::make_unique<rule_l7_prot>(std::move(bits)), neg);
}

// Joins a keyword to its parser. The keyword is a view of a string literal, which lives as long as
// the program.
struct member {
    std::u16string_view keyword;
    filter_arg_parser parser;
};

// The order of the rows does not matter while the keywords differ, since whole keywords are
// compared: "s" does not match "sport" or "s-iplist". A port row names two rule types, for one
// range and for a list; swapping them would not suit their constructors.
const member members[] = {
    {u"class", parse_rule_class},
    {u"ethp", parse_rule_eth_multi_prot},
    {u"s", parse_rule_source_ip},
    {u"d", parse_rule_dest_ip},
    {u"l", parse_rule_local_ip},
    {u"r", parse_rule_remote_ip},
    {u"s-iplist", parse_iplist<rule_source_iplist>},
    {u"d-iplist", parse_iplist<rule_dest_iplist>},
    {u"l-iplist", parse_iplist<rule_local_iplist>},
    {u"r-iplist", parse_iplist<rule_remote_iplist>},
    {u"p", parse_rule_ip_prot},
    {u"udp-sport", parse_ports<rule_udp_sport, rule_udp_multi_sport>},
    {u"udp-dport", parse_ports<rule_udp_dport, rule_udp_multi_dport>},
    {u"udp-lport", parse_ports<rule_udp_lport, rule_udp_multi_lport>},
    {u"udp-rport", parse_ports<rule_udp_rport, rule_udp_multi_rport>},
    {u"udp-prog", parse_prog<rule_udp_prog>},
    {u"tcp-sport", parse_ports<rule_tcp_sport, rule_tcp_multi_sport>},
    {u"tcp-dport", parse_ports<rule_tcp_dport, rule_tcp_multi_dport>},
    {u"tcp-lport", parse_ports<rule_tcp_lport, rule_tcp_multi_lport>},
    {u"tcp-rport", parse_ports<rule_tcp_rport, rule_tcp_multi_rport>},
    {u"tcp-prog", parse_prog<rule_tcp_prog>},
    {u"sport", parse_ports<rule_sport, rule_multi_sport>},
    {u"dport", parse_ports<rule_dport, rule_multi_dport>},
    {u"lport", parse_ports<rule_lport, rule_multi_lport>},
    {u"rport", parse_ports<rule_rport, rule_multi_rport>},
    {u"prog", parse_prog<rule_prog>},
    {u"l7-prot", parse_rule_l7_prot},
};

}  // namespace

// A null result means the keyword takes no argument from this table. The numeric table is searched
// before this one, so a keyword entered in both would never reach its row here.
filter_arg_parser find_list_arg_parser(std::u16string_view keyword)
{
    for (const member& m : members)
        if (m.keyword == keyword)
            return m.parser;
    return nullptr;
}
