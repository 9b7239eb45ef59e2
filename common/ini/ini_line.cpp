// ini_line.cpp: the grammar of one ini line.
#include "common/ini/ini_line.h"

#include "common/strutil/edit.h"

namespace cl {

namespace {

void blanks_to_spaces(std::u16string& s)
{
    for (char16_t& c : s)
        if (is_blank(c))
            c = u' ';
}

}  // namespace

std::u16string_view trimmed_view(std::u16string_view text)
{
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
    if (close != std::u16string_view::npos)
        rest = rest.substr(0, close);
    name.assign(trimmed_view(rest));
    return true;
}

bool split_ini_line(std::u16string_view line, std::u16string& key, std::u16string& value)
{
    if (is_ini_comment(line))
        return false;
    size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos)
        return false;
    std::u16string_view k = trimmed_view(line.substr(0, eq));
    if (k.empty())
        return false;
    key.assign(k);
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

}  // namespace cl
