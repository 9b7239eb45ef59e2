// cmdline_option_test.cpp: option words found where they stand as words.
#include "demon/system/cmdline_option.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a table of command lines through the option search and turns the returned pointer into an
// offset, so one number checks both whether and where the word was found.
TEST(cmdline_option, a_word_counts_at_the_start_or_after_white_space_and_before_a_non_letter)
{
    struct row {
        const char* line;
        const char* word;
        int at;   // -1: not found
    };
    // A digit may follow the word, as in -uninstall2, but an underscore bars it like a letter; an
    // empty word finds nothing.
    const row rows[] = {
        {"x -d1", "-d", 2},          {"x -dx", "-d", -1},          {"x-d", "-d", -1},
        {"-UNINSTALL", "-uninstall", 0}, {"a -uninstall2", "-uninstall", 2}, {"-updateuninstall", "-update", -1},
        {"-nowebview2", "-nowebview", 0}, {"-x_y", "-x", -1},          {"a\t-parentdir:\"c:\\x\"", "-parentdir", 2},
        {"-a -b -a", "-a", 0},       {"", "-a", -1},               {"-a", "", -1},
    };
    for (const row& r : rows) {
        const char* found = demon::find_cmdline_option(r.line, r.word);
        EXPECT_EQ(found ? int(found - r.line) : -1, r.at) << r.line << " / " << r.word;
    }
}

}  // namespace
