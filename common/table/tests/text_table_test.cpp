// text_table_test.cpp: filling and formatting text tables.
#include "common/table/text_table.h"

#include <gtest/gtest.h>

#include "common/text/convert.h"

namespace {

// Checks text_table by filling tables through its setters and comparing the formatted text
// exactly, blanks included. Most cases go through this helper, which narrows format()'s result;
// others read rows, alignment or spacing directly to see how the setters grew them.
std::string text(cl::text_table& t) { return cl::to_multibyte(t.format()); }

TEST(text_table, empty_tables)
{
    cl::text_table none;
    EXPECT_EQ(text(none), "");
    cl::text_table one_row;
    // A fresh table already has a row pending, so this call appends an empty row, which formats as
    // a bare terminator.
    one_row.new_row();
    EXPECT_EQ(text(one_row), "\n");
}

TEST(text_table, columns_as_wide_as_their_longest_cell)
{
    cl::text_table t;
    t.set_cell_str(0, "a");
    t.set_cell_str(1, "cc");
    t.new_row();
    t.set_cell_str(0, "bbb");
    t.set_cell_str(1, "d");
    t.new_row();
    // Column 0 is 3 wide, so "a" is followed by 2 blanks of padding and 1 of spacing; the padding
    // after "d" is never written.
    EXPECT_EQ(text(t), "a   cc\nbbb d\n");
}

TEST(text_table, right_alignment_and_spacing)
{
    cl::text_table t;
    t.set_width(0, 2);
    t.set_align(1, 'r');
    t.add_cell_str("abc");
    t.add_cell_str("7");
    t.new_row();
    t.add_cell_str("x");
    t.add_cell_str("1234");
    t.new_row();
    // The second column ends at width 3 + 2 + its own width 4.
    EXPECT_EQ(text(t), "abc     7\nx    1234\n");
}

TEST(text_table, empty_cells_and_short_rows)
{
    cl::text_table t;
    t.set_cell_str(0, "one");
    // Column 1 is skipped, so the row grows over it with an empty cell.
    t.set_cell_str(2, "three");
    t.set_cell_str(3, "");   // an empty cell at the end adds nothing
    t.new_row();
    t.set_cell_str(0, "1");
    t.set_cell_str(1, "2");
    t.set_cell_str(2, "3");
    t.new_row();
    t.set_cell_str(0, "only");
    t.new_row();
    // "only" makes column 0 four wide. After "one" come 1 blank of padding, 1 of spacing, then 1
    // of width and 1 of spacing for the empty column 1: four in all.
    EXPECT_EQ(text(t), "one    three\n1    2 3\nonly\n");
    cl::text_table five;
    five.set_cell_str(5, "x");
    EXPECT_EQ(five.rows.back().size(), 6u);
}

TEST(text_table, connection_listing_with_a_blank_line)
{
    cl::text_table t;
    t.default_spacing = 2;
    for (const char* h : {"Local address", "Remote address", "State", "Program"}) t.add_cell_str(h);
    t.new_row();
    // The second call finds the row still pending and appends an empty one, which gives the blank
    // line.
    t.new_row();
    for (const char* c : {"10.0.0.2:5000", "1.2.3.4:80", "ESTAB", "kez"}) t.add_cell_str(c);
    t.new_row();
    EXPECT_EQ(text(t), "Local address  Remote address  State  Program\n"
                       "\n"
                       "10.0.0.2:5000  1.2.3.4:80      ESTAB  kez\n");
}

TEST(text_table, typed_cells_prefix_and_terminator)
{
    cl::text_table t;
    t.row_prefix = u"> ";
    t.row_terminator = u"\r\n";
    t.set_cell_int(0, 4294967295u);
    t.set_cell_char(1, u'x');
    // Null is stored as an empty cell of width 0, yet its column still adds its spacing, hence two
    // blanks between x and w.
    t.set_cell_wcstr(2, nullptr);
    t.set_cell_wcstr(3, u"w");
    t.new_row();
    EXPECT_EQ(text(t), "> 4294967295 x  w\r\n");
    EXPECT_EQ(t.format_ansi(), "> 4294967295 x  w\r\n");
}

TEST(text_table, set_align_on_the_current_column)
{
    cl::text_table t;
    t.add_cell(u"a");
    t.set_align(cl::text_table::current_column, 'r');
    EXPECT_EQ(t.alignment, std::vector<char>{'r'});
    t.add_cell(u"b");
    t.set_align(cl::text_table::current_column, 'r');
    EXPECT_EQ(t.alignment, (std::vector<char>{'r', 'r'}));
    // Setting column 5 fills the gap at 2 to 4 with 'd', the table default.
    t.set_align(5, 'l');
    EXPECT_EQ(t.alignment, (std::vector<char>{'r', 'r', 'd', 'd', 'd', 'l'}));
    cl::text_table pending;
    // With no cell yet the current column is 0, and an explicit 0 is stored as it is, distinct
    // from the -1 default.
    pending.set_width(cl::text_table::current_column, 0);
    EXPECT_EQ(pending.spacing, std::vector<int32_t>{0});
}

TEST(wstring_blanks_to_slashes, only_when_asked)
{
    EXPECT_EQ(cl::wstring_blanks_to_slashes(u"Program Files app", true), u"Program/Files/app");
    EXPECT_EQ(cl::wstring_blanks_to_slashes(u"Program Files", false), u"Program Files");
}

}  // namespace
