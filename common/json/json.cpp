// json.cpp: the document's separators and indentation, string escaping and
// the JSON text of doubles.
#include "common/json/json.h"

#include <algorithm>

#include "common/strutil/edit.h"
#include "common/text/char_class.h"

namespace cl {

namespace {

// Builds a document one element at a time and turns text and numbers into their JSON form.
// jformat::add reads an element's kind bits, adjusts the level and the pending separator, and
// appends the element's text. The separator is held back until the next shown element, because
// only that element tells whether it is needed. The json_detail functions serve jnv, which formats
// the value before add appends it.
bool all_space(const std::string& s)
{
    for (char c : s)
        if (!has_class(c, cc_space)) return false;
    return true;
}

}  // namespace

jformat& jformat::add(const jformatter& e)
{
    const uint8_t k = e.kind();
    if (k & jkind_indent) {
        ++level;
        // Empty text counts as all blanks, so an indent at the very start takes effect at once:
        // level 1 times width 3 gives three blanks.
        if (!json && all_space(text)) text.assign(size_t(std::max(0, level * indent_width)), ' ');
    }
    if (k & jkind_outdent) --level;
    if ((k & jkind_closes) && json) separator.clear();
    // A line break leaves here in JSON, so the pending comma survives it.
    if (!(k & (json ? jkind_json : jkind_text))) return *this;
    if (k & jkind_trim) {
        trim_left(separator);
        trim_right(separator);
    }
    const std::string t = e.format(json, option);
    // Indentation is written with the element after the line break, so a level changed in between
    // still counts.
    if (!json && !text.empty() && text.back() == '\n') text.append(size_t(std::max(0, level * indent_width)), ' ');
    text += separator;
    text += t;
    if (json) {
        separator.clear();
        if (!(k & jkind_opens)) separator.push_back(',');
    } else {
        // Only elements also shown in JSON are followed by blanks; line breaks and indents leave
        // none pending.
        separator.assign(k & jkind_json ? separator_unit : std::string());
    }
    return *this;
}

std::string json_escape_w(std::u16string_view in)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(in.size());
    for (char16_t c : in) {
        if (c >= 128 || c < 0x20) {
            // Control characters are escaped too: no JSON reader takes them raw.
            out += "\\u";
            out += hex[c >> 12];
            out += hex[(c >> 8) & 15];
            out += hex[(c >> 4) & 15];
            out += hex[c & 15];
        } else if (c == u'"' || c == u'\\') {
            out += '\\';
            out += char(c);
        } else {
            out += char(c);
        }
    }
    return out;
}

namespace json_detail {

std::string double_text(double v)
{
    std::string t = to_utf8(cl::format(u"%?", v));
    // The engine marks a value it cannot write ("#NAN#", "#OVERFLOW#");
    // JSON has no number for it.
    if (t.empty() || t.find('#') != std::string::npos) return "null";
    const size_t point = t.find('.');
    if (point == std::string::npos) return t;
    size_t end = t.find_last_not_of('0');
    // Keeps one zero when the search stopped at the point itself; 1.500000 simply becomes 1.5.
    if (end == point) ++end;   // 2.000000 -> 2.0
    t.resize(end + 1);
    return t;
}

std::string json_item(const std::string& name, const std::string& value, bool quoted)
{
    std::string out;
    if (!name.empty()) out = "\"" + name + "\":";
    if (quoted) out += '"';
    // The value must arrive already escaped, as jnv passes it.
    out += value;
    if (quoted) out += '"';
    return out;
}

std::u16string label_with_name(const char16_t* label, const std::string& name)
{
    std::u16string f(label);
    const size_t at = f.find(u"%k");
    // "%?" stays in place for the caller: "%k: %?" with the name rtt becomes "rtt: %?".
    if (at != std::u16string::npos) f.replace(at, 2, cl::format(u"%?", name));
    return f;
}

}  // namespace json_detail

}  // namespace cl
