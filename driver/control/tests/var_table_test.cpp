// var_table_test.cpp: variable tables and the argument grammar of "set" and
// "gset" over a table of plain handlers: listings, showing, the three
// assignment forms, help, options anywhere, and the line-parameter save of
// "set".
#include "driver/control/var_table.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/control/global_settings_standin.h"
#include "driver/control/tests/standin_recorder.h"
#include "driver/control/tests/var_fixture.h"
#include "driver/measure/stat_keeper.h"
#include "driver/control/var_special_handlers.h"

namespace {

using var_test::set_command;

// Counts its destructions.
struct counted_handler final : var_type_handler<uint32_t> {
    // Points at a counter in the test, which must be declared before the table so that it outlives
    // each handler still stored there.
    int* deaths;
    // In the initializer the inner "deaths" is the parameter, which hides the member of the same
    // name.
    counted_handler(uint32_t* v, int* deaths) : var_type_handler<uint32_t>(v, 1, scan_k), deaths(deaths) {}
    ~counted_handler() override { ++*deaths; }
};

// Inherits the base constructors and replaces only the help text, so "-?" has something to print.
// "level" has no such override and answers "no help available."
struct help_handler final : var_type_handler<int32_t> {
    using var_type_handler<int32_t>::var_type_handler;
    std::u16string help() override { return u"two lines\nof help\n"; }
};

// Owns the plain variables and the table whose handlers point at them. The variables can be read
// directly after a command to check what was really stored.
struct table_fixture {
    uint32_t level = 2, size = 1500, secret = 7;
    int32_t offset = -3, mode = 0;
    // "gone" is the availability flag handed to "ghost". While it is false, that name is treated
    // as unknown for showing and for assigning.
    bool gone = false, switch_on = true;
    var_table table;

    table_fixture()
    {
        // The recorder is shared by the tests, so it is emptied here and the save counts start
        // from zero.
        standin_log() = {};
        // The last two arguments are the limits, both inclusive: 1 and 3 are accepted below, 0 and
        // 7 are refused.
        var_table_insert(table, u"level", std::make_unique<var_type_handler_limited<uint32_t>>(&level, 1, scan_kk, 1, 3));
        var_table_insert(table, u"size", std::make_unique<var_type_handler<uint32_t>>(&size, 1, scan_k));
        // The 0 in place of 1 keeps the variable out of the plain listing. It can still be shown
        // by name.
        var_table_insert(table, u"secret", std::make_unique<var_type_handler<uint32_t>>(&secret, 0, scan_k));
        var_table_insert(table, u"offset", std::make_unique<help_handler>(&offset, 1, scan_plain));
        var_table_insert(table, u"Zed", std::make_unique<var_type_handler<bool>>(&switch_on, 1, scan_kk));
        var_table_insert(table, u"ghost", std::make_unique<var_type_handler<int32_t>>(&mode, 1, scan_k, &gone));
    }
    // A destructor body runs before the members are destroyed, so the handlers go while the
    // variables they point at still exist.
    ~table_fixture() { var_table_clear(table); }
};

TEST(var_table, listings_run_in_code_unit_order_and_hidden_adds_the_unlisted)
{
    table_fixture f;
    // Upper case sorts first; "ghost" is not available and never shows.
    EXPECT_EQ(set_command(f.table, ""), "Zed = 1\nlevel = 2\noffset = -3\nsize = 1500\n");
    // Arguments made only of blanks count as no arguments and give the plain listing.
    EXPECT_EQ(set_command(f.table, "  \t"), "Zed = 1\nlevel = 2\noffset = -3\nsize = 1500\n");
    // An unlisted variable takes its sorted place among the others and is marked by "*=" instead
    // of "=".
    EXPECT_EQ(set_command(f.table, "-hidden"), "Zed = 1\nlevel = 2\noffset = -3\nsecret *= 7\nsize = 1500\n");
    var_table empty;
    EXPECT_EQ(set_command(empty, ""), "");
}

// Runs every row against one fixture, so a row sees the values left by the rows before it.
// Inserting or moving a row can change the replies expected further down.
TEST(var_table, show_assign_and_refuse)
{
    struct row {
        std::string args, reply;
    };
    // Refused rows must leave the value alone. "level 3" stores 3, then 7, 0, "abc" and the row
    // with a surplus word store nothing, which is why "= level" still shows 3.
    const row rows[] = {
        {"level", "level = 2\n"},
        {"secret", "secret = 7\n"},   // shown by name although unlisted
        {"nonexistent", "unknown variable 'nonexistent'\n"},
        {"ghost", "unknown variable 'ghost'\n"},
        {"-5", "unknown variable '-5'\n"},
        {"level=3", "level = 3\n"},
        {"level = 1", "level = 1\n"},
        {"level 3", "level = 3\n"},
        {"level 7", "bad value.\n"},
        {"level 0", "bad value.\n"},
        {"level abc", "bad value.\n"},
        {"ghost 1", "unknown variable 'ghost'\n"},
        {"size 2k", "size = 2000\n"},   // the value as now stored
        {"offset -12", "offset = -12\n"},
        {"offset=-4 -save", "offset = -4\n"},   // nothing to save: not an ini variable
        {"-save offset 5", "offset = 5\n"},
        {"level 2 extra", ""},
        {"= level", "level = 3\n"},   // a lone "=" is no word
        {"offset -?", "two lines\nof help\n"},
        {"offset /?", "two lines\nof help\n"},
        {"level -?", "no help available.\n"},
        {"offset ", "offset = 5\n"},
    };
    table_fixture f;
    for (const row& r : rows)
        EXPECT_EQ(set_command(f.table, r.args), r.reply) << r.args;
    // The final values are read from the variables themselves, so a reply that only looked right
    // would not pass. The suffix in "2k" multiplies by 1000, giving 2000.
    EXPECT_EQ(f.level, 3u);
    EXPECT_EQ(f.size, 2000u);
    EXPECT_EQ(f.offset, 5);
}

TEST(var_table, registering_a_name_twice_keeps_the_second_handler)
{
    int deaths = 0;
    uint32_t first = 1, second = 2;
    var_table table;
    var_table_insert(table, u"x", std::make_unique<counted_handler>(&first, &deaths));
    // Replacing the handler under "x" destroys the first one at once, hence one death here, and
    // the name now shows the second variable.
    var_table_insert(table, u"x", std::make_unique<counted_handler>(&second, &deaths));
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(set_command(table, "x"), "x = 2\n");
    var_table_insert(table, u"y", nullptr);   // a failed allocation registers nothing
    EXPECT_EQ(table.map.size(), 1u);
    // Removing a name that is not there does nothing: the count reaches 2 only through the removal
    // of "x" on the next line.
    var_table_remove(table, u"absent");
    var_table_remove(table, u"x");
    EXPECT_EQ(deaths, 2);
    var_table_insert(table, u"z", std::make_unique<counted_handler>(&first, &deaths));
    // Clearing destroys the handlers still registered, here just "z", and leaves an empty map.
    var_table_clear(table);
    EXPECT_EQ(deaths, 3);
    EXPECT_TRUE(table.map.empty());
}

TEST(var_table, set_saves_the_line_parameters_unless_the_assignment_failed)
{
    table_fixture f;
    stat_keeper line(nullptr);   // a keeper without a port: its save writes nothing
    stat_keeper* keeper = &line;
    // "saves" is the running total after the row, not the number of saves the row makes.
    struct row {
        std::string args, reply;
        size_t saves;
    };
    // The total stays at 3 over the bad value and the unknown name. Listing, showing, a good
    // assignment and even the row with a surplus word each raise it by one.
    const row rows[] = {
        {"", "Zed = 1\nlevel = 2\noffset = -3\nsize = 1500\n", 1},
        {"level", "level = 2\n", 2},
        {"level 3 -save", "level = 3\n", 3},   // "-save" adds nothing on a port
        {"level 9", "bad value.\n", 3},
        {"nonexistent 1", "unknown variable 'nonexistent'\n", 3},
        {"level 1 2", "", 4},
    };
    for (const row& r : rows) {
        EXPECT_EQ(set_command(f.table, r.args, keeper), r.reply) << r.args;
        EXPECT_EQ(standin_log().keeper_saves.size(), r.saves) << r.args;
    }
    // The recorded pointer must be the keeper passed in, which shows that the save was made for
    // this line.
    EXPECT_EQ(standin_log().keeper_saves.back(), keeper);
}

}  // namespace
