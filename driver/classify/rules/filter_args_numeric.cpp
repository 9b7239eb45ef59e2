// filter_args_numeric.cpp: the argument parsers of the conditions on a
// number, a range, two numbers, a number or flag list, a direction word or a
// list of ICMP types.
#include <bitset>
#include <memory>

#include "common/table/token.h"
#include "common/text/char_class.h"
#include "common/text/scanners.h"
#include "driver/classify/rules/filter_args.h"
#include "driver/classify/rules/rule_connection.h"
#include "driver/classify/rules/rule_header.h"

namespace {

using parse_args = const char16_t*&;

// A number of any prefix form that fits 32 bits (a negative one down to
// -2^31, as its two's complement); a larger one is refused, never cut to its
// low bits.
bool read_u32(const char16_t*& cursor, uint32_t& out)
{
    bool too_big = false;
    // The scanner reports an oversized number through too_big apart from its result, so both are
    // tested. The value in out counts only after true, and the callers use their own saved start,
    // not the cursor, as the beginning of the text in a message.
    return cl::parse_uint32_w(cursor, out, too_big) && !too_big;
}

// Decimal digits only, fitting 32 bits.
bool read_decimal_u32(const char16_t*& cursor, uint32_t& out)
{
    uint64_t v = 0;
    const char16_t* p = cursor;
    // The limit is tested after each digit, so v never exceeds 0xFFFFFFFF before the next
    // multiplication and the 64-bit arithmetic cannot wrap. For 4294967296, v is 429496729 after
    // nine digits, then 4294967296 after the tenth, and the number is refused. The cursor is moved
    // at the end, so a refusal leaves it where it was.
    for (; cl::has_class(*p, cl::cc_digit); ++p) {
        v = v * 10 + uint64_t(*p - u'0');
        if (v > 0xFFFFFFFFu)
            return false;
    }
    // Without one digit at least there is no number; otherwise an empty argument would pass as 0.
    if (p == cursor)
        return false;
    cursor = p;
    out = uint32_t(v);
    return true;
}

// A number with an upper bound; the message on failure or a larger value.
template <typename R>
void number_rule(cl::tracer* out, traffic_filter& filter, const char16_t*& cursor, bool negate, bool& error,
                 uint32_t most, const char* message)
{
    // The begin step gets both the cursor and the negation of the line, so start is taken after it
    // and neg, not negate, goes to the filter. The other parsers here keep the same order.
    const bool neg = filter_arg_begin(cursor, negate);
    const char16_t* start = cursor;
    uint32_t v = 0;
    // The bound is inclusive: with most = 8 the value 8 passes and 9 fails. A negative number
    // arrives as its two's complement, so -1 is 4294967295 and fails each bound smaller than that.
    if (!read_u32(cursor, v) || v > most)
        return filter_arg_fail(out, message, start, error);
    // The rule is built and added after the last check, so a refused argument adds nothing to the
    // filter.
    filter_arg_add(filter, std::make_unique<R>(v), neg);
}

// A 32-bit range whose bounds lie in [least, most].
template <typename R>
void range_rule(cl::tracer* out, traffic_filter& filter, const char16_t*& cursor, bool negate, bool& error,
                uint32_t least, uint32_t most, const char* message, bool count_consumed = false)
{
    const bool neg = filter_arg_begin(cursor, negate);
    const char16_t* start = cursor;
    uint32_t lo = 0, hi = 0;
    // The lower bound is tested against least and the upper against most, both inclusive. With 8
    // and 65535 as limits, lo = 7 or hi = 65536 fails, while 8 to 65535 passes.
    if (!cl::parse_port_range(cursor, lo, hi) || lo < least || hi > most) {
        // This flag must agree with the message: '%.*?' takes a length and a text, so it needs the
        // call that receives both start and cursor, while '%?' goes with the call that receives
        // start alone.
        if (count_consumed)
            return filter_arg_fail_n(out, message, start, cursor, error);
        return filter_arg_fail(out, message, start, error);
    }
    filter_arg_add(filter, std::make_unique<R>(lo, hi), neg);
}

// As range_rule, but the bounds stay 64 bits wide up to the constructor and no limits are applied
// beyond what the scanner itself accepts.
template <typename R>
void range64_rule(cl::tracer* out, traffic_filter& filter, const char16_t*& cursor, bool negate, bool& error,
                  const char* message)
{
    const bool neg = filter_arg_begin(cursor, negate);
    const char16_t* start = cursor;
    uint64_t lo = 0, hi = 0;
    if (!cl::parse_range64(cursor, lo, hi))
        return filter_arg_fail(out, message, start, error);
    filter_arg_add(filter, std::make_unique<R>(lo, hi), neg);
}

// Turns a list of numbers into a set with one bit for each value from 0 to 255. Order and
// duplicates are lost: 2, 4 and 2 again give bits 2 and 4.
template <typename R>
void options_rule(cl::tracer* out, traffic_filter& filter, const char16_t*& cursor, bool negate, bool& error,
                  const char* message)
{
    const bool neg = filter_arg_begin(cursor, negate);
    const char16_t* start = cursor;
    std::vector<uint32_t> list;
    if (!cl::parse_uint_list(cursor, list))
        return filter_arg_fail(out, message, start, error);
    std::bitset<256> kinds;
    for (uint32_t v : list) {
        // Must come before set(), which throws std::out_of_range for a position of 256 or more.
        // One bad value refuses the whole list, since the rule is added after the loop.
        if (v > 255)
            return filter_arg_fail(out, message, start, error);
        kinds.set(v);
    }
    filter_arg_add(filter, std::make_unique<R>(kinds), neg);
}

// Each use defines one parser with the signature the keyword table needs; the class set goes
// unused and stays unnamed. The message must use the plain '%?' form, because count_consumed keeps
// its default of false.
#define RANGE(name, rule, least, most, msg)                                                                   \
    void parse_rule_##name(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e) \
    {                                                                                                          \
        range_rule<rule>(out, f, c, n, e, least, most, msg);                                                  \
    }
#define RANGE64(name, rule, msg)                                                                              \
    void parse_rule_##name(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e) \
    {                                                                                                          \
        range64_rule<rule>(out, f, c, n, e, msg);                                                             \
    }
// Here most is a single inclusive upper bound, with no lower one; zero is accepted.
#define NUMBER(name, rule, most, msg)                                                                         \
    void parse_rule_##name(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e) \
    {                                                                                                          \
        number_rule<rule>(out, f, c, n, e, most, msg);                                                        \
    }

// As an upper bound this switches the test off, since no uint32_t is greater.
constexpr uint32_t all = 0xFFFFFFFFu;

// Several limits are the widths of the header fields: 255 for eight bits, 63 for six, 7 for three,
// 4095 for twelve. The UDP length starts at 8 because the UDP header alone takes eight bytes. A
// least of 0 refuses nothing, the bounds being unsigned.
RANGE(ttl, rule_ttl, 0, 255, "invalid ip ttl range '%?'.\n")
RANGE(length, rule_length, 0, all, "invalid ip length range '%?'.\n")
RANGE(data_length, rule_data_length, 0, all, "invalid ip data length range '%?'.\n")
RANGE(ihl, rule_ihl, 0, all, "invalid ip header length range '%?'.\n")
RANGE(dscp, rule_dscp, 0, 63, "invalid dscp range '%?'.\n")
RANGE(vlan_prio, rule_vlan_prio, 0, 7, "invalid vlan-prio range '%?'.\n")
RANGE(vlan_id, rule_vlan_id, 0, 4095, "invalid vlan-id range '%?'.\n")
RANGE(udp_length, rule_udp_length, 8, 65535, "invalid udp length range '%?'.\n")
RANGE(tcp_length, rule_tcp_length, 0, all, "invalid tcp length range '%?'.\n")
RANGE(thl, rule_thl, 0, all, "invalid tcp header length range '%?'.\n")
RANGE(tcp_connections, rule_tcp_connections, 0, all, "invalid tcp connections range '%?'.\n")
RANGE64(udp_vol, rule_udp_vol, "invalid udp sequence range '%?'.\n")
RANGE64(udp_cnt, rule_udp_cnt, "invalid udp packet count range '%?'.\n")
RANGE64(tcp_seq, rule_tcp_seq, "invalid tcp sequence range '%?'.\n")
RANGE64(tcp_cnt, rule_tcp_cnt, "invalid tcp packet count range '%?'.\n")
NUMBER(tcp_session, rule_tcp_session, 8, "invalid tcp-session state '%?'.\n")
NUMBER(tcp_session_dadr, rule_tcp_session_dadr, 7, "invalid tcp-session-dadr state '%?'.\n")
NUMBER(tcp_length_lt_mss_and, rule_tcp_length_lt_mss_and, all, "invalid tcp length '%?'.\n")

void parse_rule_tos(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    const char16_t* start = c;
    uint32_t v = 0;
    if (!read_u32(c, v) || v > 255)
        return filter_arg_fail(out, "invalid ip tos value '%?'.\n", start, e);
    // One number is read, not a range, and it fills both constructor arguments.
    filter_arg_add(f, std::make_unique<rule_tos>(v, v), neg);
}

void parse_rule_pid(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    const char16_t* start = c;
    uint32_t v = 0;
    if (!read_u32(c, v))
        return filter_arg_fail(out, "invalid process ID '%?'.\n", start, e);
    // The cast gives a negative number back as it was typed: -1 is read as 4294967295 and becomes
    // -1 again.
    filter_arg_add(f, std::make_unique<rule_pid>(int32_t(v)), neg);
}

void parse_rule_data_length_lt_mss_and(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    const char16_t* start = c;
    uint32_t v = 0;
    if (!read_u32(c, v))
        return filter_arg_fail_n(out, "invalid data length '%.*?'.\n", start, c, e);
    filter_arg_add(f, std::make_unique<rule_data_length_lt_mss_and>(v), neg);
}

void parse_rule_icmp_length(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    // The final true belongs to the '%.*?' in the message; the two must be changed together.
    range_rule<rule_icmp_length>(out, f, c, n, e, 0, all, "invalid icmp length range '%.*?'.\n", true);
}

void parse_rule_ip_options(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    options_rule<rule_ip_options>(out, f, c, n, e, "invalid ip-option list '%?'.\n");
}

void parse_rule_tcp_options(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    options_rule<rule_tcp_options>(out, f, c, n, e, "invalid tcp-option list '%?'.\n");
}

void parse_rule_tcp_flags(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    const char16_t* start = c;
    uint8_t mask = 0, value = 0;
    // The mask comes first, then blanks, then the value. The chain stops at the first step that
    // fails, so a bad mask leaves the value unread, and without a separator the argument is
    // refused.
    if (!cl::parse_tcp_flags(c, mask) || !cl::skip_class(c, cl::cc_space) || !cl::parse_tcp_flags(c, value))
        return filter_arg_fail(out, "invalid tcp flags '%?'.\n", start, e);
    filter_arg_add(f, std::make_unique<rule_tcp_flags>(mask, value), neg);
}

void parse_rule_tcp_initiated(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    const char16_t* start = c;
    // The word runs to the next blank and is compared whole and case-sensitively, so "TX" or "rx,"
    // is refused, as is an empty word.
    cl::skip_to_char_class(c, cl::cc_space);
    const std::u16string_view word(start, size_t(c - start));
    if (word != u"tx" && word != u"rx")
        return filter_arg_fail(out, "invalid tcp-initiated direction '%?'.\n", start, e);
    // The direction is stored as 1 for rx and 0 for tx; the check above has left no third case.
    filter_arg_add(f, std::make_unique<rule_tcp_initiated>(word == u"rx" ? 1 : 0), neg);
}

void parse_rule_rand(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    const char16_t* start = c;
    uint32_t divisor = 0, threshold = 0;
    // A divisor of 0 is refused here, before a rule can hold it. The divisor may have any prefix
    // form but the threshold is plain decimal: "0x10" as threshold is read as 0, the cursor stops
    // at the x, and the line parser then refuses the line there as an unrecognized statement.
    if (!read_u32(c, divisor) || divisor == 0 || !cl::skip_class(c, cl::cc_space) ||
        !read_decimal_u32(c, threshold))
        return filter_arg_fail(out, "invalid random number value '%?'.\n", start, e);
    filter_arg_add(f, std::make_unique<rule_rand>(divisor, threshold), neg);
}

// Shared by both ICMP keywords; family selects the rule type and its entry type at compile time,
// while the checks and the message are the same for 4 and 6.
template <int family>
void icmp_types(cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    const bool neg = filter_arg_begin(c, n);
    const char16_t* start = c;
    std::vector<cl::value_mask> list;
    const bool ok = cl::parse_value_mask_list(c, list);
    // An empty list is refused even when the scanner accepts it, so the rule built below has one
    // entry at least.
    if (!ok || list.empty())
        return filter_arg_fail_n(out, "invalid icmp types '%.*?'.\n", start, c, e);
    std::vector<typename rule_icmp_type_base<family>::entry> entries;
    for (const cl::value_mask& v : list) {
        // A second number of 0xFFFFFFFF is let through as a special value and stored as -1; any
        // other must fit 0 to 255. So {8, 0xFFFFFFFF} becomes {8, -1}, {3, 4} stays {3, 4}, and
        // {3, 256} refuses the whole list.
        if (v.first > 255 || (v.second != 0xFFFFFFFFu && v.second > 255))
            return filter_arg_fail_n(out, "invalid icmp types '%.*?'.\n", start, c, e);
        entries.push_back({int32_t(v.first), v.second == 0xFFFFFFFFu ? -1 : int32_t(v.second)});
    }
    filter_arg_add(f, std::make_unique<rule_icmp_type_base<family>>(std::move(entries)), neg);
}

void parse_rule_icmp_type(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    icmp_types<4>(out, f, c, n, e);
}

void parse_rule_icmpv6_type(limit_set&, cl::tracer* out, traffic_filter& f, parse_args c, bool n, bool& e)
{
    icmp_types<6>(out, f, c, n, e);
}

// One table row: the keyword without its leading dash, and the parser called with the cursor just
// behind it.
struct member {
    std::u16string_view keyword;
    filter_arg_parser parser;
};

// Keywords are compared whole, so the order of the rows does not matter and "tcp-length" cannot
// catch "tcp-length-lt-mss-and". A new parser is reachable through this lookup after it has a row
// here.
const member members[] = {
    {u"rand", parse_rule_rand},
    {u"tos", parse_rule_tos},
    {u"ttl", parse_rule_ttl},
    {u"length", parse_rule_length},
    {u"data-length", parse_rule_data_length},
    {u"ihl", parse_rule_ihl},
    {u"ip-opt", parse_rule_ip_options},
    {u"dscp", parse_rule_dscp},
    {u"vlan-prio", parse_rule_vlan_prio},
    {u"vlan-id", parse_rule_vlan_id},
    {u"udp-length", parse_rule_udp_length},
    {u"udp-vol", parse_rule_udp_vol},
    {u"udp-cnt", parse_rule_udp_cnt},
    {u"tcp-length", parse_rule_tcp_length},
    {u"tcp-length-lt-mss-and", parse_rule_tcp_length_lt_mss_and},
    {u"thl", parse_rule_thl},
    {u"tcp-flags", parse_rule_tcp_flags},
    {u"tcp-seq", parse_rule_tcp_seq},
    {u"tcp-cnt", parse_rule_tcp_cnt},
    {u"tcp-connections", parse_rule_tcp_connections},
    {u"tcp-session", parse_rule_tcp_session},
    {u"tcp-session-dadr", parse_rule_tcp_session_dadr},
    {u"tcp-initiated", parse_rule_tcp_initiated},
    {u"tcp-opt", parse_rule_tcp_options},
    {u"pid", parse_rule_pid},
    {u"data-length-lt-mss-and", parse_rule_data_length_lt_mss_and},
    {u"icmp-type", parse_rule_icmp_type},
    {u"icmpv6-type", parse_rule_icmpv6_type},
    {u"icmp-length", parse_rule_icmp_length},
};

}  // namespace

filter_arg_parser find_numeric_arg_parser(std::u16string_view keyword)
{
    for (const member& m : members)
        if (m.keyword == keyword)
            return m.parser;
    // Null means the keyword is not in this table; it is no error in itself and no message is
    // written.
    return nullptr;
}
