// scanners.cpp: the list frame shared by every list scanner, and the item,
// range, protocol, flag and word scanners.
#include "common/text/scanners.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <type_traits>

#include "common/text/char_class.h"
#include "common/text/list_frame.h"
#include "common/text/number_scan.h"

namespace cl {

namespace {

// Reads numbers, ranges, protocol names, TCP flags and words from wide text, mostly by moving a
// caller's cursor. The list scanners hand read_list a lambda that reads one item and says whether
// it was added, dropped, unreadable or rejected. Plain number and range items go through
// read_number, which adds a width check to parse_int_w. Not every scanner puts the cursor back on
// failure, so a caller that wants to try another reading must keep its own copy.
struct protocol_name {
    std::u16string_view name;
    uint32_t number;
};

// Searched in this order; only the lower-case spellings are names.
constexpr protocol_name protocol_names[] = {
    {u"hopopt", 0}, {u"icmp", 1}, {u"igmp", 2}, {u"tcp", 6}, {u"udp", 17}, {u"ipv6", 41},
    {u"ipv6-route", 43}, {u"ipv6-frag", 44}, {u"gre", 47}, {u"esp", 50}, {u"ah", 51},
    {u"icmpv6", 58}, {u"ipv6-nonxt", 59}, {u"ipv6-opts", 60}, {u"pim", 103}, {u"mobility", 135},
};

// The two failures are kept apart because a list simply ends at an item that is none, but is
// refused as a whole at one that is too_big.
enum class number_read { none, fits, too_big };

// A number of parse_int_w that must fit U: unsigned up to U's largest value,
// or negative down to the smallest signed value of U's width, kept as its
// two's complement ("-1" is all ones). A larger one is refused rather than
// cut to its low bits, so that 2^32 + 80 cannot pass for port 80.
template <class U>
number_read read_number(const char16_t*& cursor, U& out)
{
    // Noted before the parse, because the sign of v does not tell: "9223372036854775808" has no
    // '-' yet arrives as -2^63. For a 64-bit U the cast to uint64_t in the check restores 2^63,
    // and the number fits.
    const bool negative = *cursor == u'-';
    int64_t v;
    bool overflow;
    if (!parse_int_w(cursor, v, 10, overflow)) return number_read::none;
    using S = std::make_signed_t<U>;
    // A negative text's magnitude passed 2^63 when its value came out above 0.
    const bool fits = !overflow && (negative ? v <= 0 && v >= int64_t(std::numeric_limits<S>::min())
                                             : uint64_t(v) <= uint64_t(std::numeric_limits<U>::max()));
    if (!fits) return number_read::too_big;
    out = U(v);
    return number_read::fits;
}

// A range's numbers; too_big when one of them does not fit.
template <class U>
number_read read_range(const char16_t*& cursor, U& low, U& high)
{
    if (!cursor) return number_read::none;
    U a = 0, b;
    if (*cursor == u':') {
        ++cursor;
        // An omitted start means 0, so ":80" is 0 to 80. A digit must follow here; a ':' alone is
        // no range.
        if (!has_class(*cursor, cc_digit)) return number_read::none;
    } else {
        const number_read r = read_number(cursor, a);
        if (r != number_read::fits) return r;
        if (*cursor != u':') {
            low = high = a;
            return number_read::fits;
        }
        ++cursor;
    }
    const number_read r = read_number(cursor, b);
    if (r == number_read::too_big) return r;
    // An omitted end means U's largest value: "1024:" in 32 bits is 1024 to 4294967295.
    if (r == number_read::none) b = U(~U(0));
    // Ends given in reverse are put in order, so "90:80" gives 80 to 90 and low <= high holds for
    // every range returned.
    low = std::min(a, b);
    high = std::max(a, b);
    return number_read::fits;
}

template <class S>
bool read_signed(const char16_t*& cursor, S& out)
{
    out = 0;
    if (!cursor) return false;
    using U = std::make_unsigned_t<S>;
    const bool negative = *cursor == u'-';
    if (negative) ++cursor;
    U v = 0;
    const char16_t* p = cursor;
    // Accumulates in the unsigned type, where wrapping is defined. For int32_t, "-2147483648"
    // reaches 0x80000000, whose negation is itself and casts to the smallest value.
    for (; has_class(*p, cc_digit); ++p) v = U(v * 10 + U(*p - u'0'));
    if (p == cursor) return false;
    cursor = p;
    out = S(negative ? U(0 - v) : v);
    return true;
}

// Folds just a to z before comparing; other characters must match exactly.
bool equal_nocase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
        if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
        if (x != y) return false;
    }
    return true;
}

// One dotted part: leading zeros, then at most three characters of a number below 256.
bool read_dotted_part(const char16_t*& p, uint8_t& out)
{
    // Reads ahead in q and moves p on success, so a refused part leaves the caller's position
    // alone.
    const char16_t* q = p;
    bool zeros = false;
    while (*q == u'0') ++q, zeros = true;
    const char16_t* digits = q;
    int64_t v = 0;
    // With the zeros already skipped, a part such as "0" has no digit left and the parse fails,
    // which is no error if zeros were seen.
    if (!parse_int_w(q, v, 10)) {
        if (!zeros) return false;
        v = 0;                                            // the part was all zeros
    }
    // The count leaves out the leading zeros: "0255" passes with three characters, "1000" fails
    // with four. The cast makes a negative value huge, so "-1" fails the second test.
    if (q - digits > 3 || uint64_t(v) > 255) return false;
    out = uint8_t(v);
    p = q;
    return true;
}

}  // namespace

bool parse_uint_list(const char16_t*& cursor, std::vector<uint32_t>& out)
{
    return read_list(cursor, out, [](const char16_t*& c, std::vector<uint32_t>& v) {
        uint32_t x;
        switch (read_number(c, x)) {
        case number_read::none: return list_item::unreadable;
        // The list then returns false, but the items read before this one are still in out; go by
        // the result, not by the contents.
        case number_read::too_big: return list_item::rejected;
        case number_read::fits: break;
        }
        v.push_back(x);
        return list_item::added;
    });
}

bool parse_uint32_w(const char16_t*& cursor, uint32_t& out, bool& too_big)
{
    too_big = false;
    if (!cursor) return false;
    switch (read_number(cursor, out)) {
    case number_read::none: return false;
    // Answers true because digits were read and the cursor is past them; out is not written, so
    // check too_big before using it.
    case number_read::too_big: too_big = true; return true;
    case number_read::fits: return true;
    }
    return false;
}

bool parse_value_mask_list(const char16_t*& cursor, std::vector<value_mask>& out)
{
    return read_list(cursor, out, [](const char16_t*& c, std::vector<value_mask>& v) {
        int64_t first, second;
        bool overflow;
        if (!parse_int_w(c, first, 10, overflow)) return list_item::unreadable;
        // The cast also catches negative numbers: -1 becomes 2^64 - 1, far above 255.
        if (overflow || uint64_t(first) > 255) return list_item::rejected;   // no wrap back into range
        if (*c != u'/') {
            // A value without '/' gets a mask of 32 set bits, which no written mask can equal,
            // since those end at 255.
            v.push_back({uint32_t(first), 0xFFFFFFFF});
            return list_item::added;
        }
        ++c;
        // A missing mask drops the item without ending the list: "5/,6" yields just the entry for
        // 6.
        if (!parse_int_w(c, second, 10, overflow)) return list_item::dropped;
        if (overflow || uint64_t(second) > 255) return list_item::rejected;
        v.push_back({uint32_t(first), uint32_t(second)});
        return list_item::added;
    });
}

bool parse_ip_protocol(const char16_t*& cursor, uint32_t& out)
{
    if (!cursor) return false;
    if (has_class(*cursor, cc_alpha)) {
        // A name runs over letters, digits and '-' so that "ipv6-frag" is one name.
        const char16_t* p = cursor;
        while (has_class(*p, cc_alnum | cc_minus)) ++p;
        const std::u16string_view run(cursor, std::size_t(p - cursor));
        // The whole run has to equal a name, so "tcp6" is not taken as "tcp" with a 6 left over.
        for (const protocol_name& n : protocol_names) {
            if (n.name == run) {
                out = n.number;
                cursor = p;
                return true;
            }
        }
        return false;
    }
    const char16_t* const start = cursor;
    int64_t v;
    bool overflow;
    if (!parse_int_w(cursor, v, 10, overflow)) return false;
    out = uint32_t(v);
    if (!overflow && uint64_t(v) < 256) return true;
    cursor = start;                                       // neither "-5" nor 2^64 + 6 is a protocol
    return false;
}

bool parse_ip_protocol_list(const char16_t*& cursor, std::vector<uint32_t>& out)
{
    return read_list(cursor, out, [](const char16_t*& c, std::vector<uint32_t>& v) {
        uint32_t p;
        // A number outside 0 to 255 counts as unreadable, not as rejected: "6,300" returns true
        // with 6 in the list and the cursor at the 3 of 300.
        if (!parse_ip_protocol(c, p)) return list_item::unreadable;
        v.push_back(p);
        return list_item::added;
    });
}

bool parse_port_range(const char16_t*& cursor, uint32_t& low, uint32_t& high)
{
    // Folds none and too_big into one false; parse_port_range_list calls read_range itself because
    // it has to tell them apart.
    return read_range(cursor, low, high) == number_read::fits;
}

bool parse_range64(const char16_t*& cursor, uint64_t& low, uint64_t& high)
{
    return read_range(cursor, low, high) == number_read::fits;
}

bool parse_port_range_list(const char16_t*& cursor, std::vector<port_range>& out)
{
    return read_list(cursor, out, [](const char16_t*& c, std::vector<port_range>& v) {
        uint32_t low, high;
        switch (read_range(c, low, high)) {
        // read_range may have stepped over a ':' by now; read_list moves the cursor back to the
        // start of the item.
        case number_read::none: return list_item::unreadable;
        case number_read::too_big: return list_item::rejected;
        case number_read::fits: break;
        }
        v.push_back({low, high});
        return list_item::added;
    });
}

bool parse_signed_w(const char16_t*& cursor, int32_t& out)
{
    return read_signed(cursor, out);
}

bool parse_signed64_w(const char16_t*& cursor, int64_t& out)
{
    return read_signed(cursor, out);
}

bool parse_tcp_flags(const char16_t*& cursor, uint8_t& flags)
{
    struct flag_name {
        std::u16string_view name;
        uint8_t bits;
    };
    static constexpr flag_name names[] = {
        {u"FIN", tcp_fin}, {u"SYN", tcp_syn}, {u"RST", tcp_rst}, {u"PSH", tcp_psh},
        {u"ACK", tcp_ack}, {u"URG", tcp_urg}, {u"ALL", 0x3F}, {u"NONE", 0},
    };
    flags = 0;
    if (!cursor) return false;
    for (;;) {
        const char16_t* start = cursor;
        while (has_class(*cursor, cc_alpha)) ++cursor;
        const std::u16string_view word(start, std::size_t(cursor - start));
        const auto hit = std::find_if(std::begin(names), std::end(names),
                                      [&](const flag_name& n) { return equal_nocase(n.name, word); });
        // An empty word equals no name, so empty text and a trailing comma both give false.
        if (hit == std::end(names)) return false;
        // Names add up: "SYN,ACK" sets both bits, and "NONE" contributes nothing, so "NONE,SYN" is
        // the same as "SYN".
        flags |= hit->bits;
        if (*cursor != u',') return true;
        ++cursor;
    }
}

std::u16string parse_word(const char16_t*& cursor)
{
    if (!cursor) return {};
    while (has_class(*cursor, cc_space)) ++cursor;
    // At the end of the text start and cursor coincide, and the word comes back empty.
    const char16_t* start = cursor;
    while (*cursor && !has_class(*cursor, cc_space)) ++cursor;
    return std::u16string(start, cursor);
}

uint8_t* parse_dotted4(uint8_t* buffer, const std::u16string& text)
{
    // c_str supplies the terminator that stops the part scanner at the end of the text.
    const char16_t* p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        uint8_t part;
        if (!read_dotted_part(p, part)) break;
        buffer[i] = part;
        // Parts that are not reached keep what the buffer held: "1.2" writes two bytes and leaves
        // the other two. Stepping past the terminator does no harm, because the loop ends at once.
        // After the fourth part nothing more is looked at.
        if (i < 3 && *p++ != u'.') break;                 // the next part needs its '.'
    }
    return buffer;
}

}  // namespace cl
