// ip_ranges.h: sets of IPv4 and IPv6 address ranges, the two block-list line
// formats they are read from (eMule and protowall), the reading of one list
// file, and the sorting and merging that makes a lookup a binary search.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/address/address.h"

namespace cl {
class file_hnd;
class tracer;
}

// An IPv6 address as one number, its eight groups most significant first.
using ipv6_number = unsigned __int128;
inline constexpr ipv6_number ipv6_number_max = ~ipv6_number(0);

// Inclusive at both ends; host order (the address read as a big-endian
// number).
struct ipv4_range {
    uint32_t start = 0;
    uint32_t end = 0;
    friend bool operator==(const ipv4_range&, const ipv4_range&) = default;
};
struct ipv6_range {
    ipv6_number start = 0;
    ipv6_number end = 0;
    friend bool operator==(const ipv6_range&, const ipv6_range&) = default;
};

// Once optimised, each vector is sorted by start and holds no two ranges
// that overlap or touch and no range whose start is above its end.
struct ip_ranges {
    std::vector<ipv4_range> v4;
    std::vector<ipv6_range> v6;
};

// One named list as the registry holds it. The ranges are complete before the
// list enters the registry and never change afterwards; refcount and active
// are guarded by the registry's lock.
struct iplist {
    ip_ranges ranges;
    uint32_t refcount = 0;   // filter conditions holding this list
    bool active = true;      // made by the latest load of its name
};

uint32_t ipv4_number(const cl::ip_adr& a);
ipv6_number ipv6_number_of(const cl::ipv6_adr& a);
cl::ip_adr ipv4_from_number(uint32_t n);
cl::ipv6_adr ipv6_from_number(ipv6_number n);

// The two line formats. On success the pair of the family found is filled
// and the other one is left alone; the start and end are of one family.
// eMule: blanks, start, blanks, "-", blanks, end, anything.
// protowall: a description up to the first ":", then the eMule range.
enum class range_family : uint8_t { none, v4, v6 };
// A line may hold any bytes (NUL included) and be of any length.
range_family iplist_parse_emule_line(std::string_view line, ipv4_range& v4, ipv6_range& v6);
range_family iplist_parse_protowall_line(std::string_view line, ipv4_range& v4, ipv6_range& v6);

// Reads every line of the open file: the first line that either format
// parses fixes the format for the rest of the file; other lines count as
// ignored; reversed ranges are dropped. Writes
// "%'? lines read (%? format), %'? lines ignored\n" to the reply.
struct iplist_file_counts {
    uint64_t lines_read = 0;
    uint64_t lines_ignored = 0;
    const char* format = "unknown";
};
iplist_file_counts iplist_load_file(cl::tracer* reply, cl::file_hnd& file, std::vector<ipv4_range>& v4,
                                    std::vector<ipv6_range>& v6);

// Sort and merge in place; the report (unless reply is null) names the list.
// An empty vector stays as it is and nothing is written.
void iplist_optimize(cl::tracer* reply, std::u16string_view list_name, std::vector<ipv4_range>& v4);
void iplist_optimize_v6(cl::tracer* reply, std::u16string_view list_name, std::vector<ipv6_range>& v6);

// Binary searches over optimised vectors: no lock, no allocation.
bool ranges_contain(const std::vector<ipv4_range>& v4, uint32_t address);
bool ranges_contain(const std::vector<ipv6_range>& v6, ipv6_number address);
