// text_helpers.cpp: option words, menu texts, quoting, class scans, open
// flags and numbered placeholders.
#include "demon/system/text_helpers.h"

#include <cstring>

#include "common/strutil/compare.h"
#include "common/text/char_class.h"

namespace demon {
namespace {

// Searches, quotes and rewrites short texts and turns mode letters into open flags. The free
// functions keep no state between calls. The placeholder template does: it records where its
// numbers stand when the first argument arrives and shifts those positions as values are put in.
// Quoting and unquoting share one test for enclosing quotes, which wants two characters, so a lone
// quote mark counts as unquoted.
bool is_quoted(std::u16string_view s)
{
    return s.size() > 1 && s.front() == u'"' && s.back() == u'"';
}

}  // namespace

const char* find_cmdline_option(const char* text, const char* option)
{
    if (!text || !option || !*option) return nullptr;
    const size_t n = std::strlen(option);
    // ASCII letters compare without regard to case: "-UNINSTALL" is "-uninstall".
    for (const char* at = cl::stristr(text, option); at && *at; at = cl::stristr(at + 1, option)) {
        // A rejected hit does not end the search: for "-d" in "-debug -d" the hit at 0 fails
        // because "e" follows, and the one at 7 is returned.
        const bool starts_word = at == text || cl::has_class(at[-1], cl::cc_space);
        const char next = at[n];
        const bool ends_word = next == 0 || !cl::has_class(next, cl::cc_alpha | cl::cc_underscore);
        if (starts_word && ends_word) return at;
    }
    return nullptr;
}

const char16_t* skip_program_name(const char16_t* command_line)
{
    if (!command_line) return nullptr;
    bool quoted = false;
    const char16_t* p = command_line;
    for (; *p; ++p) {
        // A quote switches the state wherever it stands. Without a blank behind the name the loop
        // runs to the NUL, and the result is an empty text, not null.
        if (*p == u'"') quoted = !quoted;
        else if (!quoted && (*p == u' ' || *p == u'\t')) return p + 1;
    }
    return p;
}

std::u16string escape_menu_text(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        out += c;
        if (c == u'&') out += u'&';
    }
    return out;
}

void quote_w(std::u16string& s)
{
    if (is_quoted(s)) return;
    s.insert(s.begin(), u'"');
    s.push_back(u'"');
}

std::u16string unquote(std::u16string_view s)
{
    return std::u16string(is_quoted(s) ? s.substr(1, s.size() - 2) : s);
}

bool text_scanner::skip_class(const char*& cursor, uint16_t mask)
{
    const char* start = cursor;
    mask &= uint16_t(~cl::cc_nul);
    while (cl::has_class(*cursor, mask)) ++cursor;
    return cursor != start;
}

uint32_t open_mode_flags(std::string_view letters)
{
    uint32_t f = 0x8000;   // binary unless a "t" says text
    // The letters act in order, so "+" has to follow its base letter: "w+" goes 0x8000, 0x8301,
    // 0x8302, while "+w" ends at the write-only 0x8301.
    for (char c : letters) {
        switch (c) {
        case 'r': f &= ~0xBu; break;
        case 'w': f = (f & ~0xAu) | 0x301; break;   // write-only, create, truncate
        case 'a': f = (f & ~0x2u) | 0x109; break;   // write-only, append, create
        case '+': f = (f & ~0x1u) | 0x2; break;     // read and write
        case 't': f = (f & ~0x8000u) | 0x4000; break;
        case 'b': f = (f & ~0x4000u) | 0x8000; break;
        case 'D': f |= 0x40; break;     // temporary
        case 'R': f |= 0x10; break;     // random access
        case 'S': f |= 0x20; break;     // sequential
        case 'T': f |= 0x1000; break;   // short-lived
        default: break;
        }
    }
    return f;
}

void positional_format::parse()
{
    places.clear();
    for (size_t at = text.find(u'%'); at != std::u16string::npos; at = text.find(u'%', at + 1)) {
        uint32_t number = 0;
        size_t digits = 0;
        while (at + 1 + digits < text.size() && cl::has_class(text[at + 1 + digits], cl::cc_digit))
            number = number * 10 + uint32_t(text[at + 1 + digits++] - u'0');
        // "%10" is number 10, not "%1" and a "0". Without digits the number is 0, which no
        // argument matches because current starts at 1.
        places.push_back({number, at, 1 + digits});
    }
}

positional_format& positional_format::arg(std::u16string_view value)
{
    // Positions are taken before anything is filled in, so a "%2" inside a value is not mistaken
    // for a placeholder.
    if (current == 1) parse();
    for (size_t i = 0; i < places.size();) {
        const placeholder p = places[i];
        if (p.number != current) {
            ++i;
            continue;
        }
        text.replace(p.position, p.length, value);
        // Later places move by the change in length: in "%1 of %2" the value "abc" shifts the
        // second from 6 to 7.
        for (size_t j = i + 1; j < places.size(); ++j) places[j].position = places[j].position + value.size() - p.length;
        places.erase(places.begin() + ptrdiff_t(i));
    }
    ++current;
    return *this;
}

positional_format& positional_format::arg(const char16_t* value)
{
    return value ? arg(std::u16string_view(value)) : *this;
}

}  // namespace demon
