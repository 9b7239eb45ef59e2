// ip_ranges.cpp: the block-list line parsers, the reading of one list file
// and the sort-and-merge of range vectors.
#include "driver/classify/lists/ip_ranges.h"

#include <algorithm>
#include <string>

#include "common/address/address_parse.h"
#include "common/file/file_hnd.h"
#include "common/format/tformat.h"

namespace {
// The longest IPv6 text (eight groups with an embedded dotted IPv4 address
// is 45 characters); anything longer is not one address.
constexpr size_t ipv6_text_max = 45;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_ipv6_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

void skip_blanks(std::string_view line, size_t& at)
{
    while (at < line.size() && is_blank(line[at]))
        ++at;
}

// Dotted decimal: four parts of at most three digits after any leading
// zeros, each at most 255; digits only (no sign, no radix prefix).
bool read_ipv4(std::string_view line, size_t& at, uint32_t& out)
{
    // The scan runs on a copy of the position, so a failed parse leaves both at and out as they
    // were.
    size_t p = at;
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part) {
            if (p >= line.size() || line[p] != '.')
                return false;
            ++p;
        }
        if (p >= line.size() || !is_digit(line[p]))
            return false;
        // Leading zeros go, but the last digit stays: "007" is read as 7 and "000" as 0. The digit
        // limit below therefore counts from the first significant digit, and zero-padded parts
        // stay decimal.
        while (p + 1 < line.size() && line[p] == '0' && is_digit(line[p + 1]))
            ++p;
        uint32_t n = 0;
        int digits = 0;
        for (; p < line.size() && is_digit(line[p]); ++p) {
            // Stopping at the fourth digit keeps n at 999 or less, so a long run of digits cannot
            // wrap round to a small value that passes the 255 check.
            if (++digits > 3)
                return false;
            n = n * 10 + uint32_t(line[p] - '0');
        }
        if (n > 255)
            return false;
        value = value << 8 | n;
    }
    at = p;
    out = value;
    return true;
}

// IPv6 text by the common address scanner, on a NUL-terminated copy of the
// characters that can belong to it (the line may hold NULs or be huge).
bool read_ipv6(std::string_view line, size_t& at, ipv6_number& out)
{
    // The loop copies at most 46 characters into 47 zeroed bytes, so the text ends in a NUL
    // however long the line is.
    char text[ipv6_text_max + 2] = {};
    size_t n = 0;
    while (at + n < line.size() && n <= ipv6_text_max && is_ipv6_char(line[at + n])) {
        text[n] = line[at + n];
        ++n;
    }
    const char* cursor = text;
    cl::ipv6_adr a;
    if (!cl::parse_ipv6_a(cursor, a))
        return false;
    // The copy mirrors the line from at onwards, so the distance the cursor moved in it is also
    // the distance to move in the line.
    at += size_t(cursor - text);
    out = ipv6_number_of(a);
    return true;
}

// The range of an eMule line from `at`: both ends of one family.
range_family read_range(std::string_view line, size_t at, ipv4_range& v4, ipv6_range& v6)
{
    skip_blanks(line, at);
    size_t p = at;
    uint32_t start4 = 0, end4 = 0;
    if (read_ipv4(line, p, start4)) {
        // From here the line can only be an IPv4 range. A missing "-" or a bad second address
        // gives none and does not lead to an IPv6 attempt.
        skip_blanks(line, p);
        if (p >= line.size() || line[p] != '-')
            return range_family::none;
        ++p;
        skip_blanks(line, p);
        if (!read_ipv4(line, p, end4))
            return range_family::none;
        // The order of the two ends is not checked here. A reversed range still counts as parsed,
        // and the callers drop it.
        v4 = {start4, end4};
        return range_family::v4;
    }
    p = at;
    ipv6_number start6 = 0, end6 = 0;
    if (!read_ipv6(line, p, start6))
        return range_family::none;
    skip_blanks(line, p);
    if (p >= line.size() || line[p] != '-')
        return range_family::none;
    ++p;
    skip_blanks(line, p);
    if (!read_ipv6(line, p, end6))
        return range_family::none;
    v6 = {start6, end6};
    return range_family::v6;
}

// Ranges with equal starts may come out of the sort in any order; the merge copes because it takes
// the larger of the two ends.
template <typename R>
bool range_before(const R& a, const R& b)
{
    return a.start < b.start;
}

// Sort, merge touching or overlapping ranges, drop reversed ones; returns
// the number removed.
template <typename R, typename N>
size_t sort_and_merge(std::vector<R>& v, N max_value)
{
    std::sort(v.begin(), v.end(), range_before<R>);
    size_t removed = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        R& r = v[i];
        // Skipping a reversed range hides no merge: the range before it did not reach its start,
        // and later starts are no smaller.
        if (r.start > r.end) {
            ++removed;
            continue;
        }
        // Merging pushes the result forward into the next element, so a chain collapses in one
        // pass: 1-5, 3-9, 10-12 becomes 1-9, 10-12 and then 1-12, with two removed. The maximum is
        // tested first because adding 1 to it would wrap to 0 and miss the merge.
        if (i + 1 < v.size() && (r.end == max_value || r.end + 1 >= v[i + 1].start)) {
            R& next = v[i + 1];
            next.start = std::min(r.start, next.start);
            // The next range may lie wholly inside this one: 1-100 followed by 5-10 must stay
            // 1-100.
            next.end = std::max(r.end, next.end);
            r.start = 1;   // marked removed
            r.end = 0;
            ++removed;
        }
    }
    // Merged entries were marked 1-0, which is itself a reversed range, so one test filters out
    // both kinds. Both were counted in removed, which makes the reserved size exact.
    std::vector<R> kept;
    kept.reserve(v.size() - removed);
    for (const R& r : v)
        if (r.start <= r.end)
            kept.push_back(r);
    v.swap(kept);
    return removed;
}

// Needs a sorted and merged vector. The search finds the first start not below the address; unless
// that start equals it, only the range just before can hold it. With 10-20 and 30-40, address 25
// lands on 30, steps back to 10-20 and fails. In an unmerged 10-100, 20-30, address 50 would be
// checked against 20-30 only and missed.
template <typename R, typename N>
bool contains(const std::vector<R>& v, N address)
{
    auto it = std::lower_bound(v.begin(), v.end(), address, [](const R& r, N a) { return r.start < a; });
    if (it != v.end() && it->start == address)
        return true;
    if (it == v.begin())
        return false;
    --it;
    return it->start <= address && address <= it->end;
}
}  // namespace

uint32_t ipv4_number(const cl::ip_adr& a)
{
    return uint32_t(a.b[0]) << 24 | uint32_t(a.b[1]) << 16 | uint32_t(a.b[2]) << 8 | a.b[3];
}

ipv6_number ipv6_number_of(const cl::ipv6_adr& a)
{
    ipv6_number n = 0;
    for (uint8_t byte : a.b)
        n = n << 8 | byte;
    return n;
}

cl::ip_adr ipv4_from_number(uint32_t n)
{
    return cl::ip_adr{{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}};
}

// Inverse of ipv6_number_of: the lowest byte of the number goes into the last byte of the address,
// working backwards.
cl::ipv6_adr ipv6_from_number(ipv6_number n)
{
    cl::ipv6_adr a;
    for (int i = 15; i >= 0; --i) {
        a.b[size_t(i)] = uint8_t(n);
        n >>= 8;
    }
    return a;
}

range_family iplist_parse_emule_line(std::string_view line, ipv4_range& v4, ipv6_range& v6)
{
    return read_range(line, 0, v4, v6);
}

range_family iplist_parse_protowall_line(std::string_view line, ipv4_range& v4, ipv6_range& v6)
{
    // Only the first colon ends the description, so the colons of an IPv6 range after it are kept.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return range_family::none;
    return read_range(line, colon + 1, v4, v6);
}

// Ranges are appended in file order to what the vectors already hold, so several files can feed
// one list. The vectors must be optimised before any lookup.
iplist_file_counts iplist_load_file(cl::tracer* reply, cl::file_hnd& file, std::vector<ipv4_range>& v4,
                                    std::vector<ipv6_range>& v6)
{
    using parser = range_family (*)(std::string_view, ipv4_range&, ipv6_range&);
    iplist_file_counts counts;
    parser chosen = nullptr;
    std::string line;
    while (file.read_line(line)) {
        ++counts.lines_read;
        ipv4_range r4;
        ipv6_range r6;
        range_family found = range_family::none;
        // Until a line parses, eMule is tried first. The order matters for IPv6: taken as
        // protowall, "2001:db8::1-2001:db8::2" would lose "2001:" as its description and start at
        // db8::1. Once the format is chosen, lines that fail in it are ignored, even if the other
        // format would take them.
        if (chosen) {
            found = chosen(line, r4, r6);
        } else if ((found = iplist_parse_emule_line(line, r4, r6)) != range_family::none) {
            // A first line that parses fixes the format even when its range
            // is reversed and dropped.
            chosen = iplist_parse_emule_line;
            counts.format = "emule";
        } else if ((found = iplist_parse_protowall_line(line, r4, r6)) != range_family::none) {
            chosen = iplist_parse_protowall_line;
            counts.format = "protowall";
        }
        // A reversed range is neither kept nor counted as ignored, so lines read can exceed the
        // sum of ignored lines and stored ranges.
        if (found == range_family::none)
            ++counts.lines_ignored;
        else if (found == range_family::v4 && r4.start <= r4.end)
            v4.push_back(r4);
        else if (found == range_family::v6 && r6.start <= r6.end)
            v6.push_back(r6);
    }
    cl::trace_format(reply, "%'? lines read (%? format), %'? lines ignored\n", counts.lines_read, counts.format,
                     counts.lines_ignored);
    return counts;
}

void iplist_optimize(cl::tracer* reply, std::u16string_view list_name, std::vector<ipv4_range>& v4)
{
    if (v4.empty())
        return;
    size_t removed = sort_and_merge(v4, UINT32_MAX);
    // Sizes are those after merging, at 8 bytes a range, rounded up to whole kilobytes: 129 ranges
    // are 1032 bytes and show as 2.
    if (reply)
        cl::trace_format(reply, "sorted & optimized '%?': %? %? entries removed\n%'? entries total (%? kb memory)\n\n",
                         list_name, removed, "IPv4", v4.size(), (v4.size() * 8 + 1023) / 1024);
}

void iplist_optimize_v6(cl::tracer* reply, std::u16string_view list_name, std::vector<ipv6_range>& v6)
{
    if (v6.empty())
        return;
    size_t removed = sort_and_merge(v6, ipv6_number_max);
    if (reply)
        cl::trace_format(reply, "sorted & optimized '%?': %? %? entries removed\n%'? entries total (%? kb memory)\n\n",
                         list_name, removed, "IPv6", v6.size(), (v6.size() * 32 + 1023) / 1024);
}

bool ranges_contain(const std::vector<ipv4_range>& v4, uint32_t address)
{
    return contains(v4, address);
}

bool ranges_contain(const std::vector<ipv6_range>& v6, ipv6_number address)
{
    return contains(v6, address);
}
