// module_test.cpp: libraries loaded by Windows path from the machine root:
// exports found and missing, and the paths that are refused.
#include "platform/win32/module/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/machine/test_root.h"
#include "platform/win32/sync/win_error.h"

namespace {

TEST(module, libraries_load_by_windows_path_and_give_their_exports)
{
    machine::test_root root;
    std::filesystem::create_directories(root.path() / "c/Lib");
    std::filesystem::copy_file(SAMPLE_LIBRARY, root.path() / "c/Lib/Sample.dll");
    std::ofstream(root.path() / "c/Lib/text.dll") << "not a library";

    win::hmodule m = win::load_library_w(u"C:\\lib\\sample.DLL");   // names match without case
    ASSERT_NE(m, nullptr);
    auto answer = reinterpret_cast<int (*)()>(win::get_proc_address(m, "sample_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(win::get_proc_address(m, "missing"), nullptr);
    EXPECT_EQ(win::get_last_error(), win::error_proc_not_found);
    win::hmodule again = win::load_library_w(u"C:\\Lib\\Sample.dll");
    EXPECT_EQ(again, m);   // one library, two references
    EXPECT_TRUE(win::free_library(again));
    EXPECT_TRUE(win::free_library(m));

    struct row {
        const char16_t* path;
        uint32_t error;
    };
    const row rows[] = {
        {u"C:\\Lib\\none.dll", win::error_mod_not_found},
        {u"C:\\Lib", win::error_mod_not_found},
        {u"C:\\Lib\\text.dll", win::error_bad_exe_format},
        {u"Sample.dll", win::error_invalid_parameter},
        {u"C:\\..\\x.dll", win::error_access_denied},
    };
    for (const row& r : rows) {
        EXPECT_EQ(win::load_library_w(r.path), nullptr);
        EXPECT_EQ(win::get_last_error(), r.error);
    }
    EXPECT_FALSE(win::free_library(nullptr));
}

}  // namespace
