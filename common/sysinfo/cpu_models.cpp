// cpu_models.cpp: the names of Intel processor models by family and model,
// for the system reports of the driver's "ver" and the installer's log.
#include "common/sysinfo/cpu_models.h"

#include <iterator>

#include "common/sysinfo/cpuid_info.h"

namespace cl {
namespace {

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
// The count is tied to the table: whoever adds or removes a row must change it too, or the build
// stops.
static_assert(std::size(model_table) == 64);

const model_row* find_model(int32_t vendor_code, uint32_t signature)
{
    if (vendor_code != vendor_intel) return nullptr;
    uint32_t family = (signature >> 8) & 0xF;
    // The extended model (bits 16-19) becomes the high digit and the model field (bits 4-7) the
    // low one. Signature 0x906EA has family 6, extended model 9 and model field 0xE, so the model
    // is 0x9E and the key 0x69E, "Kaby Lake".
    uint32_t model = (((signature >> 16) & 0xF) * 16 + ((signature >> 4) & 0xF)) & 0xFF;
    // Family 15 adds the extended family and keeps the two-digit model; 0xF29 gives key 0xF02,
    // "Northwood". Families other than 6 and 15 go back to the plain model field.
    if (family == 15) family = 15 + ((signature >> 20) & 0xFF);
    else if (family != 6) model = (signature >> 4) & 0xF;
    for (const model_row& row : model_table)
        if (row.key == family * 256 + model) return &row;
    return nullptr;
}

}  // namespace

std::string cpu_model_name(int32_t vendor_code, uint32_t signature)
{
    const model_row* row = find_model(vendor_code, signature);
    // A row without a long name falls back to its short one: 0x6FB gives key 0x60F, whose long
    // name is null, so the result is "Core".
    return !row ? "???" : row->long_name ? row->long_name : row->short_name;
}

std::string cpu_model_short_name(int32_t vendor_code, uint32_t signature)
{
    const model_row* row = find_model(vendor_code, signature);
    return row ? row->short_name : "???";
}

}  // namespace cl
