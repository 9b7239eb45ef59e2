// skin_key.cpp: the install-folder test of a remote skin's key.
#include "dll/web/skin_key.h"

namespace web {

namespace {

// Splits the file part of a skin key at both separators and rejects it if a segment could name a
// parent folder.
bool parent_segment(std::u16string_view segment)
{
    size_t dots = 0;
    for (char16_t c : segment) {
        if (c == u'.') ++dots;
        else if (c != u' ') return false;
    }
    return dots >= 2;
}

}  // namespace

bool skin_key_stays_inside(std::u16string_view rest)
{
    if (rest.empty() || rest.front() == u'\\' || rest.front() == u'/') return false;
    if (rest.find(u':') != std::u16string_view::npos || rest.find(u'\0') != std::u16string_view::npos) return false;
    size_t begin = 0;
    while (begin <= rest.size()) {
        size_t end = rest.find_first_of(u"\\/", begin);
        if (end == std::u16string_view::npos) end = rest.size();
        if (parent_segment(rest.substr(begin, end - begin))) return false;
        // In "a\..\b.ini" the second segment is ".." and fails; after a trailing separator the
        // last segment is empty and passes.
        begin = end + 1;
    }
    return true;
}

}  // namespace web
