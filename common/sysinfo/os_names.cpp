// os_names.cpp: the tables of Windows builds and Intel processor models.
#include "common/sysinfo/os_names.h"

#include <iterator>

#include "common/sysinfo/cpuid_info.h"

namespace cl {
namespace {

struct build_row {
    uint32_t build;
    const char16_t* name;
};

constexpr build_row build_table[] = {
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

struct model_row {
    uint32_t key;   // family * 256 + model
    const char* short_name;
    const char* long_name;   // null: the short name serves
};

// Searched in this order; the first row with the key wins.
constexpr model_row model_table[] = {
    {0x61C, "Bonnell", nullptr}, {0x626, "Bonnell", nullptr}, {0x636, "Bonnell", nullptr},
    {0x635, "Saltwell", "Cloverview"}, {0x637, "Silvermont", nullptr}, {0x64D, "Silvermont", "Avoton/Rangeley"},
    {0x64C, "Airmont", nullptr}, {0x65C, "Goldmont", "Apollo Lake"}, {0x65F, "Goldmont", "Denverton"},
    {0x67A, "Goldmont Plus", "Gemini Lake"}, {0xF01, "Netburst", "Willamette"}, {0xF02, "Netburst", "Northwood"},
    {0xF03, "Netburst", nullptr}, {0xF04, "Netburst", nullptr}, {0xF0D, "Netburst", nullptr},
    {0x609, "Pentium M", "Banias"}, {0x60D, "Pentium M", "Dothan"}, {0x60E, "Enhanced Pentium M", nullptr},
    {0x60F, "Core", nullptr}, {0x616, "Core", nullptr}, {0x617, "Penryn", nullptr}, {0x61D, "Penryn", nullptr},
    {0x62E, "Nehalem", nullptr}, {0x61A, "Nehalem", nullptr}, {0x61E, "Nehalem", nullptr},
    {0x61F, "Nehalem", nullptr}, {0x62F, "Westmere", nullptr}, {0x62C, "Westmere", "Gulftown/Westmere-EP"},
    {0x625, "Westmere", nullptr}, {0x62A, "Sandy Bridge", "Sandy Bridge"}, {0x62D, "Sandy Bridge", "Sandy Bridge-E"},
    {0x63E, "Ivy Bridge", "Ivy Bridge-E"}, {0x63A, "Ivy Bridge", "Ivy Bridge"}, {0x63C, "Haswell", "Haswell-H/MB"},
    {0x63F, "Haswell", "Haswell-E"}, {0x645, "Haswell", "Haswell-ULT"}, {0x646, "Haswell", "Haswell-H"},
    {0x63D, "Broadwell", "Broadwell-U"}, {0x647, "Broadwell", "Broadwell-H"}, {0x64F, "Broadwell", "Broadwell-E"},
    {0x656, "Broadwell", "Broadwell-DE"}, {0x64E, "Skylake", "Skylake-U"}, {0x65E, "Skylake", "Skylake-H"},
    {0x655, "Skylake", "Skylake-E/X"}, {0x666, "Cannon Lake", "Cannon Lake-L"}, {0x66A, "Ice Lake", "Ice Lake-X"},
    {0x67E, "Ice Lake", "Ice Lake-U"}, {0x68C, "Tiger Lake", "Tiger Lake-L"}, {0x68D, "Tiger Lake", "Tiger Lake"},
    {0x68E, "Kaby Lake", "Kaby Lake-U"}, {0x697, "Alder Lake", "Alder Lake"}, {0x69A, "Alder Lake", "Alder Lake-L"},
    {0x69C, "Jasper Lake", "Jasper Lake"}, {0x69E, "Kaby Lake", "Kaby Lake"}, {0x6A5, "Comet Lake", "Comet Lake"},
    {0x6A6, "Comet Lake", "Comet Lake"}, {0x6A7, "Rocket Lake", "Rocket Lake"}, {0x6AA, "Meteor Lake", "Meteor Lake-L"},
    {0x6AC, "Meteor Lake", "Meteor Lake"}, {0x6B7, "Raptor Lake", "Raptor Lake"}, {0x6BA, "Raptor Lake", "Raptor Lake-P"},
    {0x6BE, "Alder Lake", "Alder Lake-N"}, {0x6BF, "Raptor Lake", "Raptor Lake-S"},
    {0x68F, "Golden Cove", "Saphire Rapids"},
};
static_assert(std::size(model_table) == 64);

const model_row* find_model(int32_t vendor_code, uint32_t signature)
{
    if (vendor_code != vendor_intel) return nullptr;
    uint32_t family = (signature >> 8) & 0xF;
    uint32_t model = (((signature >> 16) & 0xF) * 16 + ((signature >> 4) & 0xF)) & 0xFF;
    if (family == 15) family = 15 + ((signature >> 20) & 0xFF);
    else if (family != 6) model = (signature >> 4) & 0xF;
    for (const model_row& row : model_table)
        if (row.key == family * 256 + model) return &row;
    return nullptr;
}


}  // namespace

std::u16string os_name(uint32_t build)
{
    for (const build_row& row : build_table)
        if (row.build == build) return row.name;
    return u"???? (x64)";
}

std::string cpu_model_name(int32_t vendor_code, uint32_t signature)
{
    const model_row* row = find_model(vendor_code, signature);
    return !row ? "???" : row->long_name ? row->long_name : row->short_name;
}

std::string cpu_model_short_name(int32_t vendor_code, uint32_t signature)
{
    const model_row* row = find_model(vendor_code, signature);
    return row ? row->short_name : "???";
}

}  // namespace cl
