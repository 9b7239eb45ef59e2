// system_helpers_test.cpp: the small helpers: start-type names, image
// subsystems, task-memory copies, the program path, the late-bound RAS list
// and the physical-adapter text.
#include "common/system/system_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/dll/tests/fresh_static_bindings.h"
#include "common/net/tests/net_test_util.h"
#include "common/system/adapters_info.h"
#include "platform/machine/test_root.h"
#include "platform/net/ip_helper.h"
#include "platform/win32/module/virtual_library.h"

namespace {

TEST(system_helpers, service_start_type_names)
{
    const std::pair<uint32_t, const char*> rows[] = {{0, "boot"},   {1, "system"}, {2, "automatic"},
                                                     {3, "manual"}, {4, "disabled"}, {5, "5"},
                                                     {7, "7"},      {0xFFFFFFFF, "4294967295"}};
    for (const auto& [type, name] : rows) EXPECT_EQ(cl::service_start_type_name(type), name) << type;
}

std::vector<uint8_t> image(uint16_t subsystem, int32_t nt_offset = 0x80, bool mz = true, bool pe = true)
{
    std::vector<uint8_t> b(0x200, 0);
    if (mz) b[0] = 'M', b[1] = 'Z';
    std::memcpy(&b[0x3C], &nt_offset, 4);
    if (pe) b[size_t(nt_offset)] = 'P', b[size_t(nt_offset) + 1] = 'E';
    std::memcpy(&b[size_t(nt_offset) + 4 + 20 + 68], &subsystem, 2);
    return b;
}

TEST(system_helpers, image_subsystem_from_its_headers)
{
    EXPECT_EQ(cl::pe_subsystem(nullptr), 0);
    EXPECT_EQ(cl::pe_nt_headers(nullptr), nullptr);
    auto console = image(3);
    EXPECT_EQ(cl::pe_subsystem(console.data()), cl::image_subsystem_windows_cui);
    EXPECT_EQ(cl::pe_nt_headers(console.data()), console.data() + 0x80);
    auto gui = image(2, 0x40);
    EXPECT_EQ(cl::pe_subsystem(gui.data()), 2);
    auto no_mz = image(3, 0x80, false);
    EXPECT_EQ(cl::pe_subsystem(no_mz.data()), 0);
    auto no_pe = image(3, 0x80, true, false);
    EXPECT_EQ(cl::pe_nt_headers(no_pe.data()), nullptr);
    EXPECT_EQ(cl::pe_subsystem(no_pe.data()), 0);
}

TEST(system_helpers, task_memory_copies_keep_their_terminator)
{
    cl::co_task_ptr p{cl::co_task_strdup(u"abc")};
    ASSERT_NE(p.p, nullptr);
    EXPECT_EQ(std::u16string(static_cast<char16_t*>(p.p)), u"abc");
    cl::co_task_free(p);
    EXPECT_EQ(p.p, nullptr);
    cl::co_task_ptr q{cl::co_task_wcsdup(nullptr)};
    ASSERT_NE(q.p, nullptr);
    EXPECT_EQ(static_cast<char16_t*>(q.p)[0], 0);
    cl::co_task_free(q);
    cl::co_task_free(q);   // an empty holder frees nothing
}

TEST(system_helpers, counted_string_views_the_text)
{
    std::u16string text = u"SOFTWARE";
    nt::unicode_string us;
    cl::to_unicode_string(text, us);
    EXPECT_EQ(us.buffer, text.data());
    EXPECT_EQ(us.length, 16);
    EXPECT_EQ(us.maximum_length, 16);
}

TEST(system_helpers, program_handle_and_path)
{
    EXPECT_NE(cl::main_module_handle(), nullptr);
    EXPECT_EQ(cl::main_module_handle(), cl::main_module_handle());
    machine::test_root root;
    EXPECT_EQ(cl::own_module_path(), u"");   // a build folder is not on the machine root
}

uint32_t fake_enum(const char16_t*, const char16_t*, void*, uint32_t* size, uint32_t* count)
{
    *size = 0;
    *count = 3;
    return 0;
}

TEST(system_helpers, ras_entries_without_the_library_are_not_implemented)
{
    machine::test_root root;
    dll_test::fresh_static_bindings fresh;   // not the binding of an earlier case
    uint32_t size = 0, count = 0;
    EXPECT_EQ(cl::ras_enum_entries(nullptr, nullptr, nullptr, &size, &count), 120u);
}

// The binding starts anew, so that a failed one of an earlier case does not
// count, and the library is gone again for the cases after.
TEST(system_helpers_ras_loaded, ras_entries_forwarded_to_the_library)
{
    machine::test_root root;
    dll_test::fresh_static_bindings fresh;
    const std::u16string path = win::system_library_path(u"RASAPI32.DLL");
    win::add_virtual_library(path, {{"RasEnumEntriesW", reinterpret_cast<void*>(&fake_enum)}});
    uint32_t size = 9, count = 0;
    EXPECT_EQ(cl::ras_enum_entries(nullptr, nullptr, nullptr, &size, &count), 0u);
    EXPECT_EQ(count, 3u);
    win::remove_virtual_library(path);
}

cl::adapter_record adapter(uint32_t type, std::vector<uint8_t> mac, std::string description = "Ethernet")
{
    cl::adapter_record a;
    a.type = type;
    a.address_length = uint32_t(mac.size());
    std::memcpy(a.address, mac.data(), std::min<size_t>(mac.size(), 8));
    a.description = std::move(description);
    return a;
}

TEST(system_helpers, physical_adapters_listed_others_skipped)
{
    const std::vector<cl::adapter_record> adapters = {
        adapter(6, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}),
        adapter(6, {0x02, 0x20, 0x30, 0x40, 0x50, 0x60}),             // locally administered
        adapter(6, {0x01, 0x20, 0x30, 0x40, 0x50, 0x60}),             // group address
        adapter(71, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}),
        adapter(24, {0x00, 0x11, 0x22, 0x33, 0x44, 0x66}),            // loopback type
        adapter(6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}),       // not 6 bytes
        adapter(6, {0, 0, 0, 0, 0, 0}),
        adapter(6, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        adapter(6, {0x33, 0x33, 0, 0, 0, 1}),
        adapter(6, {0x88, 0x88, 0x88, 0x88, 0x87, 0x88}),
        adapter(6, {0x00, 0x50, 0x56, 0x01, 0x02, 0x03}),             // a virtual machine's card
        adapter(6, {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A}, "Hyper Virtual Ethernet"),
        adapter(9, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}),             // same address again
    };
    EXPECT_EQ(cl::adapters_info_text_of(adapters, false),
              "10:20:30:40:50:60 00:11:22:33:44:55 10:20:30:40:50:60 ");
    EXPECT_EQ(cl::adapters_info_text_of(adapters, true), "00:11:22:33:44:55 10:20:30:40:50:60 ");
}

// The host's own list, in a network namespace of the test's own: a card
// with a maker's address is listed, its locally administered peer is not,
// two cards with one address give one entry when sorted.
TEST(system_helpers, adapters_of_the_host_listed)
{
    const bool entered = net_test::in_own_network([] {
        std::vector<cl::adapter_record> list(1);
        EXPECT_TRUE(cl::get_adapters_info(0x5800, list));
        EXPECT_TRUE(list.empty());   // loopback only: no adapter
        EXPECT_EQ(cl::adapters_info_text(false), "");

        ASSERT_EQ(std::system("ip link add kva0 address 00:1b:21:0a:0b:0c type veth peer name kvb0 "
                              "address 02:00:00:00:00:02"), 0);
        EXPECT_EQ(cl::adapters_info_text(false), "00:1b:21:0a:0b:0c ");
        ASSERT_TRUE(cl::get_adapters_info(0x5800, list));
        ASSERT_EQ(list.size(), 2u);
        for (const cl::adapter_record& a : list) {
            EXPECT_EQ(a.type, 6u);
            EXPECT_EQ(a.address_length, 6u);
            EXPECT_TRUE(a.description == "kva0" || a.description == "kvb0") << a.description;
        }

        ASSERT_EQ(std::system("ip link add kvc0 address 00:1b:21:00:00:01 type veth peer name kvd0 "
                              "address 00:1b:21:0a:0b:0c"), 0);
        EXPECT_EQ(cl::adapters_info_text(true), "00:1b:21:00:00:01 00:1b:21:0a:0b:0c ");
        // Four records do not fit a buffer of three: the call fails, no text.
        EXPECT_FALSE(cl::get_adapters_info(3 * sizeof(iphlp::ip_adapter_info), list));
        EXPECT_TRUE(list.empty());
        EXPECT_TRUE(cl::get_adapters_info(4 * sizeof(iphlp::ip_adapter_info), list));
        EXPECT_EQ(list.size(), 4u);
    });
    if (!entered)
        GTEST_SKIP() << "no network namespace can be made here";
}

}  // namespace
