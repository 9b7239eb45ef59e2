// list_args.cpp: the negation mark, port range lists, name sets and layer-7
// protocol names of filter conditions.
#include "driver/classify/rules/list_args.h"

#include <algorithm>

#include "common/format/tformat.h"
#include "common/ini/ini_list_reference.h"
#include "common/table/token.h"
#include "common/text/char_class.h"
#include "common/text/convert.h"
#include "common/text/scanners.h"
#include "driver/classify/l7/l7_protocols.h"

namespace {

// The lines of a reference ("@" cut off); nothing for a missing one.
std::vector<std::u16string> reference_lines(std::u16string_view reference)
{
    std::u16string ref(reference);
    std::vector<std::u16string> lines;
    cl::ini_list_reference_read(ref, lines);
    return lines;
}

// key=value lines: comments, lines without "=" and empty keys give false.
bool split_key_value(const std::u16string& line, std::u16string_view& key, std::u16string_view& value)
{
    if (line.empty() || line[0] == u';')
        return false;
    const size_t eq = line.find(u'=');
    // Position 0 means an empty key. Only the first "=" splits, so "a=b=c" gives key "a" and value
    // "b=c".
    if (eq == std::u16string::npos || eq == 0)
        return false;
    // Both results are views into line, so the caller must keep that string alive and unchanged
    // while using them.
    key = std::u16string_view(line).substr(0, eq);
    value = std::u16string_view(line).substr(eq + 1);
    return true;
}

bool ascii_equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Only A to Z are folded, whatever the locale; all other bytes must be equal as they stand.
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

bool filter_negation_token(const char16_t*& cursor)
{
    // Leading blanks are consumed even when no mark follows, so a false result can still have
    // moved the cursor.
    cl::skip_class(cursor, cl::cc_space);
    if (*cursor != u'!')
        return false;
    ++cursor;
    cl::skip_class(cursor, cl::cc_space);
    return true;
}

bool list_reference_allowed(std::u16string_view reference, cl::tracer* out)
{
    const size_t slash = reference.find(u'/');
    if (slash == std::u16string_view::npos)
        return true;   // a section of settings.ini
    // For "ports.ini/web" the part tested is "ports.ini", which passes. "/web" is refused for its
    // empty file name, and a backslash, a colon or ".." in the file part is refused because it
    // could lead to another folder.
    const std::u16string_view file = reference.substr(0, slash);
    if (!file.empty() && file.find_first_of(u"\\:") == std::u16string_view::npos &&
        file.find(u"..") == std::u16string_view::npos)
        return true;
    cl::trace_format(out, "list reference '@%?' refused: only plain file names of the program-data folder can be read.\n",
                     reference);
    return false;
}

bool parse_port_range_item(cl::tracer* out, const char16_t*& cursor, std::vector<u32_range>& ranges)
{
    const char16_t* start = cursor;
    // The ranges are read into a local vector first, so a failure adds nothing to the caller's
    // list.
    std::vector<cl::port_range> read;
    if (!cl::parse_port_range_list(cursor, read)) {
        // The cursor goes back to the start of the item; the message quotes the text from there to
        // its end.
        cursor = start;
        cl::trace_format(out, "invalid port range '%?'.\n", std::u16string_view(start));
        return false;
    }
    for (const cl::port_range& r : read)
        ranges.push_back(u32_range{r.first, r.second});
    return true;
}

void merge_ranges(std::vector<u32_range>& ranges)
{
    // With the ranges in this order, each one needs comparing only with the range just before it.
    std::sort(ranges.begin(), ranges.end(), [](const u32_range& a, const u32_range& b) {
        return a.lower != b.lower ? a.lower < b.lower : a.upper < b.upper;
    });
    // Starting at 1 lets an empty list and a single range pass through unchanged. As an example,
    // 10-20, 15-30, 31-40 and 50-60 become 10-40 and 50-60: 21 reaches 15, 31 reaches 31, but 41
    // does not reach 50.
    size_t i = 1;
    while (i < ranges.size()) {
        u32_range& prev = ranges[i - 1];
        // 64 bits: an upper bound of all ones touches everything above it.
        if (uint64_t(prev.upper) + 1 >= ranges[i].lower) {
            // The larger bound is kept because the later range may lie inside the earlier one, as
            // 15-20 does in 10-40. The index stays put after the erase, so the grown range is
            // compared with its next neighbour.
            prev.upper = std::max(prev.upper, ranges[i].upper);
            ranges.erase(ranges.begin() + std::ptrdiff_t(i));
        } else {
            ++i;
        }
    }
}

bool parse_list_arg(cl::tracer* out, const char16_t*& cursor, std::vector<u32_range>& ranges)
{
    ranges.clear();
    bool ok = true;
    for (;;) {
        cl::skip_class(cursor, cl::cc_space);
        // The token is read ahead only to see whether it is a reference; the start is kept so that
        // a plain range can be read again from there.
        const char16_t* item = cursor;
        std::u16string token;
        if (!cl::next_token(cursor, u", \t", 0, token))
            break;
        if (!token.empty() && token[0] == u'@') {
            const std::u16string_view reference = std::u16string_view(token).substr(1);
            if (!list_reference_allowed(reference, out)) {
                ok = false;
                break;
            }
            for (const std::u16string& line : reference_lines(reference)) {
                std::u16string_view key, value;
                // Only the value of a key=value line holds ranges; other lines are passed over
                // without an error.
                if (!split_key_value(line, key, value))
                    continue;
                const std::u16string text(value);
                const char16_t* v = text.c_str();
                if (!parse_port_range_item(out, v, ranges)) {
                    ok = false;
                    break;
                }
            }
            // The break above leaves only the loop over the lines, so the failure has to be
            // carried out of the outer loop here.
            if (!ok)
                break;
            continue;
        }
        cursor = item;
        // A word that does not begin with a digit ends the list without being a failure, and the
        // cursor stays on its first character for the caller. A list with no ranges at all
        // therefore gives true and an empty result.
        if (!cl::has_class(*cursor, cl::cc_digit))
            break;   // the rest of the filter line
        if (!parse_port_range_item(out, cursor, ranges)) {
            ok = false;
            break;
        }
    }
    merge_ranges(ranges);
    return ok;
}

bool parse_name_list(const char16_t*& cursor, std::set<std::string>& names, bool wide_form, cl::tracer* out)
{
    const char16_t* separators = wide_form ? u":, \t" : u":";
    for (;;) {
        const char16_t* before = cursor;
        std::u16string token;
        if (!cl::next_token(cursor, separators, cl::token_quotes_group | cl::token_strip_quotes, token))
            break;
        // In the narrow form a leading "@" has no special meaning and the token is added as a
        // name.
        if (wide_form && !token.empty() && token[0] == u'@') {
            const std::u16string_view reference = std::u16string_view(token).substr(1);
            // Names collected before the refused reference stay in the set, so the caller should
            // not take the set as complete after false.
            if (!list_reference_allowed(reference, out))
                return false;
            for (const std::u16string& line : reference_lines(reference)) {
                std::u16string_view key, value;
                // A line "abc=1" adds "abc", and a line without "=" is added whole.
                const std::u16string item = split_key_value(line, key, value) ? std::u16string(key) : line;
                if (!item.empty())
                    names.insert(cl::to_multibyte(item));
            }
        } else if (!token.empty()) {
            names.insert(cl::to_multibyte(token));
        }
        // The separator that ended the token decides whether the list goes on.
        // (At the end of the text the last character read is a name's own,
        // unless an open quote ran to the end; the next read then stops.)
        const char16_t ended = cursor > before ? cursor[-1] : u'\0';
        // In the wide form "a,b c" gives two names: the comma after "a" continues the list, the
        // blank after "b" ends it with the cursor at "c".
        if (!(ended == u':' || (wide_form && ended == u',')))
            break;
    }
    return true;
}

bool l7_prot_name_to_bits(cl::tracer* out, id_bits& bits, std::string_view name, bool allow_any)
{
    bool found = false;
    // The loop does not stop at the first hit, since several rows may share one filter name and
    // each has its own bit. Rows without a filter name are passed over.
    for (const l7_protocol_row& row : l7_protocol_table)
        if (row.filter_name && ascii_equal_nocase(row.filter_name, name)) {
            bits.set(uint32_t(row.id));
            found = true;
        }
    if (found)
        return true;
    // The star is tried only after the table; where it is not allowed it ends in the message below
    // like an unknown name.
    if (allow_any && name == "*") {
        bits.set(l7_any_bit);
        return true;
    }
    cl::trace_format(out, "l7-protocol '%?' unrecognized\n", name);
    return false;
}

bool l7_prot_set_to_bits(cl::tracer* out, id_bits& bits, const std::set<std::string>& names, bool allow_any)
{
    // The table's bits are 0 to 59, so the any bit, 60, needs a set of 61. Earlier contents are
    // replaced.
    bits = id_bits(allow_any ? l7_bits + 1 : l7_bits);
    for (const std::string& name : names)
        if (!l7_prot_name_to_bits(out, bits, name, allow_any))
            return false;
    return true;
}

bool l7_prot_list_to_bits(cl::tracer* out, id_bits& bits, const std::vector<std::string>& names, bool allow_any)
{
    bits = id_bits(allow_any ? l7_bits + 1 : l7_bits);
    // Names are taken in the caller's order, so the message is about the first unknown one as
    // listed; the variant for a std::set goes in sorted order.
    for (const std::string& name : names)
        if (!l7_prot_name_to_bits(out, bits, name, allow_any))
            return false;
    return true;
}
