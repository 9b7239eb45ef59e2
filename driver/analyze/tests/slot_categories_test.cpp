// slot_categories_test.cpp: programs and categories of traffic slots: the
// program table behind program lists, the catch-all, categories from the
// priority sections of both files, their protocols and programs joining a
// slot, the keys read and written, and the accounting that follows.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/analyze/slot_table.h"
#include "driver/analyze/tests/slot_files_fixture.h"
#include "driver/classify/lists/prog_table.h"

namespace {

// Category maps are built from the priority sections, a slot command or key then names a category,
// and the slot takes over that category's protocols and programs. Accounting runs against the
// result, first by protocol and then by program, with the catch-all last. The fixture reloads both
// files for each test, but the program table is reached through a global accessor and not through
// the fixture. Commands count slots from 1 while the array counts from 0, so slot 4 is slots[3].
const char* const default_settings =
    "[highprogs]\nfirefox.exe=web, 2\nchrome.exe = web ,x\n"
    "[normalprots]\nHTTP_C=web\nHTTP_S=web\nDNS_C=names\n"
    "[lowestprots]\nDNS_S=names\n";
// firefox.exe is also in the default file under web; this entry, read from the user's file,
// replaces that one.
const char* const user_settings = "[lowprogs]\nfirefox.exe=browsers\n";

// The table's lock is held across the lookup and released on return. An unknown name is added, so
// a program gets an id before any slot lists it.
uint32_t program_id(const std::u16string& name)
{
    cl::mutex_auto guard(&the_prog_table().lock);
    return prog_table_find_or_add(name);
}

class slot_categories : public slot_test::slot_files_fixture {
protected:
    slot_categories() { load(default_settings, user_settings); }
};

TEST_F(slot_categories, maps_come_from_the_priority_sections_of_both_files)
{
    const std::map<std::u16string, std::u16string> programs = {{u"chrome.exe", u"web"},
                                                               {u"firefox.exe", u"browsers"}};
    // The category ends at the comma and blanks around it are dropped: both "web, 2" and " web ,x"
    // give web.
    EXPECT_EQ(table.program_categories, programs);
    const std::map<std::u16string, std::vector<std::u16string>> protocols = {
        {u"names", {u"DNS_C", u"DNS_S"}}, {u"web", {u"HTTP_C", u"HTTP_S"}}};
    EXPECT_EQ(table.protocols_by_category, protocols);
}

TEST_F(slot_categories, a_category_brings_its_protocols_and_programs_into_the_slot)
{
    EXPECT_EQ(run(u"1 set categories web"), "web\n");
    EXPECT_EQ(run(u"1 show"), "slot 1 ():\n  mode:       max\n  categories: web\n  protocols:  HTTP_C:HTTP_S\n"
                              "  programs:   chrome.exe\n\n");
    // A connection whose protocol has no slot counts by its program.
    slots_account(table, false, 0, program_id(u"chrome.exe"), 100);
    // firefox.exe belongs to browsers here, not web, so these 50 received bytes must not reach
    // slot 1.
    slots_account(table, true, 0, program_id(u"firefox.exe"), 50);
    EXPECT_EQ(table.slots[0].sent, 100u);
    EXPECT_EQ(table.slots[0].received, 0u);
    // Only the categories key is written.
    const std::string file = user_file();
    EXPECT_NE(file.find("categories1=web"), std::string::npos) << file;
    // Protocols that came only through the category are not stored as the slot's own by this
    // command.
    EXPECT_EQ(file.find("protocols1"), std::string::npos) << file;

    // Setting others replaces the slot's protocols and programs.
    EXPECT_EQ(run(u"1 set cats names : nowhere"), "names:nowhere\n");
    // HTTP_C and HTTP_S left with web. The category nowhere has no entries: it is kept in the list
    // but brings nothing.
    EXPECT_EQ(run(u"1 get protocols"), "DNS_C:DNS_S\n");
    EXPECT_EQ(run(u"1 get programs"), "\n");
    EXPECT_EQ(run(u"1 get categories"), "names:nowhere\n");
    // "slot reset" drops the categories with the assignments.
    EXPECT_EQ(run(u"reset"), "all slot settings reset to default.\n");
    EXPECT_EQ(run(u"1 get categories"), "\n");
}

TEST_F(slot_categories, an_unknown_protocol_of_a_category_ends_its_list)
{
    load("[normalprots]\nDNS_C=web\nFOO=web\nHTTP_C=web\n", "");
    EXPECT_EQ(run(u"2 set categories web"), "l7-protocol 'FOO' unrecognized\nweb\n");
    // DNS_C, listed before FOO, stays; HTTP_C, listed after it, is never reached. The category
    // itself is still assigned.
    EXPECT_EQ(run(u"2 get protocols"), "DNS_C\n");
}

TEST_F(slot_categories, program_lists_set_add_and_catch_all)
{
    const std::u16string a = u"slotprog_a.exe", b = u"slotprog_b.exe";
    EXPECT_EQ(run(u"3 set programs slotprog_a.exe:slotprog_b.exe"), "slotprog_a.exe:slotprog_b.exe\n");
    EXPECT_EQ(run(u"3 add progs slotprog_c"),
              "warning: extension missing from program name 'slotprog_c'\nslotprog_a.exe:slotprog_b.exe:slotprog_c\n");
    // The fixed programs are ignored.
    EXPECT_EQ(run(u"4 set programs none:routed:unknown"), "\n");
    EXPECT_EQ(run(u"4 set programs slotprog_b.exe"), "slotprog_b.exe\n");
    // A program belongs to one slot at a time: giving slotprog_b.exe to slot 4 took it out of slot
    // 3.
    EXPECT_EQ(run(u"3 get programs"), "slotprog_a.exe:slotprog_c\n");
    slots_account(table, false, 0, program_id(b), 10);
    slots_account(table, false, 0, program_id(a), 20);
    slots_account(table, false, 0, program_id(u"slotprog_d.exe"), 40);   // no slot, no catch-all
    EXPECT_EQ(table.slots[3].sent, 10u);
    EXPECT_EQ(table.slots[2].sent, 20u);
    EXPECT_EQ(run(u"5 set programs *"), "*\n");
    slots_account(table, false, 0, program_id(u"slotprog_d.exe"), 40);
    // 40 and not 80: the same program's earlier 40 bytes came before the catch-all existed and are
    // not added afterwards.
    EXPECT_EQ(table.slots[4].sent, 40u);
    EXPECT_EQ(run(u"unused programs").find("*"), std::string::npos);
    EXPECT_EQ(run(u"3 set programs"), "\n");
    // An empty list releases the slot's programs, so they show up as unused again.
    EXPECT_NE(run(u"unused programs").find("slotprog_a.exe"), std::string::npos);
    // The cleared list is written as an empty key rather than left out.
    EXPECT_NE(user_file().find("programs3=\n"), std::string::npos);
}

TEST_F(slot_categories, keys_are_read_at_reset_and_written_by_save)
{
    load(default_settings, "[slots]\nname6=Surfing\ncategories6=web\nprotocols6=DNS_C\nprograms6=slotprog_e.exe\n"
                           "mode6=tx\n");
    EXPECT_EQ(messages, "");
    // The slot's own keys and its category are merged: DNS_C joins the two HTTP protocols,
    // slotprog_e.exe the two programs. firefox.exe is back under web because this user file has no
    // priority section to move it.
    EXPECT_EQ(run(u"6 show"), "slot 6 (Surfing):\n  mode:       tx\n  categories: web\n  protocols:  DNS_C:HTTP_C:HTTP_S\n"
                              "  programs:   chrome.exe:firefox.exe:slotprog_e.exe\n\n");
    EXPECT_EQ(run(u"6 set mode rx"), "rx\n");
    EXPECT_EQ(run(u"save"), "all slot settings saved.\n");
    const std::string file = user_file();
    // Unlike setting a category, save writes the merged lists, including what the category brought
    // in. Slots without assignments get empty keys too, as slot 1 shows.
    for (const char* line : {"name6=Surfing\n", "protocols6=DNS_C:HTTP_C:HTTP_S\n", "categories6=web\n",
                             "programs6=chrome.exe:firefox.exe:slotprog_e.exe\n", "mode6=rx\n", "categories1=\n", "programs1=\n"})
        EXPECT_NE(file.find(line), std::string::npos) << line << file;
}

}  // namespace
