// locale_info_test.cpp: language names by id, the size query and the
// failures of get_locale_info_w.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/file/error_map.h"
#include "platform/win32/nls/locale_info.h"
#include "platform/win32/sync/win_error.h"

// Checks the two-step use of the call, size query and then fetch, and its three kinds of refusal
// with the last error each one sets. The buffer is filled with x beforehand, so a missing NUL
// would show in the comparison.
TEST(locale_info, names_a_known_language_after_a_size_query)
{
    const int needed = win::get_locale_info_w(0x0407, win::locale_slanguage, nullptr, 0);
    ASSERT_EQ(needed, int(std::u16string(u"German (Germany)").size()) + 1);
    std::u16string buffer(size_t(needed), u'x');
    EXPECT_EQ(win::get_locale_info_w(0x0407, win::locale_slanguage, buffer.data(), needed), needed);
    EXPECT_EQ(buffer, std::u16string(u"German (Germany)") + u'\0');
}

TEST(locale_info, refuses_unknown_ids_kinds_and_short_buffers)
{
    char16_t small[4];
    // 0x0477 lies between the table's 0x046F and 0x0804, so the search stops at a neighbour that
    // must not be returned.
    EXPECT_EQ(win::get_locale_info_w(0x0477, win::locale_slanguage, nullptr, 0), 0);
    EXPECT_EQ(win::get_last_error(), win::error_invalid_parameter);
    EXPECT_EQ(win::get_locale_info_w(0x0409, 0x1234, nullptr, 0), 0);
    EXPECT_EQ(win::get_last_error(), win::error_invalid_parameter);
    // "English (United States)" needs 24 units, and 4 are offered.
    EXPECT_EQ(win::get_locale_info_w(0x0409, win::locale_slanguage, small, 4), 0);
    EXPECT_EQ(win::get_last_error(), win::error_insufficient_buffer);
}
