// psapi_test.cpp: the process status functions, bound by name from
// PSAPI.DLL as the programs bind them: a running program's modules with its
// program file first, and nothing for a process that has ended.
#include "platform/win32/sysinfo/psapi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/machine/test_root.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace {

// Loads psapi.dll from its system path, looks up two functions by name and runs them against a
// real child process. The child program is copied under a test root, started, queried while it
// runs, then ended and queried again through the same handle. The order matters: the failures at
// the end mean something because the same calls succeeded before.
TEST(psapi, a_running_program_lists_its_program_file_first)
{
    machine::test_root root;
    std::filesystem::create_directories(root.path() / "c" / "my bin");
    std::filesystem::copy_file(PROCESS_CHILD, root.path() / "c" / "my bin" / "child.exe");
    win::hmodule library = win::load_library_w(win::system_library_path(u"psapi.dll").c_str());
    ASSERT_NE(library, nullptr);
    auto* enum_modules =
        reinterpret_cast<win::enum_process_modules_fn*>(win::get_proc_address(library, "EnumProcessModules"));
    auto* file_name =
        reinterpret_cast<win::get_module_file_name_ex_w_fn*>(win::get_proc_address(library, "GetModuleFileNameExW"));
    ASSERT_TRUE(enum_modules && file_name);

    // The quotes keep the blank in "my bin" from ending the program name; "wait" is the child's
    // argument.
    std::u16string line = u"\"C:\\my bin\\child.exe\" wait";
    win::startupinfo_w startup;
    win::process_information info;
    ASSERT_TRUE(win::create_process_w(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &startup,
                                      &info));
    win::handle process = win::open_process(win::process_query_information | win::process_vm_read, false,
                                            info.process_id);
    ASSERT_NE(process, nullptr);
    uint32_t needed = 0;
    win::hmodule first = nullptr;
    // Room for one handle is enough for success; needed reports the full size in bytes, which
    // sizes the second call.
    ASSERT_TRUE(enum_modules(process, &first, sizeof first, &needed));
    EXPECT_GE(needed, sizeof first);
    std::vector<win::hmodule> all(needed / sizeof(win::hmodule));
    ASSERT_TRUE(enum_modules(process, all.data(), needed, &needed));
    EXPECT_EQ(all.front(), first);
    char16_t path[260] = {};
    // 19 counts the characters without the NUL: 3 for the drive and root, 6 for "my bin", 1
    // separator, 9 for "child.exe".
    EXPECT_EQ(file_name(process, first, path, 260), 19u);
    EXPECT_EQ(std::u16string(path), u"C:\\my bin\\child.exe");
    EXPECT_EQ(file_name(process, nullptr, path, 260), 19u) << "no module: the program";
    // Room for 6 characters holds 5 and the NUL, so the path is cut and the last error tells of
    // it.
    EXPECT_EQ(file_name(process, first, path, 6), 5u);
    EXPECT_EQ(std::u16string(path), u"C:\\my");
    EXPECT_EQ(win::get_last_error(), win::error_insufficient_buffer);

    ASSERT_TRUE(win::terminate_process(info.process, 0));
    // Ending a process need not be complete when the call returns, so the checks below wait for
    // it.
    ASSERT_EQ(win::wait_for_single_object(process, 60000), win::wait_object_0);
    EXPECT_FALSE(enum_modules(process, &first, sizeof first, &needed));
    EXPECT_EQ(win::get_last_error(), win::error_partial_copy);
    EXPECT_EQ(file_name(process, nullptr, path, 260), 0u);
    EXPECT_FALSE(enum_modules(nullptr, &first, sizeof first, &needed));
    EXPECT_EQ(win::get_last_error(), win::error_invalid_handle);
    for (win::handle h : {process, info.process, info.thread}) win::close_handle(h);
    win::free_library(library);
}

}  // namespace
