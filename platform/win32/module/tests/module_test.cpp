// module_test.cpp: libraries loaded by Windows path from the machine root:
// exports found and missing, and the paths that are refused.
#include "platform/win32/module/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/machine/test_root.h"
#include "platform/win32/module/virtual_library.h"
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

int virtual_answer()
{
    return 7;
}

TEST(module, in_process_libraries_come_and_go_and_keep_given_handles)
{
    machine::test_root root;
    const std::u16string path = win::system_library_path(u"virt.dll");
    EXPECT_EQ(path, u"C:\\Windows\\System32\\virt.dll");
    EXPECT_EQ(win::load_library_w(path.c_str()), nullptr);   // absent: no such file either
    EXPECT_EQ(win::get_last_error(), win::error_mod_not_found);

    win::add_virtual_library(path, {{"answer", reinterpret_cast<void*>(&virtual_answer)}});
    win::hmodule m = win::load_library_w(u"c:\\windows\\system32\\VIRT.DLL");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(win::virtual_library_references(path), 1u);
    auto answer = reinterpret_cast<int (*)()>(win::get_proc_address(m, "answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 7);
    EXPECT_EQ(win::get_proc_address(m, "other"), nullptr);
    EXPECT_EQ(win::get_last_error(), win::error_proc_not_found);

    EXPECT_TRUE(win::remove_virtual_library(path));
    EXPECT_FALSE(win::remove_virtual_library(path));
    EXPECT_EQ(win::load_library_w(path.c_str()), nullptr);               // absent for new loads
    EXPECT_NE(win::get_proc_address(m, "answer"), nullptr);              // the held handle still works
    EXPECT_TRUE(win::free_library(m));
    EXPECT_EQ(win::virtual_library_references(path), 0u);
}

}  // namespace
