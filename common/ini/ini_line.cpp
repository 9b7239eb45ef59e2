// ini_line.cpp: the grammar of one ini line.
#include "common/ini/ini_line.h"

#include "common/strutil/edit.h"
#include "common/text/convert.h"

namespace cl {

namespace {

// Replaces one for one, so the length stays the same: two tabs inside a value become two spaces,
// not one.
void blanks_to_spaces(std::u16string& s)
{
    for (char16_t& c : s)
        if (is_blank(c))
            c = u' ';
}

}  // namespace

std::u16string_view trimmed_view(std::u16string_view text)
{
    // The text kept is [b, e): " a b " ends with b = 1 and e = 4, giving "a b". In all-blank text
    // b runs up to e, the second loop does not start, and the view is empty. The result points
    // into text and lives no longer than it.
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b]))
        ++b;
    while (e > b && is_blank(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

bool parse_section_header(std::u16string_view line, std::u16string& name)
{
    if (line.empty() || line[0] != u'[')
        return false;
    std::u16string_view rest = line.substr(1);
    size_t close = rest.find(u']');
    // "[ a ]x" is cut to " a " and named "a"; "[ab" has no ']' and keeps "ab". "[]" is still a
    // header, with an empty name.
    if (close != std::u16string_view::npos)
        rest = rest.substr(0, close);
    name.assign(trimmed_view(rest));
    return true;
}

bool split_ini_line(std::u16string_view line, std::u16string& key, std::u16string& value)
{
    // Comments go first, or ";a=1" would become a key. A '[' is not tested: "[x]=1" splits into
    // key "[x]", so a caller that must tell headers apart has to try parse_section_header before
    // this.
    if (is_ini_comment(line))
        return false;
    size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos)
        return false;
    std::u16string_view k = trimmed_view(line.substr(0, eq));
    if (k.empty())
        return false;
    key.assign(k);
    // Only the first '=' splits: "a = b=c" gives "a" and "b=c". An empty value is accepted.
    value.assign(trimmed_view(line.substr(eq + 1)));
    blanks_to_spaces(key);
    blanks_to_spaces(value);
    return true;
}

bool split_key_value(std::u16string_view line, std::u16string& key, std::u16string& value)
{
    if (is_ini_comment(line))
        return false;
    size_t eq = line.find(u'=');
    // Only a '=' in the first place counts as a missing key, as nothing is trimmed: "a = b" gives
    // "a " and " b".
    if (eq == std::u16string_view::npos || eq == 0)
        return false;
    key.assign(line.substr(0, eq));
    value.assign(line.substr(eq + 1));
    return true;
}

std::u16string normalized_ini_line(std::u16string_view line)
{
    std::u16string key, value;
    if (is_ini_comment(line))
        return std::u16string(line);
    // "a =\tb" becomes "a=b". Running the result through again changes nothing.
    if (split_ini_line(line, key, value))
        return key + u'=' + value;
    std::u16string other(line);
    trim_right_w(other);
    return other;
}

std::u16string collapse_spaces_w(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        // Dropped before the test for repeated spaces, so that spaces on both sides of a NUL meet
        // and become one.
        if (c == 0)
            continue;
        if (c == u' ' && !out.empty() && out.back() == u' ')
            continue;
        out.push_back(c == u'[' ? u'(' : c == u']' ? u')' : c);
    }
    trim_w(out);
    return out;
}

bool ini_text_writable(std::u16string_view text)
{
    for (char16_t c : text)
        if (c == u'\r' || c == u'\n' || c == 0)
            return false;
    return true;
}

namespace {

// Every half of a surrogate pair has its other half: a half alone has no
// form in UTF-8 and cannot be read back from there.
bool pairs_whole(std::u16string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // Whole pairs are stepped over below, so a low half met here has no high half before it.
        if (c >= 0xDC00 && c <= 0xDFFF)
            return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        }
    }
    return true;
}

// No blank but the space: the reader turns every blank into a space.
bool only_spaces_as_blanks(std::u16string_view text)
{
    for (char16_t c : text)
        if (c != u' ' && is_blank(c))
            return false;
    return true;
}

}  // namespace

bool ini_section_writable(std::u16string_view name)
{
    // An empty name passes; it is the name of the nameless section.
    return ini_text_writable(name) && pairs_whole(name) && name.find(u']') == std::u16string_view::npos;
}

bool ini_key_writable(std::u16string_view key)
{
    // The text tests take the key as given, since "a\r" trims to "a" but would still break its
    // line. The others take the trimmed key, and the test for empty must stay ahead of k[0].
    const std::u16string_view k = trimmed_view(key);
    return ini_text_writable(key) && pairs_whole(key) && !k.empty() && k.find(u'=') == std::u16string_view::npos &&
           k[0] != u';' && k[0] != u'[' && k[0] != u'\xFEFF' && only_spaces_as_blanks(k);
}

bool ini_value_writable(std::u16string_view value)
{
    // A '=' is allowed, because the reader splits at the first one, which ends the key.
    return ini_text_writable(value) && pairs_whole(value);
}


bool ini_line_writable(std::u16string_view line)
{
    // The reader drops U+FEFF at the start of a line and then the blanks:
    // neither may hide a header.
    size_t first = 0;
    while (first < line.size() && (is_blank(line[first]) || line[first] == u'\xFEFF'))
        ++first;
    // An empty or all-blank line passes; the size test also keeps line[first] in range.
    return ini_text_writable(line) && pairs_whole(line) && (first == line.size() || line[first] != u'[');
}

bool ini_ansi_writable(std::u16string_view text)
{
    for (char16_t c : text)
        if (c >= 0x80)
            return to_wide(cp_acp, to_multibyte_sv(cp_acp, text)) == text;
    return true;
}

}  // namespace cl
