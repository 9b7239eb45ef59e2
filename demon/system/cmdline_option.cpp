// cmdline_option.cpp: option words in command lines.
#include "demon/system/cmdline_option.h"

#include <cstring>

namespace demon {
namespace {

// Finds an option word in a command line by trying each place where a word can start. The
// character tests are written out for ASCII, so the locale has no influence.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

const char* find_cmdline_option(const char* line, const char* word)
{
    if (!line || !word || !*word) return nullptr;
    const size_t n = std::strlen(word);
    for (const char* p = line; *p; ++p) {
        // The first test keeps p[-1] from reading before the line.
        if (p != line && !is_space(p[-1])) continue;
        size_t i = 0;
        while (i < n && p[i] && lower(p[i]) == lower(word[i])) ++i;
        // The comparison stops at the line's end, so p[n] is at most the closing NUL, which ends a
        // word too.
        if (i == n && !is_letter(p[n]) && p[n] != '_') return p;
    }
    return nullptr;
}

}  // namespace demon
