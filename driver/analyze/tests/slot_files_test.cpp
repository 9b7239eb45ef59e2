// slot_files_test.cpp: traffic slot settings in section "slots" of the
// default and user files: reading at reset and reload (the user's file
// last), the user's file written at once by set and add, "save", and bad
// values reported without harm.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/analyze/slot_table.h"
#include "driver/analyze/tests/slot_files_fixture.h"
#include "driver/control/shared_stat_info.h"

namespace {

using slot_test::user_path;

// Slot settings travel from the two files into the table at reset or reload, and back into the
// user's file through commands. Most checks go through command replies, which show what the table
// holds, while user_file() flushes the cached file first and so shows what reached the disk.
// Resetting the table and reading the files are separate steps, so a reset alone does not bring
// saved values back.
class slot_files_test : public slot_test::slot_files_fixture {};

TEST_F(slot_files_test, defaults_then_user_changes_are_read_at_reset)
{
    load("[slots]\nname1=Web\nprotocols1=HTTP_C:HTTP_S\nmode1=tx\nname2=Mail\n",
         "[slots]\nname1=My web\nprotocols1=DNS_C\nmode2=nettalk_rx\n");
    EXPECT_EQ(messages, "");
    // A user key replaces the default name, but protocol lists add up: DNS_C joins HTTP_C and
    // HTTP_S. Mode tx stays because the user's file has no mode1.
    EXPECT_EQ(run(u"1 show"), "slot 1 (My web):\n  mode:       tx\n  categories: \n"
                              "  protocols:  DNS_C:HTTP_C:HTTP_S\n  programs:   \n\n");
    EXPECT_EQ(run(u"2 get name"), "Mail\n");
    EXPECT_EQ(run(u"2 get mode"), "nettalk_rx\n");
    EXPECT_EQ(run(u"3 get mode"), "max\n");
}

TEST_F(slot_files_test, bad_values_are_reported_and_leave_the_slot_as_it_was)
{
    load("[slots]\nmode3=TX\nprotocols3=HTTP_C:nosuch\nname3=  padded name that is far too long\n", "");
    // Protocols are reported before the mode although mode3 comes first in the file. Mode names
    // are case-sensitive, so TX is not tx.
    EXPECT_EQ(messages, "l7-protocol 'nosuch' unrecognized\nunknown mode 'TX'\n");
    EXPECT_EQ(run(u"3 get mode"), "max\n");
    // One unknown name rejects the whole key, HTTP_C included, whereas a category's list keeps the
    // protocols before the unknown one.
    EXPECT_EQ(run(u"3 get protocols"), "\n");
    // Leading blanks are dropped and the name is cut to 23 characters, without an error message.
    EXPECT_EQ(run(u"3 get name"), "padded name that is far\n");
}

TEST_F(slot_files_test, set_and_add_write_the_user_file_and_reset_keeps_the_files)
{
    load("", "");
    EXPECT_EQ(run(u"4 set name Games"), "Games\n");
    EXPECT_EQ(run(u"4 set protocols NTP"), "NTP\n");
    EXPECT_EQ(run(u"4 add protocols SSH"), "NTP:SSH\n");
    EXPECT_EQ(run(u"4 set mode rx"), "rx\n");
    EXPECT_EQ(run(u"4 set mode bogus"), "unknown mode 'bogus'\n");
    EXPECT_EQ(run(u"4 get name"), "Games\n");
    const std::string text = user_file();
    EXPECT_NE(text.find("name4=Games"), std::string::npos) << text;
    EXPECT_NE(text.find("protocols4=NTP:SSH"), std::string::npos) << text;
    // The rejected mode left rx in place in the file as well.
    EXPECT_NE(text.find("mode4=rx"), std::string::npos) << text;

    EXPECT_EQ(run(u"reset"), "all slot settings reset to default.\n");
    EXPECT_EQ(run(u"4 get name"), "\n");
    EXPECT_EQ(run(u"reload"), "all slot settings reloaded.\n");
    EXPECT_EQ(run(u"4 get name"), "Games\n");
    EXPECT_EQ(run(u"4 get protocols"), "NTP:SSH\n");
    EXPECT_EQ(run(u"4 get mode"), "rx\n");
}

TEST_F(slot_files_test, save_writes_every_slot_and_survives_a_new_table)
{
    load("", "");
    // Set directly in the table, bypassing the command that would write the file, so only save can
    // put these values on disk.
    table.slots[8].name = u"Nine";
    table.slots[8].mode = 5;
    EXPECT_EQ(run(u"save"), "all slot settings saved.\n");
    const std::string text = user_file();
    EXPECT_NE(text.find("name9=Nine"), std::string::npos) << text;
    EXPECT_NE(text.find("mode9=total_max"), std::string::npos) << text;
    // Slot 1 was never touched, yet its default mode is written too.
    EXPECT_NE(text.find("mode1=max"), std::string::npos) << text;

    auto reopened = open(user_path, text);
    slot_table fresh;
    slot_table_create(fresh, slot_owner{}, 0);
    // The default file may be null; the reset then reads the user's file alone and reports
    // nothing.
    slot_files again{nullptr, reopened.get()};
    EXPECT_EQ(slots_reset(fresh, 0, &again), "");
    EXPECT_EQ(slot_table_command(fresh, u"9 get name", 0, again), "Nine\n");
    EXPECT_EQ(slot_table_command(fresh, u"9 get mode", 0, again), "total_max\n");
}

}   // namespace
