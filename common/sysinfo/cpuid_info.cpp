// cpuid_info.cpp: reading the identification leaves and naming family and
// model the way the processor makers count them.
#include "common/sysinfo/cpuid_info.h"

#include <cpuid.h>

#include <cstring>

#include "common/format/format.h"
#include "common/strutil/edit.h"

namespace cl {
namespace {
// Reads the processor's identification with the CPUID instruction into a record and derives texts
// from it. cpuid_info_init stores the raw registers first and then calls cpuid_info_finish, which
// needs the vendor and brand bytes in place. cpuid_record does this once and shares the result,
// while the text functions work on whatever record they are given.
void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4])
{
    __cpuid_count(leaf, subleaf, out[0], out[1], out[2], out[3]);
}
}  // namespace

cpuid_info& cpuid_info_init(cpuid_info& r)
{
    r = cpuid_info();
    uint32_t regs[4];
    cpuid(0, 0, regs);
    r.max_leaf = regs[0];
    // The vendor text lies in EBX, EDX, ECX in that order, hence the indices 1, 3, 2.
    std::memcpy(r.vendor, &regs[1], 4);
    std::memcpy(r.vendor + 4, &regs[3], 4);
    std::memcpy(r.vendor + 8, &regs[2], 4);
    // Leaves above the reported maximum are not asked for; their fields keep the zeros of the
    // reset above.
    if (r.max_leaf >= 1)
        cpuid(1, 0, r.leaf1);
    if (r.max_leaf >= 7)
        cpuid(7, 0, r.leaf7);
    cpuid(0x80000000, 0, regs);
    r.max_extended_leaf = regs[0];
    if (r.max_extended_leaf >= 0x80000001 && r.max_extended_leaf < 0x90000000)
        cpuid(0x80000001, 0, r.leaf80000001);
    // The brand needs all three leaves, 16 bytes each, 48 in total; otherwise it stays empty.
    if (r.max_extended_leaf >= 0x80000004 && r.max_extended_leaf < 0x90000000)
        for (uint32_t i = 0; i < 3; ++i) {
            cpuid(0x80000002 + i, 0, regs);
            std::memcpy(r.brand + 16 * i, regs, 16);
        }
    cpuid_info_finish(r);
    return r;
}

void cpuid_info_finish(cpuid_info& r)
{
    // The terminators must be set before the comparison and the blank collapsing, which read the
    // arrays as C strings.
    r.vendor[12] = 0;
    r.brand[48] = 0;
    r.vendor_code = std::strcmp(r.vendor, "GenuineIntel") == 0   ? vendor_intel
                    : std::strcmp(r.vendor, "AuthenticAMD") == 0 ? vendor_amd
                                                                 : 0;
    r.brand_text = collapse_blanks(r.brand);
}

const cpuid_info& cpuid_record()
{
    static const cpuid_info record = [] {
        cpuid_info r;
        cpuid_info_init(r);
        return r;
    }();
    return record;
}

std::string cpu_signature_text(const cpuid_info& r) { return format("%06xh", r.signature()); }

std::string cpu_family_model_text(const cpuid_info& r)
{
    uint32_t family = 0, model = 0;
    if (r.max_leaf != 0) {
        uint32_t s = r.signature();
        uint32_t family_field = (s >> 8) & 0xF;
        uint32_t model_field = (s >> 4) & 0xF;
        uint32_t extended_model = (s >> 16) & 0xF;
        family = family_field == 15 ? ((s >> 20) & 0xFF) + 15 : family_field;
        // AMD families below 15 ignore the extended model. An Intel signature 0x906EA gives
        // "06_9eh"; the same bits with the AMD vendor code give "06_0eh".
        if (r.vendor_code == vendor_amd && family_field < 15)
            model = model_field;
        else if (family_field == 6 || family_field == 15)
            model = extended_model * 16 + model_field;
        else
            model = model_field;
    }
    return format("%02x_%02xh", family, model);
}

}  // namespace cl
