// os_info_test.cpp: the OS record from a fresh machine root's registry, the
// version gate of the driver (an old version set in the registry is
// refused), service packs, product names, edition words and the texts.
#include "common/sysinfo/os_info.h"

#include <gtest/gtest.h>

#include "common/format/format.h"
#include "common/sysinfo/os_names.h"
#include "common/text/utf8.h"
#include "platform/machine/registry.h"
#include "platform/machine/test_root.h"
#include "platform/nt/irql.h"

namespace {

// A fresh machine whose registry values a test can change.
struct machine_values {
    // The root lives as long as the struct, so a struct made inside a loop gives each row a fresh
    // registry, with nothing left from the row before.
    machine::test_root root;
    // The type of the third argument picks the overload: a number is stored as a dword, a text as
    // a string value.
    void set(std::u16string_view key, std::u16string_view name, uint32_t v)
    {
        write(key, name, machine::reg_dword, machine::reg_dword_bytes(v));
    }
    void set(std::u16string_view key, std::u16string_view name, std::u16string_view text)
    {
        write(key, name, machine::reg_sz, machine::reg_sz_bytes(text));
    }
    // The assertions return from write alone when they fail; the calling test goes on, with the
    // failure recorded.
    void write(std::u16string_view key, std::u16string_view name, uint32_t type, const std::vector<uint8_t>& data)
    {
        auto store = machine::registry();
        ASSERT_TRUE(store);
        machine::key_id id = 0;
        std::u16string path = u"\\Registry\\Machine\\";
        path += key;
        // create_key also has to succeed for a key that already exists, since the tests set
        // several values below the same key.
        ASSERT_TRUE(nt::success(store->create_key(machine::no_key, path, id)));
        ASSERT_TRUE(nt::success(store->set_value(id, name, type, data)));
    }
    // Changes only the two version numbers; CurrentBuildNumber keeps its default unless a test
    // sets it too.
    void set_version(uint32_t major, uint32_t minor)
    {
        set(cv, u"CurrentMajorVersionNumber", major);
        set(cv, u"CurrentMinorVersionNumber", minor);
    }
    static constexpr std::u16string_view cv = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
};

std::string utf8(const std::u16string& s) { return cl::to_utf8(s); }
std::string procs_text()
{
    // The expected texts depend on the machine running the test: one processor adds nothing, eight
    // add " (8 procs)".
    uint32_t n = nt::active_processor_count();
    return n == 1 ? std::string() : cl::format(" (%? procs)", n);
}

TEST(os_info, a_fresh_machine_is_windows_10)
{
    machine_values m;
    // The language is stored as hex digits without a prefix; it must come out as the number 0x409
    // and again as "0409" in the description.
    m.set(u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", u"Default", u"0409");
    // The lab text says 19041 while the build number below is 19045, which shows that the two come
    // from different values.
    m.set(machine_values::cv, u"BuildLabEx", u"19041.1.amd64fre.vb_release.191206-1406");
    cl::os_info r;
#if KORVALUNE_KERNEL
    // The kernel build reads the product name and type during collection, so "Pro Free" appears in
    // the texts at once.
    ASSERT_TRUE(cl::collect_os_info(r));
    EXPECT_EQ(utf8(r.description), "Windows 10 Pro Free (x64)" + procs_text() + " v10.00.19045, LangId 0409");
    EXPECT_EQ(utf8(r.version_text), "10.00.19045 (x64)");
    EXPECT_EQ(utf8(r.name_and_type), "Windows 10 Pro Free" + procs_text());
    EXPECT_TRUE(r.product_data_read);
#else
    cl::os_info_init(r);
    // The registry names are not read: the name comes from the table.
    EXPECT_EQ(utf8(r.description), "Windows 10 (x64)" + procs_text() + " v10.00.19045, LangId 0409");
    EXPECT_EQ(utf8(r.version_text), "10.00.19045 (x64)");
    EXPECT_EQ(r.page_size, 4096u);
    EXPECT_FALSE(r.shimmed);
    // Initialising leaves the lab text empty; it is filled only by the separate call that follows.
    EXPECT_EQ(utf8(r.build_lab), "");
    cl::os_info_read_build_lab(r);
#endif
    EXPECT_EQ(utf8(r.build_lab), "19041.1.amd64fre.vb_release.191206-1406");
    // The version is major * 100 + minor, so 10.0 becomes 1000.
    EXPECT_EQ(r.version, 1000u);
    EXPECT_EQ(r.build, 19045u);
    EXPECT_EQ(r.language_id, 0x409u);
    EXPECT_EQ(r.processors, nt::active_processor_count());
    EXPECT_TRUE(r.at_least_601 && r.at_least_602 && r.at_least_603 && r.at_least_604);
    // windows_name comes from the version, not from the registry's product name, so both builds
    // expect the same text.
    EXPECT_EQ(std::u16string(r.windows_name), u"Windows 10 (x64)");
}

TEST(os_info, version_gates)
{
    struct row { uint32_t major, minor; bool starts; const char16_t* name; bool f601, f602, f603, f604; };
    // starts matters only to the kernel build, which refuses 6.0; the programs still fill the
    // record there, with the name "Windows NT" and no flag set. The 604 flag is off for 6.3 and on
    // for 10.0.
    const row rows[] = {{6, 0, false, u"Windows NT", false, false, false, false},
                        {6, 1, true, u"Windows 7 (x64)", true, false, false, false},
                        {6, 2, true, u"Windows 8 (x64)", true, true, false, false},
                        {6, 3, true, u"Windows 8.1 (x64)", true, true, true, false},
                        {10, 0, true, u"Windows 10 (x64)", true, true, true, true}};
    for (const row& r : rows) {
        machine_values m;
        m.set_version(r.major, r.minor);
        cl::os_info o;
#if KORVALUNE_KERNEL
        EXPECT_EQ(cl::collect_os_info(o), r.starts) << r.major << "." << r.minor;
        // A refused version must leave the record marked as not collected; its other fields are
        // not looked at.
        if (!r.starts) {
            EXPECT_FALSE(o.collected);
            continue;
        }
#else
        cl::os_info_init(o);
#endif
        // Version 6.3 gives 6 * 100 + 3 = 603.
        EXPECT_EQ(o.version, r.major * 100 + r.minor);
        EXPECT_EQ(std::u16string(o.windows_name), r.name) << r.major << "." << r.minor;
        EXPECT_EQ(o.at_least_601, r.f601);
        EXPECT_EQ(o.at_least_602, r.f602);
        EXPECT_EQ(o.at_least_603, r.f603);
        EXPECT_EQ(o.at_least_604, r.f604);
    }
}

#if KORVALUNE_KERNEL
TEST(os_info, service_packs_and_product_names)
{
    struct row { uint32_t csd; const char16_t* product; uint32_t sp, sp_major; const char* name, *version_text; };
    // The high byte of csd is the major service pack and the low byte the minor: 0x0132 is 1 and
    // 50, giving 150 and "SP1.50", while 0x0100 gives 100 and plain "SP1". "Microsoft " is cut
    // only from the front of a product name, and an empty name falls back to "Windows NT".
    const row rows[] = {{0x0100, u"Microsoft Windows 7 Ultimate", 100, 1, "Windows 7 Ultimate", "6.01.7601, SP1 (x64)"},
                        {0x0132, u"Windows Microsoft Edition", 150, 1, "Windows Microsoft Edition",
                         "6.01.7601, SP1.50 (x64)"},
                        {0, u"", 0, 0, "Windows NT", "6.01.7601 (x64)"}};
    for (const row& r : rows) {
        machine_values m;
        m.set_version(6, 1);
        m.set(machine_values::cv, u"CurrentBuildNumber", u"7601");
        m.set(machine_values::cv, u"ProductName", r.product);
        m.set(machine_values::cv, u"CurrentType", u"Multiprocessor Free");
        // csd is a uint32_t, so this stores a dword, unlike the texts above.
        m.set(u"SYSTEM\\CurrentControlSet\\Control\\Windows", u"CSDVersion", r.csd);
        cl::os_info o;
        ASSERT_TRUE(cl::collect_os_info(o));
        EXPECT_EQ(o.service_pack, r.sp);
        EXPECT_EQ(o.service_pack_major, r.sp_major);
        EXPECT_EQ(utf8(o.name), r.name);
        EXPECT_EQ(utf8(o.version_text), r.version_text);
        EXPECT_EQ(utf8(o.product_type), "Multiprocessor Free");
    }
}
#else
TEST(os_info, texts_of_the_programs)
{
    machine_values m;
    cl::os_info o;
    cl::os_info_init(o);
    // These fields are set by hand so that the expected texts do not depend on the machine;
    // os_info_describe then builds the texts from the fields as they stand.
    o.processors = 1;
    o.service_pack = 150;
    o.language_id = 0x407;
    cl::os_info_describe(o);
    EXPECT_EQ(utf8(o.description), "Windows 10 (x64) v10.00.19045, SP1.50, LangId 0407");
    // With one processor there is no count, and neither the service pack nor the language belongs
    // to this text.
    EXPECT_EQ(utf8(o.name_and_type), "Windows 10 (x64)");
    o.processors = 8;
    o.shimmed = true;   // no service pack text then
    cl::os_info_describe(o);
    EXPECT_EQ(utf8(o.description), "Windows 10 (x64) (8 procs) v10.00.19045, LangId 0407");
    // With the registry switch off the product names are read, once.
    cl::os_info_registry_off = false;
    cl::os_info_refresh(o);
    // The switch is shared by the whole process, so it is put back at once; tests that expect the
    // name from the table rely on it being on.
    cl::os_info_registry_off = true;
    EXPECT_TRUE(o.names_frozen);
    EXPECT_EQ(utf8(o.name), "Windows 10 Pro ");   // no CurrentType: a blank alone
    // The refresh keeps the processor count, language and shimmed flag set above. The blank that
    // ends the name and the one before "(x64)" make the double blank.
    EXPECT_EQ(utf8(o.description), "Windows 10 Pro  (x64) (8 procs) v10.00.19045, LangId 0407");
}
#endif

TEST(os_info, edition_words)
{
    struct row { uint32_t p, s, major, minor, v; const char16_t* words; };
    // The same s can only be read together with the version: v repeats major and minor as 601 for
    // 6.1. At 5.1 with p 1, s 0x200 gives "Home" and s 0 gives "Professional"; the 10.0 row gives
    // no words. Each text starts with a blank so that it can follow a name directly.
    const row rows[] = {{3, 0x80, 6, 1, 601, u" Datacenter Server 2008 R2 Edition"},
                        {1, 0x100, 10, 0, 1000, u""},
                        {1, 0x200, 5, 1, 501, u" Home"},
                        {1, 0, 5, 1, 501, u" Professional"},
                        {2, 0x2, 5, 0, 500, u" Advanced Domain Controller"},
                        {3, 0x400, 5, 2, 502, u" Server 2003 Web Edition"}};
    for (const row& r : rows)
        EXPECT_EQ(cl::os_edition_words(r.p, r.s, r.major, r.minor, r.v), r.words) << r.v << " " << r.s;
}

TEST(os_info, build_names)
{
    struct row { uint32_t build; const char* name; };
    const row rows[] = {{7000, "Windows 7 Beta1 (x64)"},
                        {7601, "Windows 7 SP1 (x64)"},
                        {9600, "Windows 8.1 (x64)"},
                        {17763, "Windows 10 (RS5, version 1809) (x64)"},
                        {19045, "Windows 10 22H2 (x64)"},
                        {26100, "Windows 11 24H2 (x64)"},
                        // Builds between, before and after the table's.
                        {0, "???? (x64)"},
                        {7001, "???? (x64)"},
                        {19046, "???? (x64)"},
                        {26101, "???? (x64)"},
                        {0xFFFFFFFF, "???? (x64)"}};
    for (const row& r : rows)
        EXPECT_EQ(utf8(cl::os_name(r.build)), r.name) << r.build;
}

TEST(os_info, hex_text_of_the_language)
{
    struct row { std::u16string_view text; bool prefixes; uint32_t value; };
    // Digits are hex unless "0n" asks for decimal. With prefixes off, "0n10" stops at the "n" and
    // leaves 0. Reading also stops at "z" in "7fz", leading blanks are skipped, "-1" wraps to
    // 0xFFFFFFFF and an empty text is 0.
    const row rows[] = {{u"0409", true, 0x409}, {u"  0x10", true, 16}, {u"0n10", true, 10},
                        {u"0n10", false, 0}, {u"-1", true, 0xFFFFFFFF}, {u"7fz", true, 0x7F}, {u"", true, 0}};
    for (const row& r : rows)
        EXPECT_EQ(cl::wsv_to_uint_hex(r.text, r.prefixes), r.value) << utf8(std::u16string(r.text));
}

}  // namespace
