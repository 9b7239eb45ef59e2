// system_queries_test.cpp: event names, the idle decision, the firmware's
// virtual-machine strings, the product key, fonts and local addresses.
#include "demon/system/system_queries.h"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstring>
#include <set>

#include "platform/fonts/font_families.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sysinfo/last_input.h"

namespace {

TEST(system_queries, event_names_follow_their_tables)
{
    EXPECT_EQ(demon::power_event_name(0x0C, 0x1f), "WM_POWERBROADCAST 12 1f");
    EXPECT_EQ(demon::power_event_name(0x04, 0), "WM_POWERBROADCAST PBT_APMSUSPEND 0");
    EXPECT_EQ(demon::power_event_name(0x12, 0xab), "WM_POWERBROADCAST PBT_APMRESUMEAUTOMATIC ab");
    EXPECT_EQ(demon::power_event_name(0x8013, 1), "WM_POWERBROADCAST PBT_POWERSETTINGCHANGE 1");
    EXPECT_EQ(demon::session_event_name(9, 0x2a), "unknown (9 2a)");
    EXPECT_EQ(demon::session_event_name(0, 1), "unknown (0 1)");
    EXPECT_EQ(demon::session_event_name(1, 3), "console connect");
    EXPECT_EQ(demon::session_event_name(8, 3), "session unlock");
}

TEST(system_queries, idle_counts_from_the_last_input)
{
    struct row {
        uint32_t now, last;
        bool idle;
    };
    const row rows[] = {
        {1000, 1000, false},        {301000, 1000, false},     {301001, 1000, true},
        {1000, 2000, true},         // the last input ahead of the tick count
        {0x80000000u + 5, 5, true}, // 2^31 ms since the input
        {5, 0xFFFFFFF0u, false},    // the tick count wrapped since a recent input
    };
    for (const row& r : rows) EXPECT_EQ(demon::user_idle(r.now, r.last), r.idle) << r.now << " " << r.last;

    win::note_user_input(win::get_tick_count());
    EXPECT_FALSE(demon::user_idle_ms());   // right after an input
    win::note_user_input(win::get_tick_count() + 60000);
    EXPECT_TRUE(demon::user_idle_ms());
    win::lastinputinfo wrong;
    wrong.size = 0;
    EXPECT_FALSE(win::get_last_input_info(&wrong));
}

cl::smbios_entry structure(uint8_t type, std::string formatted, std::vector<std::string> strings)
{
    cl::smbios_entry e;
    e.type = type;
    e.formatted = std::move(formatted);
    e.strings = std::move(strings);
    return e;
}

TEST(system_queries, a_virtual_product_is_found_in_the_firmware_strings)
{
    // Type 1: manufacturer 1, product 2, version 0 (none), serial 3.
    const auto system = [](std::vector<std::string> s) { return structure(1, std::string("\x01\x02\x00\x03", 4), s); };
    EXPECT_TRUE(demon::smbios_is_virtual({system({"Maker", "VIRTUAL Machine", "123"})}));
    EXPECT_FALSE(demon::smbios_is_virtual({system({"Hypervisor Inc.", "Standard PC", "123"})}));
    // A string number beyond the strings, and a field past the formatted area, add nothing.
    EXPECT_FALSE(demon::smbios_is_virtual({structure(1, std::string("\x05", 1), {"Virtual"})}));
    // The baseboard's asset tag (offset 8) and location (offset 10).
    EXPECT_TRUE(demon::smbios_is_virtual(
        {system({"a", "b", "c"}), structure(2, std::string("\x00\x00\x00\x00\x00\x00\x01", 7), {"in a virtual box"})}));
    // Only the first structure of a type counts.
    EXPECT_FALSE(demon::smbios_is_virtual({system({"a", "b", "c"}), system({"Virtual", "x", "y"})}));
    EXPECT_FALSE(demon::smbios_is_virtual({}));
}

TEST(system_queries, the_product_key_carries_the_version_with_two_decimals)
{
    EXPECT_EQ(demon::product_registry_key(u"korvalune", 1310), u"Software\\Tumo\\korvalune\\13.10");
    EXPECT_EQ(demon::product_registry_key(u"setup", 1305), u"Software\\Tumo\\setup\\13.05");
}

bool fontconfig_has(const char16_t* face)
{
    bool seen = false;
    std::pair<const char16_t*, bool*> want(face, &seen);
    gui::logfont_w all;
    gui::enum_font_families_ex_w(
        nullptr, &all,
        [](const gui::logfont_w* f, const void*, uint32_t, intptr_t p) -> int32_t {
            auto* want = reinterpret_cast<std::pair<const char16_t*, bool*>*>(p);
            if (std::u16string(f->face_name) == want->first) *want->second = true;
            return 1;
        },
        reinterpret_cast<intptr_t>(&want), 0);
    return seen;
}

TEST(system_queries, fonts_are_installed_by_their_exact_family_name)
{
    EXPECT_TRUE(demon::font_installed(u"DejaVu Sans", nullptr));
    EXPECT_TRUE(demon::font_installed(u"dejavu sans", nullptr));
    EXPECT_FALSE(demon::font_installed(u"DejaVu", nullptr));   // no substitute for a part of the name
    EXPECT_FALSE(demon::font_installed(u"No Such Face At All", nullptr));
    if (!fontconfig_has(u"Tahoma")) EXPECT_FALSE(demon::font_installed(u"Tahoma", nullptr));
    // Only the first 31 characters of a face name count.
    EXPECT_TRUE(demon::font_installed(u"DejaVu Sans" + std::u16string(40, u'x'), nullptr) ==
                demon::font_installed(u"DejaVu Sans" + std::u16string(20, u'x'), nullptr));
}

TEST(system_queries, local_addresses_are_the_adapters_never_loopback)
{
    // What the host shows for its non-loopback interfaces.
    std::set<std::u16string> host_v4;
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK)) {
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            host_v4.insert(std::u16string(text, text + std::strlen(text)));
        }
    ::freeifaddrs(list);

    std::vector<std::u16string> v4{u"stale"}, other{u"stale"};
    if (!demon::local_addresses_text(v4, other)) {
        EXPECT_TRUE(v4.empty() && other.empty());
        return;   // no address at all on this host
    }
    for (const std::u16string& a : v4) {
        EXPECT_NE(a, u"127.0.0.1");
        EXPECT_EQ(a.find(u':'), std::u16string::npos);
        EXPECT_EQ(host_v4.count(a), 1u);
    }
    for (const std::u16string& a : other) {
        EXPECT_NE(a, u"::1");
        EXPECT_NE(a.find(u':'), std::u16string::npos);
    }
}

}  // namespace
