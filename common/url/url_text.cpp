// url_text.cpp: URL escaping, query and path splitting, header parameters,
// quoted tokens and the hexadecimal number readers.
#include "common/url/url_text.h"

#include "common/text/char_class.h"

namespace cl {

namespace {

template <class C>
bool is_blank(C c)
{
    return has_class(c, cc_space);
}

bool is_unreserved(char c)
{
    return has_class(c, uint16_t(cc_alnum | cc_minus | cc_dot | cc_underscore | cc_tilde));
}

// Digit value of c in radix, or -1.
int digit_value(char c, unsigned radix)
{
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else return -1;
    // A character can be a letter or digit and still fail the radix: "g" is 16 and fails in hex,
    // "8" fails in octal.
    return unsigned(d) < radix ? d : -1;
}

}  // namespace

template <class C>
text_splitter<C> text_splitter<C>::split(std::basic_string_view<C> text, std::basic_string_view<C> separators)
{
    text_splitter s;
    s.copy.assign(text.begin(), text.end());
    // The views are built on this pointer, so copy must not be resized or reassigned from here on.
    const C* p = s.copy.data();
    const std::size_t n = s.copy.size();
    auto is_sep = [&](C c) { return separators.find(c) != std::basic_string_view<C>::npos; };
    std::size_t i = 0;
    while (true) {
        while (i < n && (is_sep(p[i]) || is_blank(p[i]))) ++i;
        if (i >= n) break;
        std::size_t end = i;
        while (end < n && !is_sep(p[end])) ++end;
        // Trims the end only after the separator is found, so inner blanks stay: " a = 1 &" gives
        // "a = 1".
        std::size_t last = end;
        while (last > i && is_blank(p[last - 1])) --last;
        s.items.emplace_back(p + i, last - i);   // never empty: p[i] is no blank
        // end is at a separator or at n; the next round skips it together with its neighbours.
        i = end;
    }
    return s;
}

// The body of split is in this source, so other sources can link only against the two
// instantiations here; a further character type needs its own line.
template class text_splitter<char>;
template class text_splitter<char16_t>;

std::string url_escape(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // Runs before the loop, which would turn the scheme's colon into "%3a". At most one prefix can
    // match, since they differ at the fifth character.
    for (std::string_view prefix : {std::string_view("http://"), std::string_view("https://")}) {
        if (text.substr(0, prefix.size()) == prefix) {
            out.append(prefix);
            i = prefix.size();
            break;
        }
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (is_unreserved(c)) {
            out += c;
        } else if (c == '\\' || c == '/') {
            out += '/';
        } else {
            // Goes through unsigned because a plain char may be negative and would index hex out
            // of range. 0xE9 gives 14 and 9, so "%e9".
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

std::string url_unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both characters must exist: in "a%4" i is 1 and 3 < 3 fails, so "%" and then "4" are
        // copied as they are.
        if (c == '%' && i + 2 < text.size()) {
            // The pair goes through the number reader with its rules for blanks and signs: "% 4"
            // gives 4, and "%-1" gives -1, which the mask turns into 0xFF.
            out += static_cast<char>(narrow_view_to_int(text.substr(i + 1, 2), false) & 0xFF);
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

query_splitter split_query_string(std::string_view text)
{
    return query_splitter::split(text, "&");
}

path_splitter split_path_parts(std::u16string_view text)
{
    return path_splitter::split(text, u"/\\");
}

// Splits first and unescapes afterwards, so an escaped "&" or "=" stays inside its name or value.
// Entries already in query stay unless a name repeats.
void parse_query_text(std::string_view text, std::map<std::string, std::string>& query)
{
    const query_splitter parts = split_query_string(text);
    for (std::string_view part : parts) {
        const query_splitter pieces = query_splitter::split(part, "=");
        if (pieces.empty()) continue;                 // only "=" signs and blanks
        // split drops empty pieces, so two pieces mean a name and a value; "x" and "a=b=c" have
        // one and three and store an empty value.
        std::string value = pieces.size() == 2 ? url_unescape(pieces[1]) : std::string();
        query[url_unescape(pieces[0])] = std::move(value);
    }
}

std::string unquote_value(std::string_view text, const char* delimiters, std::size_t* used)
{
    std::string token;
    std::size_t n = 0;
    if (text.empty()) {
        n = 0;
    } else if (text[0] == '"') {
        std::size_t i = 1;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                ++i;                                  // the closing quote is consumed
                break;
            }
            if (c == '\\') {
                if (++i >= text.size()) break;        // a final backslash escapes nothing
            }
            // Reads text[i] again instead of c, because a backslash has moved i on to the
            // character it escapes.
            token += text[i];
        }
        n = i;
    } else {
        std::size_t len = 0;
        if (delimiters) {
            const std::string_view set(delimiters);
            while (len < text.size() && set.find(text[len]) == std::string_view::npos) ++len;
        } else {
            while (len < text.size() && !is_blank(text[len])) ++len;
        }
        token.assign(text.substr(0, len));
        // Counts the delimiter as consumed. At the end of the text there is none, and the count is
        // one more than the length: "abc" gives 4, so a caller must check it before using it as an
        // offset.
        n = len + 1;
    }
    if (used) *used = n;
    return token;
}

// Walks the value once and tracks the quotes, so names and commas inside quoted text are passed
// over. The first match of name decides the result, and the comparison is case-sensitive.
std::string header_param(std::string_view value, std::string_view name)
{
    if (name.empty()) return std::string();
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\') {
            ++i;                                      // the next character never switches quotes
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (quoted) continue;
        // A name starts at the beginning or behind a comma or blank, which keeps "nc" from
        // matching inside "cnonce".
        const bool at_start = i == 0 || value[i - 1] == ',' || is_blank(value[i - 1]);
        if (!at_start || value.substr(i, name.size()) != name) continue;
        std::size_t j = i + name.size();
        while (j < value.size() && is_blank(value[j])) ++j;
        if (j >= value.size() || value[j] != '=') return std::string();
        ++j;
        while (j < value.size() && is_blank(value[j])) ++j;
        // j may equal the size here, as in "nc="; substr then gives an empty view and the token is
        // empty.
        std::string token = unquote_value(value.substr(j), ",");
        // An unquoted token runs up to the comma, so "7 ,y" yields "7 " and is trimmed to "7".
        // Quoted values are trimmed as well.
        std::size_t b = 0, e = token.size();
        while (b < e && is_blank(token[b])) ++b;
        while (e > b && is_blank(token[e - 1])) --e;
        return token.substr(b, e - b);
    }
    return std::string();
}

int32_t narrow_view_to_int(std::string_view text, bool allow_prefix)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && is_blank(text[i])) ++i;
    bool negative = false, sign = false;
    if (i < n && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        sign = true;
        ++i;
    }
    unsigned radix = 16;
    // The letters n, o, x and y are no hex digits, so a plain hex number cannot be taken for a
    // prefixed one; "0b10" stays hexadecimal 0xB10.
    if (!sign && allow_prefix && i + 1 < n && text[i] == '0') {
        const char p = text[i + 1];
        const unsigned r = p == 'n' ? 10 : p == 'o' ? 8 : p == 'x' ? 16 : p == 'y' ? 2 : 0;
        if (r) {
            radix = r;
            i += 2;
        }
    }
    // Unsigned, so that more than 32 bits wrap instead of overflowing a signed type; "ffffffff"
    // comes out as -1.
    uint32_t value = 0;
    for (; i < n; ++i) {
        const int d = digit_value(text[i], radix);
        if (d < 0) break;
        value = value * radix + uint32_t(d);
    }
    return int32_t(negative ? 0u - value : value);
}

int32_t narrow_str_to_int(const std::string& text, bool allow_prefix)
{
    return narrow_view_to_int(text, allow_prefix);
}

}  // namespace cl
