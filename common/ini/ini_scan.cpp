// ini_scan.cpp: reads and one-change rewrites of an ini file's lines, as the
// disk class makes them.
#include "common/ini/ini_lines.h"

#include "common/ini/ini_line.h"
#include "common/strutil/compare.h"
#include "common/strutil/edit.h"

namespace cl {

namespace {

// The next line with its leading blanks removed.
bool next_line(const ini_line_source& read, std::u16string& line)
{
    if (!read(line))
        return false;
    trim_left_w(line);
    return true;
}

// The key part of a key line (text before the first '=') matches the key,
// blanks at both ends of either side ignored.
bool key_part_matches(std::u16string_view line, std::u16string_view key)
{
    if (is_ini_comment(line))
        return false;
    // Only the text before the first '=' is compared: for "Key = a=b" that is "Key ", whose
    // trailing blank the comparison ignores.
    size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos)
        return false;
    return wcsnicmp_trim(line.data(), eq, key.data(), key.size()) == 0;
}

}  // namespace

bool ini_scan_value(const ini_line_source& read, std::u16string_view section, std::u16string_view key,
                    std::u16string& value)
{
    std::u16string_view want = trimmed_view(section);
    std::u16string line, name;
    bool inside = false;
    while (next_line(read, line)) {
        if (line.empty() || is_ini_comment(line))
            continue;
        if (parse_section_header(line, name)) {
            // Set anew at each header, so a later section of the same name is searched too when
            // the earlier one lacks the key. The first matching line wins.
            inside = ini_name_equal(name, want);
            continue;
        }
        if (!inside || !key_part_matches(line, key))
            continue;
        // key_part_matches found an '=', so find succeeds here. Later ones belong to the value:
        // "a=b=c" gives "b=c".
        std::u16string v(line.substr(line.find(u'=') + 1));
        // Blanks are replaced one for one, so a run of them inside the value keeps its length;
        // only those at the ends are trimmed.
        for (char16_t& c : v)
            if (is_blank(c))
                c = u' ';
        trim_w(v);
        value = std::move(v);
        return true;
    }
    return false;
}

bool ini_scan_section(const ini_line_source& read, std::u16string_view section, std::vector<std::u16string>& lines,
                      uint32_t what)
{
    std::u16string_view want = trimmed_view(section);
    std::u16string line, name, key, value;
    bool inside = false, found = false;
    // Cleared before the search, so a missing section leaves the caller an empty list, not its old
    // content.
    lines.clear();
    while (next_line(read, line)) {
        if (line.empty())
            continue;
        if (parse_section_header(line, name)) {
            if (found)
                break;                 // only the first section of a name is read
            inside = found = ini_name_equal(name, want);
            continue;
        }
        if (!inside)
            continue;
        if (is_ini_comment(line)) {
            if (what & ini_comment_lines)
                lines.push_back(line);
        } else if (split_ini_line(line, key, value)) {
            // Key lines are given whatever the flags in what say, rebuilt from their split parts
            // instead of copied.
            lines.push_back(key + u'=' + value);
        } else if (what & ini_other_lines) {
            trim_right_w(line);
            lines.push_back(line);
        }
    }
    // True for a section that exists but has no lines, which tells it from a missing one.
    return found;
}

void ini_scan_section_names(const ini_line_source& read, std::vector<std::u16string>& names)
{
    std::u16string line, name;
    // Names come in file order, and a name whose header occurs twice is listed twice.
    names.clear();
    while (next_line(read, line))
        if (parse_section_header(line, name))
            names.push_back(name);
}

bool ini_rewrite_lines(const ini_line_source& read, const ini_line_sink& write, const ini_rewrite& change,
                       bool has_bom)
{
    std::u16string_view want = trimmed_view(change.section);
    bool ok = true;
    // write is called before ok is looked at, so the remaining lines are still written after a
    // failure, and one failure makes the result false.
    auto out = [&](std::u16string_view text) { ok = write(text) && ok; };
    auto key_line = [&] {
        std::u16string l(change.key);
        l.append(1, u'=').append(change.value);
        out(l);
    };
    auto header_line = [&] {
        std::u16string l(1, u'[');
        l.append(change.section).append(1, u']');
        out(l);
    };
    auto given_lines = [&] {
        // change.lines is dereferenced without a check: set_section needs it to be non-null.
        for (const std::u16string& l : *change.lines)
            out(l);
    };

    std::u16string line, name;
    bool first = true;
    bool inside = false;       // in a section of the requested name
    bool done_here = false;    // this occurrence of the section already had its change
    bool written = false;      // put_string: the value is in; set_section: the lines are in
    while (next_line(read, line)) {
        // A file with a mark gets an empty line at its top unless its first line is already empty,
        // so repeated rewrites don't add more.
        if (first && has_bom && !line.empty())
            out(u"");
        first = false;
        if (parse_section_header(line, name)) {
            // The section ended without the key, so the key goes in just before the next header,
            // after any blank lines: "[a]", "x=1", "", "[b]" with y=2 put in [a] has y=2 between
            // the empty line and "[b]".
            if (change.op == ini_rewrite_op::put_string && inside && !written) {
                key_line();
                written = true;
            }
            inside = ini_name_equal(name, want);
            // Each occurrence of the section gets its own change, so a key present in two sections
            // of the same name is replaced or deleted in both.
            done_here = false;
            if (change.op == ini_rewrite_op::delete_section && inside)
                continue;
            out(line);
            // The new lines go under the first matching header. Later headers of that name stay,
            // but their lines are dropped below.
            if (change.op == ini_rewrite_op::set_section && inside && !written) {
                given_lines();
                written = true;
            }
            continue;
        }
        if (inside) {
            switch (change.op) {
            case ini_rewrite_op::put_string:
                // Only the first matching line of an occurrence is replaced; further lines of the
                // same key are copied unchanged.
                if (!done_here && !line.empty() && key_part_matches(line, change.key)) {
                    key_line();
                    written = done_here = true;
                    continue;
                }
                break;
            case ini_rewrite_op::delete_key:
                if (!done_here && !line.empty() && key_part_matches(line, change.key)) {
                    done_here = true;
                    continue;
                }
                break;
            case ini_rewrite_op::set_section:
            case ini_rewrite_op::delete_section:
                continue;              // the section's old lines go
            }
        }
        out(line);
    }
    // Reached with put_string when the section is missing or is the last one and lacks the key; in
    // the second case inside is still set and no new header is needed. Deletions add nothing here.
    if (!written) {
        if (change.op == ini_rewrite_op::put_string) {
            if (!inside)
                header_line();
            key_line();
        } else if (change.op == ini_rewrite_op::set_section) {
            header_line();
            given_lines();
        }
    }
    return ok;
}

}  // namespace cl
