// os_names_test.cpp: the names of Windows builds and processor models.
#include "common/sysinfo/os_names.h"

#include <gtest/gtest.h>

#include "common/sysinfo/cpuid_info.h"

namespace {

TEST(os_names, builds_and_models_by_the_tables)
{
    EXPECT_EQ(cl::os_name(19045), u"Windows 10 22H2 (x64)");
    EXPECT_EQ(cl::os_name(7601), u"Windows 7 SP1 (x64)");
    EXPECT_EQ(cl::os_name(26100), u"Windows 11 24H2 (x64)");
    // Higher than the named 26100 but without a row, so it does not borrow that name.
    EXPECT_EQ(cl::os_name(26200), u"???? (x64)");
    EXPECT_EQ(cl::os_name(0), u"???? (x64)");
    struct row {
        int32_t vendor;
        uint32_t signature;
        const char* name;
        const char* short_name;
    };
    // 0x906EA and 0x806EC differ in the long name but share the short one. 0x506A0 is family 6,
    // model 0x5A, an Intel model without a row; the last two rows fail on the vendor.
    const row rows[] = {
        {cl::vendor_intel, 0x906EA, "Kaby Lake", "Kaby Lake"},
        {cl::vendor_intel, 0x806EC, "Kaby Lake-U", "Kaby Lake"},
        {cl::vendor_intel, 0x06F6, "Core", "Core"},
        {cl::vendor_intel, 0x806F8, "Saphire Rapids", "Golden Cove"},
        {cl::vendor_intel, 0x0F29, "Northwood", "Netburst"},
        {cl::vendor_intel, 0x506A0, "???", "???"},
        {cl::vendor_amd, 0x906EA, "???", "???"},
        {0, 0x906EA, "???", "???"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cl::cpu_model_name(r.vendor, r.signature), r.name) << std::hex << r.signature;
        EXPECT_EQ(cl::cpu_model_short_name(r.vendor, r.signature), r.short_name) << std::hex << r.signature;
    }
}

}  // namespace
