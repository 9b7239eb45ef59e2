// request_path_fuzz.cpp: random request paths through decoding and local
// path validation; every accepted path must stay below the served folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/http_server/url_path.h"
#include "platform/machine/root.h"
#include "platform/machine/test_root.h"

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// Depth of a path below its start, counting ".." as a step up; negative when
// it climbs above it.
int lowest_depth(const std::u16string& path)
{
    int depth = 0, lowest = 0;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = i;
        while (end < path.size() && !is_separator(path[end])) ++end;
        const std::u16string name = path.substr(i, end - i);
        if (name == u"..") lowest = std::min(lowest, --depth);
        else if (!name.empty() && name != u".") ++depth;
        i = end + 1;
    }
    return lowest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // One machine for the whole run, removed when the run ends (the fuzzer
    // leaves through exit, which destroys it).
    static machine::test_root root;
    static const bool ready = nt::success(machine::prepare_root(root.path()));
    check(ready);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::u16string decoded = cl::decode_url_path(text);
    if (decoded.empty()) return 0;
    check(decoded[0] == u'\\');
    // A last ".." without a separator after it is left to the validation.
    check(decoded.find(u"\\..\\") == std::u16string::npos);
    for (char16_t c : decoded) check(c >= 0x20 && c != u':' && c != u'/');
    const std::u16string served = u"C:\\www\\";
    const std::u16string local = served + decoded.substr(1);
    if (!cl::validate_local_path(local)) return 0;
    check(local.compare(0, served.size(), served) == 0);
    check(lowest_depth(local.substr(served.size())) >= 0);
    check(local.find(u"\\..\\") == std::u16string::npos);
    return 0;
}
