// module_test.cpp: libraries loaded by Windows path from the machine root:
// exports found and missing, the paths that are refused, a loaded library's
// file held as an image, and a freed library gone from memory.
#include "platform/win32/module/module.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/machine/test_root.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/handle_table.h"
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

// While loaded, the library's file can be renamed but neither written in
// place (which would change the pages of the running copy) nor deleted;
// the last free lets it go.
TEST(module, a_loaded_library_is_renamed_but_not_written_or_deleted)
{
    machine::test_root root;
    std::filesystem::create_directories(root.path() / "c/Lib");
    std::filesystem::copy_file(SAMPLE_LIBRARY, root.path() / "c/Lib/Sample.dll");
    std::filesystem::copy_file(SAMPLE_LIBRARY, root.path() / "c/Lib/copy.dll");
    const char16_t* lib = u"C:\\Lib\\Sample.dll";

    win::hmodule m = win::load_library_w(lib);
    ASSERT_NE(m, nullptr);
    win::hmodule again = win::load_library_w(lib);
    ASSERT_EQ(again, m);
    EXPECT_TRUE(win::free_library(again)) << "one reference still holds it";
    EXPECT_FALSE(win::copy_file_w(u"C:\\Lib\\copy.dll", lib, false));
    EXPECT_EQ(win::get_last_error(), win::error_access_denied);
    EXPECT_EQ(win::create_file_w(lib, win::generic_write, win::file_share_read, nullptr, win::open_existing, 0,
                                 nullptr),
              win::invalid_handle_value);
    EXPECT_FALSE(win::delete_file_w(lib));
    EXPECT_EQ(win::get_last_error(), win::error_access_denied);
    win::handle reader = win::create_file_w(lib, win::generic_read, win::file_share_read, nullptr,
                                            win::open_existing, 0, nullptr);
    EXPECT_NE(reader, win::invalid_handle_value) << "reading it is allowed";
    if (reader != win::invalid_handle_value) win::close_handle(reader);
    ASSERT_TRUE(win::move_file_ex_w(lib, u"C:\\Lib\\aside.dll", 0));
    EXPECT_FALSE(win::delete_file_w(u"C:\\Lib\\aside.dll")) << "held under its new name";
    auto answer = reinterpret_cast<int (*)()>(win::get_proc_address(m, "sample_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    EXPECT_TRUE(win::free_library(m));
    EXPECT_TRUE(win::copy_file_w(u"C:\\Lib\\copy.dll", u"C:\\Lib\\aside.dll", false));
    EXPECT_TRUE(win::delete_file_w(u"C:\\Lib\\aside.dll"));
}

// True while the process maps a file of that name.
bool mapped(const std::string& name)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(name) != std::string::npos) return true;
    return false;
}

// A library whose code gave this thread and another one their per-thread
// objects is unmapped by its last free, as the platform's loader unmaps it,
// and the other thread ends afterwards without calling into it.
TEST(module, a_freed_library_leaves_nothing_that_keeps_it_or_calls_it)
{
    machine::test_root root;
    std::filesystem::create_directories(root.path() / "c/Lib");
    std::filesystem::copy_file(THREAD_OBJECTS_LIBRARY, root.path() / "c/Lib/objects.dll");
    const std::string host = (root.path() / "c/Lib/objects.dll").string();

    struct sigaction before {};
    sigaction(SIGSEGV, nullptr, &before);
    win::hmodule m = win::load_library_w(u"C:\\Lib\\objects.dll");
    ASSERT_NE(m, nullptr);
    auto touch = reinterpret_cast<int (*)()>(win::get_proc_address(m, "touch_thread_objects"));
    ASSERT_NE(touch, nullptr);
    EXPECT_EQ(touch(), 2);
    // The library sets its crash filter, as velkond does: its signal
    // handlers must not outlive it.
    auto set_filter = reinterpret_cast<void (*)()>(win::get_proc_address(m, "set_crash_filter"));
    ASSERT_NE(set_filter, nullptr);
    set_filter();
    struct sigaction while_loaded {};
    sigaction(SIGSEGV, nullptr, &while_loaded);
    EXPECT_NE(reinterpret_cast<void*>(while_loaded.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
    std::mutex lock;
    std::condition_variable changed;
    bool used = false, freed = false;
    int thread_made = 0;
    std::thread other([&] {
        std::unique_lock g(lock);
        thread_made = touch();
        used = true;
        changed.notify_all();
        changed.wait(g, [&] { return freed; });
    });
    {
        std::unique_lock g(lock);
        changed.wait(g, [&] { return used; });
    }
    EXPECT_EQ(thread_made, 2);
    EXPECT_TRUE(mapped(host));
    EXPECT_TRUE(win::free_library(m));
    EXPECT_FALSE(mapped(host)) << "the freed library stays in memory";
    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction))
        << "a fatal signal would be sent into the freed library";
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
    {
        std::lock_guard g(lock);
        freed = true;
    }
    changed.notify_all();
    other.join();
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
