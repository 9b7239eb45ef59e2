// cpuid_info_test.cpp: the processor record of this machine, and family and
// model as the makers count them, from made-up signatures.
#include "common/sysinfo/cpuid_info.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/sysinfo/info_map.h"
#include "common/sysinfo/os_names.h"

namespace {

// Checks how a processor record is turned into family, model, vendor code and names. Most tests
// build a record here from a vendor text and a signature and let cpuid_info_finish derive the
// rest, so their results do not depend on the machine; this_processor looks at the real record
// instead. The last test covers the separate store of named system texts.
cl::cpuid_info made_up(const char* vendor, uint32_t signature, uint32_t max_leaf = 1)
{
    cl::cpuid_info r;
    std::memcpy(r.vendor, vendor, 12);
    r.max_leaf = max_leaf;
    r.leaf1[0] = signature;
    cl::cpuid_info_finish(r);
    return r;
}

TEST(cpuid_info, family_and_model_by_vendor)
{
    struct row { const char* vendor; uint32_t signature; uint32_t max_leaf; const char* text; int32_t code; };
    // In 0x000906E9 the Intel model joins 9 and 14 to 9e, while AMD in family 6 keeps only the
    // model field, 0e. In 0x00800F12 the family is 15 + 8 = 23, written in hex as 17. With
    // max_leaf 0 the signature is ignored, yet the vendor code is still set.
    const row rows[] = {
        // family field 6, extended model 9, model field 14
        {"GenuineIntel", 0x000906E9, 1, "06_9eh", 1},
        {"AuthenticAMD", 0x000906E9, 1, "06_0eh", 2},
        // family field 15, extended family 8
        {"GenuineIntel", 0x00800F12, 1, "17_01h", 1},
        {"AuthenticAMD", 0x00800F12, 1, "17_01h", 2},
        {"HygonGenuine", 0x00000512, 1, "05_01h", 0},
        {"GenuineIntel", 0x000906E9, 0, "00_00h", 1},   // no identification
    };
    for (const row& r : rows) {
        cl::cpuid_info c = made_up(r.vendor, r.signature, r.max_leaf);
        EXPECT_EQ(cl::cpu_family_model_text(c), r.text) << r.vendor << " " << r.signature;
        EXPECT_EQ(c.vendor_code, r.code) << r.vendor;
    }
    // The signature is padded to seven hex digits before the "h".
    EXPECT_EQ(cl::cpu_signature_text(made_up("GenuineIntel", 0x906EA)), "0906eah");
}

// The extended model counts only in families 6 and 15; family 15 adds the
// extended family.
TEST(cpuid_info, model_names)
{
    struct row { int32_t vendor; uint32_t signature; const char* name; const char* short_name; };
    // The vendor takes part in the lookup: 0x906EA has a name for Intel but not for AMD or vendor
    // 0.
    const row rows[] = {{cl::vendor_intel, 0x906EA, "Kaby Lake", "Kaby Lake"},
                        {cl::vendor_intel, 0x0F10, "Willamette", "Netburst"},
                        {cl::vendor_intel, 0x100F10, "???", "???"}, // family 16: no row
                        {cl::vendor_intel, 0x0690, "Banias", "Pentium M"},
                        {cl::vendor_intel, 0x10690, "???", "???"},   // model 0x19: no row
                        {cl::vendor_intel, 0x806EC, "Kaby Lake-U", "Kaby Lake"},
                        {cl::vendor_intel, 0x806F8, "Saphire Rapids", "Golden Cove"},
                        {cl::vendor_amd, 0x906EA, "???", "???"},
                        {0, 0x906EA, "???", "???"}};
    for (const row& r : rows) {
        EXPECT_EQ(cl::cpu_model_name(r.vendor, r.signature), r.name) << std::hex << r.signature;
        EXPECT_EQ(cl::cpu_model_short_name(r.vendor, r.signature), r.short_name) << std::hex << r.signature;
    }
}

TEST(cpuid_info, brand_text_collapses_blanks_and_is_empty_without_brand_leaves)
{
    cl::cpuid_info c = made_up("GenuineIntel", 0x906EA);
    EXPECT_EQ(c.brand_text, "");
    std::strcpy(c.brand, "  Intel(R)  Core(TM)   i7 CPU  ");
    // Finishing the same record again must rebuild brand_text from the changed brand: outer blanks
    // go and inner runs shrink to one.
    cl::cpuid_info_finish(c);
    EXPECT_EQ(c.brand_text, "Intel(R) Core(TM) i7 CPU");
}

TEST(cpuid_info, this_processor)
{
    const cl::cpuid_info& c = cl::cpuid_record();
    ASSERT_GT(c.max_leaf, 0u);
    EXPECT_EQ(std::strlen(c.vendor), 12u);
    EXPECT_TRUE(c.has_tsc());
    // The same address twice shows that callers share one record.
    EXPECT_EQ(&c, &cl::cpuid_record());
    // The brand text comes from the extended leaves up to 0x80000004, so it can only be demanded
    // where the processor reports them.
    if (c.max_extended_leaf >= 0x80000004) {
        EXPECT_FALSE(c.brand_text.empty());
    }
}

TEST(system_info, texts_by_name_in_name_order)
{
    cl::set_system_info("zeta", u"last");
    cl::set_info_value("alpha", u"first");
    // Setting a name again replaces its text, and both setters feed the same store.
    cl::set_system_info("zeta", u"replaced");
    EXPECT_EQ(cl::system_info("zeta"), u"replaced");
    EXPECT_EQ(cl::system_info("missing"), u"");
    auto all = cl::system_info_all();
    // A lower bound, as other code in the process may have added names of its own.
    ASSERT_GE(all.size(), 2u);
    // "alpha" was set after "zeta", so its place at the front comes from the ordering by name.
    EXPECT_EQ(all.begin()->first, "alpha");
}

}  // namespace
