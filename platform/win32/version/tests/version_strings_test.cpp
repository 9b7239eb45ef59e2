// version_strings_test.cpp: declared string tables read back through the
// three calls, by translation and field, and the failures of each.
#include "platform/win32/version/version_strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine/test_root.h"
#include "platform/win32/sync/win_error.h"

namespace {

// Declares version strings for files under a test root and reads them back by the calls a program
// would make: ask for the size, fetch the block, query it. This helper does the first two steps
// and the next one does the query, so the tests mostly compare plain strings. Declarations belong
// to the process and not to the test root, which is why both tests remove theirs at the end.
std::vector<char> read_block(std::u16string_view path)
{
    // Starts at a value other than 0 so that the check below proves the call has set it.
    uint32_t handle = 7;
    const uint32_t size = win::get_file_version_info_size_w(path, &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<char> block(size);
    if (size) EXPECT_TRUE(win::get_file_version_info_w(path, handle, size, block.data()));
    return block;
}

// Gives a marker text when the query fails, so found and missing fields can share one table of
// cases.
std::u16string field(const std::vector<char>& block, std::u16string_view name)
{
    const void* value = nullptr;
    uint32_t length = 0;
    if (!win::ver_query_value_w(block.data(), name, &value, &length)) return u"<none>";
    EXPECT_GT(length, 0u);
    // The length counts the closing NUL, which is left out of the string.
    return std::u16string(static_cast<const char16_t*>(value), length - 1);
}

TEST(version_strings, declared_tables_answer_by_translation_and_field)
{
    machine::test_root root;
    std::filesystem::create_directories(root.path() / "c" / "P");
    std::ofstream(root.path() / "c" / "P" / "smc.exe") << "x";
    // CompanyName stands in both tables with different texts, so an answer shows which translation
    // was searched; ProductName is only in the second.
    win::set_file_version_strings(u"C:\\P\\smc.exe",
                                  {{0x0407, 0x04E4, {{u"CompanyName", u"Firma"}}},
                                   {0x0409, 0x04B0, {{u"CompanyName", u"Vendor Inc."}, {u"ProductName", u"Agent"}}}});
    // The path differs in case from the declared one and must still find the same entry.
    const std::vector<char> block = read_block(u"c:\\p\\SMC.EXE");
    ASSERT_FALSE(block.empty());

    const void* pairs = nullptr;
    uint32_t bytes = 0;
    ASSERT_TRUE(win::ver_query_value_w(block.data(), u"\\VarFileInfo\\Translation", &pairs, &bytes));
    // Two translations of 4 bytes each, a language word followed by a code page word, in the order
    // they were declared.
    ASSERT_EQ(bytes, 8u);
    const auto* words = static_cast<const uint16_t*>(pairs);
    EXPECT_EQ(words[0], 0x0407);
    EXPECT_EQ(words[1], 0x04E4);
    EXPECT_EQ(words[2], 0x0409);
    EXPECT_EQ(words[3], 0x04B0);

    const struct {
        const char16_t* name;
        const char16_t* value;
    } cases[] = {
        {u"\\StringFileInfo\\040704e4\\CompanyName", u"Firma"},
        {u"\\StringFileInfo\\040904b0\\CompanyName", u"Vendor Inc."},
        {u"\\StringFileInfo\\040904B0\\productname", u"Agent"},
        {u"\\StringFileInfo\\040704e4\\ProductName", u"<none>"},
        {u"\\StringFileInfo\\040904b0", u"<none>"},
        {u"\\Other", u"<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(field(block, c.name), c.value) << std::string(c.name, c.name + 10);

    // An empty list removes the declaration; the file still exists, so the error is now the
    // missing resource.
    win::set_file_version_strings(u"C:\\P\\smc.exe", {});
    EXPECT_EQ(win::get_file_version_info_size_w(u"C:\\P\\smc.exe", nullptr), 0u);
    EXPECT_EQ(win::get_last_error(), win::error_resource_type_not_found);
}

TEST(version_strings, failures_of_each_call)
{
    machine::test_root root;
    // The file does not exist yet, so its absence is reported even though strings are declared for
    // it.
    win::set_file_version_strings(u"C:\\gone.exe", {{0x0409, 0x04B0, {{u"ProductName", u"x"}}}});
    EXPECT_EQ(win::get_file_version_info_size_w(u"C:\\gone.exe", nullptr), 0u);
    EXPECT_EQ(win::get_last_error(), win::error_file_not_found);

    std::ofstream(root.path() / "c" / "gone.exe") << "now here";
    const uint32_t size = win::get_file_version_info_size_w(u"C:\\gone.exe", nullptr);
    ASSERT_GT(size, 0u);
    // One byte less than needed must be refused.
    std::vector<char> small(size - 1);
    EXPECT_FALSE(win::get_file_version_info_w(u"C:\\gone.exe", 0, size - 1, small.data()));

    // A block this layer did not make, and one whose fields run past its end.
    std::vector<char> foreign(64, 'x');
    const void* value = nullptr;
    uint32_t length = 0;
    EXPECT_FALSE(win::ver_query_value_w(foreign.data(), u"\\VarFileInfo\\Translation", &value, &length));
    const std::vector<char> whole = read_block(u"C:\\gone.exe");
    // The last 4 bytes are the text "x" and its NUL, so the key remains whole while its value is
    // gone.
    std::vector<char> cut(whole.begin(), whole.end() - 4);
    const uint32_t cut_size = uint32_t(cut.size());
    // The size is the second field of the header, at byte 4. Lowering it to match makes the text
    // run past the stated end, which the query has to notice.
    std::memcpy(cut.data() + 4, &cut_size, 4);
    EXPECT_FALSE(win::ver_query_value_w(cut.data(), u"\\StringFileInfo\\040904b0\\ProductName", &value, &length));
    EXPECT_EQ(field(whole, u"\\StringFileInfo\\040904b0\\ProductName"), u"x");
    win::set_file_version_strings(u"C:\\gone.exe", {});
}

}  // namespace
