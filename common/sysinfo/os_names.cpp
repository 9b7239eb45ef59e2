// os_names.cpp: the product names of the Windows builds, for the system
// reports of the driver's "ver" and the installer's log.
#include <algorithm>
#include <iterator>

#include "common/sysinfo/os_info.h"

namespace cl {
namespace {
// Maps a Windows build number to a product name by binary search in a constant table. os_name
// accepts exact matches only and does not fall back to the nearest older build. The search relies
// on the rows being in ascending order, so a new build must be inserted at its place and not
// simply appended.
struct build_name {
    uint32_t build;
    const char16_t* name;
};

// Ascending by build number.
constexpr build_name build_names[] = {
    {7000, u"Windows 7 Beta1 (x64)"},
    {7100, u"Windows 7 RC1 (x64)"},
    {7200, u"Windows 7 RC2 (x64)"},
    {7600, u"Windows 7 (x64)"},
    {7601, u"Windows 7 SP1 (x64)"},
    {8102, u"Windows 8 Developer Preview M3 (x64)"},
    {8250, u"Windows 8 Consumer Preview (x64)"},
    {8400, u"Windows 8 Release Preview (x64)"},
    {9200, u"Windows 8 (x64)"},
    {9431, u"Windows 8.1 Preview (x64)"},
    {9600, u"Windows 8.1 (x64)"},
    {10240, u"Windows 10 (TH1, version 1507) (x64)"},
    {10586, u"Windows 10 (TH2, version 1511) (x64)"},
    {14393, u"Windows 10 (RS1, version 1607) (x64)"},
    {15063, u"Windows 10 (RS2, version 1703) (x64)"},
    {16299, u"Windows 10 (RS3, version 1709) (x64)"},
    {17134, u"Windows 10 (RS4, version 1803) (x64)"},
    {17763, u"Windows 10 (RS5, version 1809) (x64)"},
    {18362, u"Windows 10 (19H1, version 1903) (x64)"},
    {18363, u"Windows 10 (19H2, version 1909) (x64)"},
    {19041, u"Windows 10 (20H1, version 2004) (x64)"},
    {19042, u"Windows 10 (20H2, version 2009) (x64)"},
    {19043, u"Windows 10 21H1 (x64)"},
    {19044, u"Windows 10 21H2 (x64)"},
    {19045, u"Windows 10 22H2 (x64)"},
    {22000, u"Windows 11 21H2 (x64)"},
    {22621, u"Windows 11 22H2 (x64)"},
    {22631, u"Windows 11 23H2 (x64)"},
    {26100, u"Windows 11 24H2 (x64)"},
};
}  // namespace

std::u16string os_name(uint32_t build)
{
    const auto* end = std::end(build_names);
    // Finds the first row whose build is not below the one asked for, which may be a later build
    // or the end of the table.
    const auto* it = std::lower_bound(std::begin(build_names), end, build,
                                      [](const build_name& e, uint32_t b) { return e.build < b; });
    return it != end && it->build == build ? it->name : u"???? (x64)";
}

}  // namespace cl
