// scanners_fuzz.cpp: every text scanner over arbitrary input; each must stay
// inside the text, leave its cursor in it, and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "common/text/base64.h"
#include "common/text/char_class.h"
#include "common/text/number_scan.h"
#include "common/text/scan_value.h"
#include "common/text/scanners.h"
#include "common/text/wildcard.h"

namespace {

// abort works in builds where assert is compiled out, and the fuzzer reports it as a crash
// together with the input.
void check(bool ok)
{
    if (!ok) std::abort();
}

template <class C>
void within(const C* cur, const std::basic_string<C>& text)
{
    // The position of the terminator counts as inside, since a scanner that uses up the whole text
    // stops there. The text can hold NULs of its own, so a stop before the end is just as valid.
    check(cur >= text.c_str() && cur <= text.c_str() + text.size());
}

// Runs one cursor scanner from the start of text and checks where it stopped.
template <class F>
void at_cursor(const std::u16string& text, F scan)
{
    // Each scanner gets a fresh cursor, so where one stops has no effect on the input of the next.
    const char16_t* cur = text.c_str();
    scan(cur);
    within(cur, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // The copy supplies the terminating NUL that the scanners need; the fuzzer's own bytes have
    // none.
    const std::string narrow(reinterpret_cast<const char*>(data), size);
    std::u16string wide;
    // Byte pairs form little-endian units, so any 16-bit value can occur, lone surrogates
    // included. An odd last byte is left out.
    for (std::size_t i = 0; i + 1 < size; i += 2) wide.push_back(char16_t(data[i] | data[i + 1] << 8));
    // Half the inputs read byte by byte, so that ASCII text reaches the grammars.
    if (size && (data[0] & 1)) wide.assign(narrow.begin(), narrow.end());

    // The parsed values serve only as places to write to. Of all these results, ranges alone is
    // looked at later.
    int64_t i64;
    uint64_t u64, lo64, hi64;
    uint32_t u32;
    int32_t i32;
    uint8_t flags, dotted[4];
    std::vector<uint32_t> list;
    std::vector<cl::value_mask> masks;
    std::vector<cl::port_range> ranges;

    at_cursor(wide, [&](const char16_t*& c) { cl::parse_int_w(c, i64, 10); });
    // Radix 36 accepts letters as digits, which takes ordinary words through the digit loop that
    // radix 10 would leave at once.
    at_cursor(wide, [&](const char16_t*& c) { cl::parse_int_w(c, i64, 36); });
    at_cursor(wide, [&](const char16_t*& c) { cl::parse_hex_w(c, u64); });
    at_cursor(wide, [&](const char16_t*& c) { cl::parse_decimal_w(c, u32); });
    // The mask holds every class bit, cc_nul among them, and the table gives the terminator that
    // bit. The scanner therefore has to stop at the end of the text even though its mask matches
    // there.
    at_cursor(wide, [&](const char16_t*& c) { cl::skip_class(c, 0xFFFF); });
    at_cursor(wide, [&](const char16_t*& c) { cl::skip_until_class(c, cl::cc_space); });
    at_cursor(wide, [&](const char16_t*& c) { cl::match_literal_w(c, u"ab", cl::cc_digit); });
    at_cursor(wide, [&](const char16_t*& c) { cl::parse_uint_list(c, list); });
    at_cursor(wide, [&](const char16_t*& c) { cl::parse_value_mask_list(c, masks); });
    at_cursor(wide, [&](const char16_t*& c) { cl::parse_ip_protocol_list(c, list); });
    at_cursor(wide, [&](const char16_t*& c) { cl::parse_port_range_list(c, ranges); });
    at_cursor(wide, [&](const char16_t*& c) { cl::parse_range64(c, lo64, hi64); });
    at_cursor(wide, [&](const char16_t*& c) { cl::parse_signed_w(c, i32); });
    at_cursor(wide, [&](const char16_t*& c) { cl::parse_signed64_w(c, i64); });
    at_cursor(wide, [&](const char16_t*& c) { cl::parse_tcp_flags(c, flags); });
    at_cursor(wide, [&](const char16_t*& c) { cl::parse_word(c); });
    for (const char* format : {"%#k?", "% #'K?", "%x", "%d", "%'u", "%"}) {
        // scan_value returns the new position instead of moving a reference, so it is stored in
        // the cursor for the bounds check. The formats include a bare "%" with no conversion after
        // it.
        at_cursor(wide, [&](const char16_t*& c) { c = cl::scan_value(c, format, u32, true); });
        at_cursor(wide, [&](const char16_t*& c) { c = cl::scan_value64(c, format, u64, false); });
    }
    // Users of a port range can rely on its order, so a range with its ends reversed counts as a
    // failure here.
    for (const cl::port_range& r : ranges) check(r.first <= r.second);
    cl::parse_dotted4(dotted, wide);

    const char* a = narrow.c_str();
    cl::parse_int_a(a, i64, 16);
    within(a, narrow);
    a = narrow.c_str();
    cl::parse_hex_a(a, u64);
    a = narrow.c_str();
    cl::parse_decimal_a(a, u32);
    a = narrow.c_str();
    cl::match_literal_a(a, "x", cl::cc_alpha);

    // These converters take a whole string and hand back no cursor, so the test is only that they
    // return for any content.
    cl::str_to_int(wide, true);
    cl::str_to_int64(wide, false);
    cl::wsv_to_int_b(wide, true);
    cl::sv_to_int(narrow, true);
    cl::astr_to_int64(narrow, true);

    // Pattern and text split at the first byte 0x01 (or the middle).
    const std::size_t cut = narrow.find('\x01') != std::string::npos ? narrow.find('\x01') : size / 2;
    // For empty input cut is 0 and cut + 1 lies past the end, where substr would throw; min brings
    // it back to 0. With "a*", 0x01, "abc" the pattern is "a*" and the subject "abc".
    const std::string pattern = narrow.substr(0, cut), subject = narrow.substr(std::min(cut + 1, size));
    for (bool sets : {false, true}) {
        const int r = cl::wildcard_match(pattern.c_str(), subject.c_str(), sets);
        check(r >= 1 && r <= 6);
        cl::wildcard_match_nocase(pattern, subject, sets);
        const std::u16string wp(pattern.begin(), pattern.end()), ws(subject.begin(), subject.end());
        check(cl::wildcard_match_w(wp.c_str(), ws.c_str(), sets) >= 1);
    }
    // This is the same bound the decoder reserves: three bytes for each full group of four, and at
    // most two from a group that '=' ends.
    check(cl::base64_decode(narrow).size() <= size / 4 * 3 + 2);
    return 0;
}
