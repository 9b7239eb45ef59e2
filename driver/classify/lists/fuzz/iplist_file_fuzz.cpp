// iplist_file_fuzz.cpp: random IP list files through the list-file reader,
// then the sort-and-merge and lookups of what it kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/file/mem_file.h"
#include "driver/classify/lists/ip_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string content(reinterpret_cast<const char*>(data), size);
    cl::mem_file file(content);
    std::vector<ipv4_range> v4;
    std::vector<ipv6_range> v6;
    iplist_file_counts counts = iplist_load_file(nullptr, file, v4, v6);
    if (counts.lines_ignored > counts.lines_read || v4.size() + v6.size() > counts.lines_read)
        std::abort();
    for (const ipv4_range& r : v4)
        if (r.start > r.end)
            std::abort();   // reversed ranges are dropped
    iplist_optimize(nullptr, u"fuzz", v4);
    iplist_optimize_v6(nullptr, u"fuzz", v6);
    for (size_t i = 0; i < v4.size(); ++i) {
        if (v4[i].start > v4[i].end || (i && uint64_t(v4[i - 1].end) + 1 >= v4[i].start))
            std::abort();   // sorted, valid, neither touching nor overlapping
        if (!ranges_contain(v4, v4[i].start) || !ranges_contain(v4, v4[i].end))
            std::abort();
    }
    for (size_t i = 0; i < v6.size(); ++i) {
        if (v6[i].start > v6[i].end || (i && v6[i - 1].end + 1 >= v6[i].start))
            std::abort();
        if (!ranges_contain(v6, v6[i].start) || !ranges_contain(v6, v6[i].end))
            std::abort();
    }
    return 0;
}
