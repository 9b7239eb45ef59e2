// skin_key_fuzz.cpp: random keys (UTF-16 code units from byte pairs)
// through the install-folder test of the remote skins. A key that passes
// never names a drive or stream, never starts at a root, and never climbs
// above the folder when each segment is read as the file system reads it
// (trailing dots and blanks dropped, "." staying, ".." going up).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dll/web/skin_key.h"

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

// The lowest depth the path reaches below its start (0: never above it).
int lowest_depth(std::u16string_view path)
{
    int depth = 0, lowest = 0;
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find_first_of(u"\\/", begin);
        if (end == std::u16string_view::npos) end = path.size();
        std::u16string_view segment = path.substr(begin, end - begin);
        while (!segment.empty() && (segment.back() == u'.' || segment.back() == u' ')) segment.remove_suffix(1);
        const std::u16string_view raw = path.substr(begin, end - begin);
        const bool dots_only = segment.empty() && raw.find(u'.') != std::u16string_view::npos;
        if (dots_only && raw.find(u"..") != std::u16string_view::npos) --depth;
        else if (!segment.empty()) ++depth;
        if (depth < lowest) lowest = depth;
        begin = end + 1;
    }
    return lowest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::u16string key;
    for (std::size_t i = 0; i + 1 < size; i += 2) key += char16_t(data[i] | data[i + 1] << 8);
    if (!web::skin_key_stays_inside(key)) return 0;
    check(!key.empty());
    check(key.front() != u'\\' && key.front() != u'/');
    check(key.find(u':') == std::u16string::npos);
    check(key.find(u'\0') == std::u16string::npos);
    check(lowest_depth(key) == 0);
    return 0;
}
