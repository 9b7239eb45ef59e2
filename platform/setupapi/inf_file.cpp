// inf_file.cpp: the INF reader: lines and sections, fields split at commas
// outside quotes, "" inside quotes for a quote, ";" comments, "\" at a
// line's end joining the next, and %key% replaced by the [Strings] value
// ("%%" is a percent sign).
#include "platform/setupapi/inf_file.h"

#include <map>

#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"

namespace win {

namespace {

// Folds ASCII letters only; other letters keep their case, so names that differ in the case of an
// accented letter don't match.
char16_t lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

std::u16string lower_text(std::u16string_view s)
{
    std::u16string out(s);
    for (char16_t& c : out)
        c = lower(c);
    return out;
}

// The carriage return counts as blank because parse cuts lines at "\n" only; trimming then removes
// the "\r" of a "\r\n" ending.
bool blank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r';
}

// Reported by inf_read_text when reading fails and no last error is set.
constexpr uint32_t error_invalid_data = 13;

std::u16string trim(std::u16string_view s)
{
    size_t a = 0, b = s.size();
    while (a < b && blank(s[a]))
        ++a;
    while (b > a && blank(s[b - 1]))
        --b;
    return std::u16string(s.substr(a, b - a));
}

// Splits a logical line at "=" (once, outside quotes) and commas; false for
// an unclosed quote.
bool split_line(std::u16string_view line, std::vector<std::u16string>& parts, bool& has_key)
{
    // A line such as: a = b, "c, d" ; note gives the parts a, b and c, d with has_key set. The
    // key, if there is one, is the first part.
    parts.clear();
    has_key = false;
    std::u16string current;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char16_t c = line[i];
        if (quoted) {
            if (c == u'"') {
                // A doubled quote inside quotes is one literal quote; the second is skipped so
                // that it doesn't end the quoted text.
                if (i + 1 < line.size() && line[i + 1] == u'"') {
                    current += u'"';
                    ++i;
                } else {
                    quoted = false;
                    current += u'\x1';
                }
            } else {
                current += c;
            }
            continue;
        }
        if (c == u'"') {
            quoted = true;
            current += u'\x1';   // marks the quoted text's ends: its own blanks stay
        } else if (c == u';') {
            // Only "=" before the first comma makes a key: in "a, b = c" it is plain text of the
            // second part.
            break;
        } else if (c == u'=' && !has_key && parts.empty()) {
            has_key = true;
            parts.push_back(current);
            current.clear();
        } else if (c == u',') {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (quoted)
        return false;
    // The last part is added even when empty, so a line has at least one part, and one with a key
    // at least two: "x =" gives x and an empty field.
    parts.push_back(current);
    for (std::u16string& p : parts) {
        // The marks aren't blanks, so trimming stops at them and keeps the spaces inside quotes.
        // They can be taken out only after that.
        p = trim(p);
        std::u16string clean;
        for (char16_t c : p)
            if (c != u'\x1')
                clean += c;
        p = clean;
    }
    return true;
}

// Replaces in a single pass: a value put in is not searched for further %keys%, so strings that
// name each other can't loop.
std::u16string substitute(std::u16string_view text, const std::map<std::u16string, std::u16string>& strings)
{
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%') {
            out += text[i];
            continue;
        }
        const size_t end = text.find(u'%', i + 1);
        // A lone percent sign has no partner, so the rest is copied unchanged.
        if (end == std::u16string_view::npos) {
            out += text.substr(i);
            break;
        }
        // The map's keys are in lower case, so the lookup must be too.
        const std::u16string key = lower_text(text.substr(i + 1, end - i - 1));
        if (key.empty()) {
            out += u'%';
        } else if (auto it = strings.find(key); it != strings.end()) {
            out += it->second;
        } else {
            out += text.substr(i, end - i + 1);   // unknown keys (dirids like %12%) stay as written
        }
        i = end;
    }
    return out;
}

}  // namespace

// Ignores the case of ASCII letters only. The driver store uses it for INF names as well.
bool same_text_nocase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// Works in passes: join the lines, split them into raw parts, collect the strings, then
// substitute. Strings come before any substitution because [Strings] may stand at the end of the
// file. On failure error_line is the line at fault, counted from 1, and `sections` holds the
// sections met so far without their lines.
bool inf_file::parse(std::u16string_view text, uint32_t& error_line)
{
    sections.clear();
    error_line = 0;
    // Logical lines first: a backslash at a line's end joins the next one.
    struct logical {
        std::u16string text;
        uint32_t number;
    };
    std::vector<logical> lines;
    uint32_t number = 0;
    std::u16string pending;
    uint32_t pending_number = 0;
    size_t at = 0;
    // "<=" lets the text after the last newline count as a line even when it is empty; empty lines
    // are dropped later.
    while (at <= text.size()) {
        size_t end = text.find(u'\n', at);
        if (end == std::u16string_view::npos)
            end = text.size();
        std::u16string_view raw = text.substr(at, end - at);
        ++number;
        // A joined line is reported under the number of its first piece.
        if (pending.empty())
            pending_number = number;
        std::u16string t = trim(raw);
        // A line with a semicolon is never joined to the next, so a backslash that ends a comment
        // has no effect.
        if (!t.empty() && t.back() == u'\\' && t.find(u';') == std::u16string::npos) {
            t.pop_back();
            pending += t;
        } else {
            pending += t;
            lines.push_back({pending, pending_number});
            pending.clear();
        }
        at = end + 1;
    }
    // The text may end on a backslash, with its last piece still waiting here.
    if (!pending.empty())
        lines.push_back({pending, pending_number});

    // Sections and raw lines.
    std::vector<std::vector<std::pair<std::vector<std::u16string>, bool>>> raw_sections;
    std::vector<std::u16string> parts;
    for (const logical& l : lines) {
        const std::u16string& t = l.text;
        if (t.empty() || t[0] == u';')
            continue;
        if (t[0] == u'[') {
            const size_t close = t.find(u']');
            if (close == std::u16string::npos) {
                error_line = l.number;
                return false;
            }
            sections.push_back({trim(std::u16string_view(t).substr(1, close - 1)), {}});
            // raw_sections runs in step with `sections`: the same index means the same section in
            // the passes below.
            raw_sections.emplace_back();
            continue;
        }
        // Apart from blank lines and comments, nothing may come before the first section header.
        if (sections.empty()) {
            error_line = l.number;
            return false;
        }
        bool has_key = false;
        if (!split_line(t, parts, has_key)) {
            error_line = l.number;
            return false;
        }
        raw_sections.back().push_back({parts, has_key});
    }

    // [Strings] values, then the substitution everywhere else.
    std::map<std::u16string, std::u16string> strings;
    for (size_t s = 0; s < sections.size(); ++s) {
        if (!same_text_nocase(sections[s].name, u"Strings"))
            continue;
        // emplace keeps the first value when a key is defined twice. Lines without a key define
        // nothing.
        for (const auto& [p, has_key] : raw_sections[s])
            if (has_key && p.size() >= 2)
                strings.emplace(lower_text(p[0]), p[1]);
    }
    for (size_t s = 0; s < sections.size(); ++s) {
        for (const auto& [p, has_key] : raw_sections[s]) {
            inf_line line;
            line.has_key = has_key;
            size_t first = 0;
            if (has_key) {
                line.key = substitute(p[0], strings);
                first = 1;
            }
            for (size_t i = first; i < p.size(); ++i)
                line.fields.push_back(substitute(p[i], strings));
            sections[s].lines.push_back(std::move(line));
        }
    }
    return true;
}

// Returns the first section of that name; a later one with the same name is reached only through
// `sections`. The pointer is into this object and ends with the next parse.
const inf_section* inf_file::section(std::u16string_view name) const
{
    for (const inf_section& s : sections)
        if (same_text_nocase(s.name, name))
            return &s;
    return nullptr;
}

// Index 0 is the key, empty for a line without one, and fields count from 1. With two fields, 0 to
// 2 succeed and 3 fails.
bool inf_file::field(const inf_line& line, uint32_t index, std::u16string& out)
{
    if (index == 0) {
        out = line.has_key ? line.key : std::u16string();
        return true;
    }
    if (index > line.fields.size())
        return false;
    out = line.fields[index - 1];
    return true;
}

// An empty key asks for the first line of the section, whether or not it has a key.
const inf_line* inf_file::find_line(std::u16string_view section_name, std::u16string_view key) const
{
    const inf_section* s = section(section_name);
    if (!s)
        return nullptr;
    for (const inf_line& l : s->lines)
        if (key.empty() || (l.has_key && same_text_nocase(l.key, key)))
            return &l;
    return nullptr;
}

// The first field of the matching line. A missing section, a missing line and an empty field all
// give an empty string.
std::u16string inf_file::value(std::u16string_view section_name, std::u16string_view key) const
{
    const inf_line* l = find_line(section_name, key);
    return l && !l->fields.empty() ? l->fields[0] : std::u16string();
}

// Reads a whole file and picks its encoding from the first bytes: UTF-16 after FF FE, otherwise
// UTF-8 with a byte-by-byte fallback. A file larger than max_size is refused before memory is
// taken for it.
bool inf_read_text(std::u16string_view win_path, std::u16string& text, uint32_t& error, uint64_t max_size)
{
    text.clear();
    error = 0;
    handle h = create_file_w(std::u16string(win_path).c_str(), generic_read, file_share_read | file_share_write,
                             nullptr, open_existing, file_attribute_normal, nullptr);
    if (h == invalid_handle_value) {
        error = get_last_error();
        return false;
    }
    int64_t size = 0;
    std::string bytes;
    bool ok = get_file_size_ex(h, &size) && uint64_t(size) <= max_size;
    if (ok) {
        bytes.resize(size_t(size));
        uint32_t got = 0;
        // An empty file counts as read without a call, and a short read counts as a failure.
        ok = size == 0 || (read_file(h, bytes.data(), uint32_t(size), &got, nullptr) && got == uint32_t(size));
    }
    // The error is taken before the handle is closed, as closing could change it.
    if (!ok)
        error = get_last_error() ? get_last_error() : error_invalid_data;
    close_handle(h);
    if (!ok)
        return false;
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        // An odd byte at the end is dropped.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
        return true;
    }
    // A UTF-8 byte order mark is skipped so that it doesn't become part of the first line.
    size_t i = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // UTF-8 where it decodes, each other byte as its own code (Latin-1 stands
    // for the ANSI code page).
    while (i < bytes.size()) {
        const uint8_t c = uint8_t(bytes[i]);
        uint32_t cp = c;
        size_t len = 1;
        // C3 A9 becomes U+00E9; an E9 that starts no valid sequence gives U+00E9 too, by the
        // fallback.
        if (c >= 0xC2 && c <= 0xDF && i + 1 < bytes.size() && (uint8_t(bytes[i + 1]) & 0xC0) == 0x80) {
            cp = ((c & 0x1F) << 6) | (uint8_t(bytes[i + 1]) & 0x3F);
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF && i + 2 < bytes.size() && (uint8_t(bytes[i + 1]) & 0xC0) == 0x80 &&
                   (uint8_t(bytes[i + 2]) & 0xC0) == 0x80) {
            cp = ((c & 0x0F) << 12) | ((uint8_t(bytes[i + 1]) & 0x3F) << 6) | (uint8_t(bytes[i + 2]) & 0x3F);
            // Overlong forms and surrogates don't count as UTF-8, so only their first byte is
            // consumed. E2 82 AC passes as U+20AC.
            len = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 1;
            if (len == 1)
                cp = c;
        }
        // The cast loses nothing, as three-byte sequences end at U+FFFF. Longer ones aren't
        // decoded; their bytes go in one by one.
        text += char16_t(cp);
        i += len;
    }
    return true;
}

}  // namespace win
