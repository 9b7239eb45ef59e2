// system_description_test.cpp: the SMBIOS walk and its fields, and the
// system description: a cached stable part, a volatile part that changes,
// firmware facts when the table can be read, and the seeding.
#include "common/system/system_description.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/file/file_hnd.h"
#include "common/system/smbios.h"
#include "platform/machine/test_root.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/sysinfo/system_sources.h"

namespace {

// One structure: header, formatted area after the header, then the strings
// (each NUL-terminated) and the final NUL.
void add_structure(std::vector<uint8_t>& t, uint8_t type, uint16_t handle, std::vector<uint8_t> area,
                   std::vector<std::string> strings)
{
    t.push_back(type);
    // The length covers the 4-byte header and the area but not the strings. It is one byte, so the
    // area may hold at most 251 bytes.
    t.push_back(uint8_t(4 + area.size()));
    t.push_back(uint8_t(handle));
    t.push_back(uint8_t(handle >> 8));
    t.insert(t.end(), area.begin(), area.end());
    // Together with the final NUL this gives the two NULs that end a structure without strings.
    if (strings.empty()) t.push_back(0);
    for (const std::string& s : strings) {
        t.insert(t.end(), s.begin(), s.end());
        t.push_back(0);
    }
    t.push_back(0);
}

// Builds eight structures that between them cover named, unnamed and empty fields; the tests below
// rely on their order and sizes.
std::vector<uint8_t> sample_table()
{
    std::vector<uint8_t> t = {0, 3, 4, 0, 0, 0, 0, 0};
    std::vector<uint8_t> system(20, 0);
    // Area index 4 is structure offset 8, where the UUID starts; the bytes run from 0x10 to 0x1F,
    // so a shift by one would show.
    for (int i = 0; i < 16; ++i) system[4 + i] = uint8_t(0x10 + i);
    add_structure(t, 0, 0, {1, 2}, {"BIOS maker"});
    add_structure(t, 1, 1, system, {});
    // Area byte 0 is offset 4 and names string 1, the maker; byte 3 is offset 7 and names string
    // 2, the serial. The spaces are there for the trimming in the description.
    add_structure(t, 2, 2, {1, 0, 0, 2}, {"  Board Maker ", " SN123 "});
    // The first string is empty and the designator names the second, so a single NUL at the start
    // must not end the string set.
    add_structure(t, 9, 3, {2}, {"", "PCIE2"});
    add_structure(t, 8, 4, {1}, {"USB1"});
    // String number 0 means no name, so this slot must not appear in the list.
    add_structure(t, 9, 5, {0}, {});
    std::vector<uint8_t> memory(21, 0);
    // Area indexes 12, 13, 19 and 20 are offsets 16, 17, 23 and 24, read by smbios_memory_list.
    memory[12] = 1, memory[13] = 2, memory[19] = 3, memory[20] = 4;
    add_structure(t, 17, 6, memory, {"DIMM0", "BANK 0", "Maker", "S1"});
    // All string numbers are 0, giving ":::", which the memory list drops.
    add_structure(t, 17, 7, std::vector<uint8_t>(21, 0), {});
    // Fills the header's length field. The parser goes by the size it is passed and does not use
    // this value.
    const uint32_t length = uint32_t(t.size() - 8);
    std::memcpy(&t[4], &length, 4);
    return t;
}

TEST(smbios, structures_and_fields)
{
    const std::vector<uint8_t> t = sample_table();
    cl::smbios_info r;
    cl::parse_smbios_table(t.data(), t.size(), r);
    ASSERT_EQ(r.entries.size(), 8u);
    // Only the low half is compared, since the upper four bytes hold the table length.
    EXPECT_EQ(r.header & 0xFFFFFFFF, 0x00040300u);   // calling method 0, version 3.4
    EXPECT_EQ(r.entries[1].strings, std::vector<std::string>{""});   // no strings: one empty one
    EXPECT_EQ(r.entries[6].handle, 6);
    EXPECT_EQ(cl::smbios_type_list(r.entries), "0-1-2-9-8-9-17-17");
    EXPECT_EQ(cl::smbios_slot_list(r.entries), "PCIE2-USB1");
    EXPECT_EQ(cl::smbios_memory_list(r.entries), "DIMM0:BANK 0:Maker:S1");
    cl::smbios_extract(r);
    // Extraction keeps the padding; trimming belongs to the description.
    EXPECT_EQ(r.board_manufacturer, "  Board Maker ");
    EXPECT_EQ(r.board_serial, " SN123 ");
    EXPECT_EQ(r.system_uuid[0], 0x10);
    EXPECT_EQ(r.system_uuid[15], 0x1F);
    cl::smbios_info_clear(r);
    EXPECT_TRUE(r.entries.empty() && r.board_manufacturer.empty());
}

TEST(smbios, short_tables_and_broken_structures)
{
    cl::smbios_info r;
    // A value the parser would not produce from the bytes below, to show that the header is left
    // alone.
    r.header = 77;
    const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    cl::parse_smbios_table(seven, 7, r);
    EXPECT_EQ(r.header, 77u);   // shorter than a header: left as it was
    EXPECT_TRUE(r.entries.empty());
    const uint8_t eight[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    cl::parse_smbios_table(eight, 8, r);
    EXPECT_EQ(r.header, 0x04030201u);
    EXPECT_TRUE(r.entries.empty());

    std::vector<uint8_t> t = sample_table();
    // Byte 8 is the first structure's type and byte 9 its length.
    t[8 + 1] = 4;   // the first structure's length below 5 ends the walk
    cl::parse_smbios_table(t.data(), t.size(), r);
    EXPECT_TRUE(r.entries.empty());

    std::vector<uint8_t> cut = sample_table();
    // The last structure takes 27 bytes (4 header, 21 area, 2 NULs), so the cut also takes 3 bytes
    // from the one before, leaving its serial as an unterminated "S".
    cut.resize(cut.size() - 30);   // cut in the last structures: no read beyond the end
    cl::parse_smbios_table(cut.data(), cut.size(), r);
    EXPECT_FALSE(r.entries.empty());
    cl::smbios_extract(r);
    // The result is not compared; the call only has to cope with the cut entry.
    cl::smbios_memory_list(r.entries);

    std::vector<uint8_t> short_board = {0, 0, 0, 0, 0, 0, 0, 0};
    add_structure(short_board, 2, 0, {1}, {"Maker"});   // reaches offset 4, not 7
    // Its area is 4 bytes, so it reaches offset 7 and supplies the serial the first board lacks.
    // The maker stays with the first board, whose field was already found.
    add_structure(short_board, 2, 1, {0, 0, 0, 1}, {"Second"});
    // 19 area bytes are one short of the 20 the UUID needs, so it stays zero.
    add_structure(short_board, 1, 2, std::vector<uint8_t>(19, 0), {});   // too short for the UUID
    cl::parse_smbios_table(short_board.data(), short_board.size(), r);
    cl::smbios_extract(r);
    EXPECT_EQ(r.board_manufacturer, "Maker");
    EXPECT_EQ(r.board_serial, "Second");
    EXPECT_EQ(r.system_uuid, (std::array<uint8_t, 16>{}));
}

// Global because the fake is called through a plain function pointer and cannot carry its table
// along.
std::vector<uint8_t> fake_firmware;
// Follows the two-step protocol of GetSystemFirmwareTable: it returns the needed size in either
// case and copies only into a buffer that is large enough.
uint32_t fake_table(uint32_t provider, uint32_t id, void* buffer, uint32_t size)
{
    if (provider != win::firmware_provider_rsmb || id != 0) return 0;
    if (buffer && size >= fake_firmware.size()) std::memcpy(buffer, fake_firmware.data(), fake_firmware.size());
    return uint32_t(fake_firmware.size());
}

TEST(system_description, stable_part_cached_volatile_part_changes)
{
    machine::test_root root;
    const std::string first = cl::system_description();
    const std::string stable = cl::system_description_stable_part();
    ASSERT_FALSE(stable.empty());
    // The description must begin with the cached text, with the volatile part after it.
    EXPECT_EQ(first.compare(0, stable.size(), stable), 0);
    EXPECT_NE(stable.find("; 10.00.19045 SP0 ("), std::string::npos) << stable;
    EXPECT_NE(stable.find("S-1-5-21-1000-1000-1000; "), std::string::npos) << stable;
    const std::string second = cl::system_description();
    EXPECT_EQ(second.compare(0, stable.size(), stable), 0);   // the same stable part, from the cache
    EXPECT_NE(first, second);
    uint8_t a[16], b[16];
    cl::system_digest(a);
    cl::system_digest(b);
    // Each digest hashes a new volatile part, so equal ones would mean it did not change.
    EXPECT_NE(std::memcmp(a, b, 16), 0);
    cl::system_description(true);
    EXPECT_NE(cl::system_description_stable_part(), stable);   // rebuilt: a new UUID in it
}

TEST(system_description, firmware_facts_when_the_table_can_be_read)
{
    machine::test_root root;
    fake_firmware = sample_table();
    // Puts a library holding just the fake function under the system name; read_smbios_table binds
    // the function anew on each call and so finds it.
    win::add_virtual_library(win::system_library_path(u"KERNEL32.DLL"),
                             {{"GetSystemFirmwareTable", reinterpret_cast<void*>(&fake_table)}});
    const std::string text = cl::system_description();
    // The UUID bytes 10 to 1F print with the first three groups byte-swapped, and maker and serial
    // have lost their padding.
    EXPECT_NE(text.find("; Board Maker; SN123; 13121110-1514-1716-1819-1a1b1c1d1e1f; PCIE2-USB1; "
                        "DIMM0:BANK 0:Maker:S1; 0-1-2-9-8-9-17-17; "),
              std::string::npos)
        << text;
    // With the library gone the function cannot be bound, which makes the read fail and the
    // firmware fields disappear.
    win::remove_virtual_library(win::system_library_path(u"KERNEL32.DLL"));
    cl::smbios_info r;
    EXPECT_FALSE(cl::read_smbios_table(r));
    EXPECT_EQ(cl::system_description().find("Board Maker"), std::string::npos);
    // Puts the usual library back, so later tests do not run without it.
    win::add_kernel32_library();
}

TEST(system_description, seeding_and_random_values)
{
    machine::test_root root;
    cl::seed_temp_names(0);
    const uint64_t unseeded = cl::temp_name_number();
    // Returns to the same seed as the baseline, so a different number afterwards must come from
    // the new seeding.
    cl::seed_temp_names(0);
    cl::seed_library_generators();
    EXPECT_NE(cl::temp_name_number(), unseeded);
    const uint32_t a = cl::random_u32(true), b = cl::random_u32(true), c = cl::random_u32(false);
    // Fails only when all three values are equal, so a chance match of two does not break the
    // test.
    EXPECT_TRUE(a != b || b != c);
}

}  // namespace
