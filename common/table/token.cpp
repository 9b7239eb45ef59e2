// token.cpp: the command-line tokenizer.
#include "common/table/token.h"

#include "common/text/char_class.h"

namespace cl {

namespace {

bool is_delimiter(char16_t c, const char16_t* delimiters)
{
    for (const char16_t* d = delimiters; d && *d; ++d)
        if (*d == c) return true;
    return false;
}

}  // namespace

bool next_token(const char16_t*& cursor, const char16_t* delimiters, uint32_t flags, std::u16string& token)
{
    const char16_t* start = cursor;
    const char16_t* p = cursor;
    bool quoted = false;
    for (; *p; ++p) {
        const char16_t c = *p;
        if (quoted) {
            if (c == u'"') quoted = false;
            continue;
        }
        if ((flags & token_skip_space) && p == start && has_class(c, cc_space)) {
            ++start;
            continue;
        }
        if ((flags & token_quotes_group) && c == u'"') {
            quoted = true;
            continue;
        }
        if (is_delimiter(c, delimiters)) break;
    }
    token.assign(start, p);
    cursor = p;
    if (*cursor) ++cursor;   // past the one delimiter
    if (flags & token_strip_quotes) {
        // Each quote found is removed and the scan goes on after the character
        // that moved into its place, so two adjacent quotes leave one.
        for (size_t i = 0; i < token.size(); ++i)
            if (token[i] == u'"') token.erase(i, 1);
    }
    return cursor != start;
}

}  // namespace cl
