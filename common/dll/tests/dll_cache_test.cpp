// dll_cache_test.cpp: the library cache through in-process and real
// libraries: one load per library, references, the folders searched, failed
// loads and missing functions, and the records kept for the process.
#include "common/dll/dll_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/machine/test_root.h"
#include "platform/win32/module/virtual_library.h"

namespace {

int one()
{
    return 1;
}
int two()
{
    return 2;
}

struct cache_fixture : ::testing::Test {
    machine::test_root root;
    const std::u16string path = win::system_library_path(u"kv_test.dll");
    cache_fixture() { win::add_virtual_library(path, {{"one", reinterpret_cast<void*>(&one)}, {"two", reinterpret_cast<void*>(&two)}}); }
    ~cache_fixture() override { win::remove_virtual_library(path); }
    static size_t entries() { return cl::process_dll_cache().entries.size(); }
};

TEST_F(cache_fixture, two_functions_of_one_library_load_it_once)
{
    const size_t before = entries();
    {
        cl::dll_func a(u"kv_test.dll", "one");
        cl::dll_func b(u"kv_test.dll", "two");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a.as<int()>()(), 1);
        EXPECT_EQ(b.as<int()>()(), 2);
        EXPECT_EQ(win::virtual_library_references(path), 1u);   // one load
        EXPECT_EQ(cl::process_dll_cache().entries.at(u"kv_test.dll").references, 2u);
        cl::dll_func_release(a);
        EXPECT_FALSE(a);
        EXPECT_TRUE(a.library.empty() && a.procedure.empty());
        EXPECT_EQ(win::virtual_library_references(path), 1u);   // b still holds it
    }
    EXPECT_EQ(win::virtual_library_references(path), 0u);       // freed with the second
    EXPECT_EQ(entries(), before);
}

TEST_F(cache_fixture, rebinding_releases_the_old_binding)
{
    cl::dll_func f;
    EXPECT_FALSE(f);
    EXPECT_TRUE(f.bind(u"kv_test.dll", "one"));
    EXPECT_TRUE(f.bind(u"kv_test.dll", "two"));
    EXPECT_EQ(cl::process_dll_cache().entries.at(u"kv_test.dll").references, 1u);
    EXPECT_EQ(f.as<int()>()(), 2);
    EXPECT_FALSE(f.bind(u"kv_test.dll", "three"));
    EXPECT_EQ(f.procedure, "three");   // the names are kept, the function is not bound
    EXPECT_EQ(win::virtual_library_references(path), 0u);
}

TEST_F(cache_fixture, names_differing_in_case_are_two_entries)
{
    cl::dll_func a(u"kv_test.dll", "one");
    cl::dll_func b(u"KV_TEST.DLL", "one");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(win::virtual_library_references(path), 2u);
}

TEST_F(cache_fixture, a_missing_function_leaves_the_cache_as_it_was)
{
    const size_t before = entries();
    cl::dll_func f(u"kv_test.dll", "three");
    EXPECT_FALSE(f);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(win::virtual_library_references(path), 0u);
    // Without release_on_failure the reference stays counted until released.
    EXPECT_EQ(cl::dll_cache_get_proc(cl::process_dll_cache(), u"kv_test.dll", "three", false), nullptr);
    EXPECT_EQ(win::virtual_library_references(path), 1u);
    cl::dll_cache_release(cl::process_dll_cache(), u"kv_test.dll");
    cl::dll_cache_release(cl::process_dll_cache(), u"kv_test.dll");   // no longer cached: ignored
    EXPECT_EQ(win::virtual_library_references(path), 0u);
}

TEST_F(cache_fixture, a_failed_load_stays_failed_while_referenced)
{
    cl::dll_cache& cache = cl::process_dll_cache();
    const std::u16string later = win::system_library_path(u"kv_later.dll");
    EXPECT_EQ(cl::dll_cache_get_proc(cache, u"kv_later.dll", "one", false), nullptr);
    win::add_virtual_library(later, {{"one", reinterpret_cast<void*>(&one)}});
    EXPECT_EQ(cl::dll_cache_get_proc(cache, u"kv_later.dll", "one", false), nullptr);   // no new load
    cl::dll_cache_release(cache, u"kv_later.dll");
    cl::dll_cache_release(cache, u"kv_later.dll");
    {
        cl::dll_func f(u"kv_later.dll", "one");   // every reference gone: loaded anew
        EXPECT_TRUE(f);
    }
    win::remove_virtual_library(later);
}

TEST_F(cache_fixture, an_unbound_record_holds_no_failed_load)
{
    const size_t before = entries();
    const std::u16string later = win::system_library_path(u"kv_later.dll");
    {
        cl::dll_func f(u"kv_later.dll", "one");
        EXPECT_FALSE(f);
        EXPECT_EQ(entries(), before);   // the failed load is not kept
    }
    win::add_virtual_library(later, {{"one", reinterpret_cast<void*>(&one)}});
    {
        cl::dll_func f(u"kv_later.dll", "one");   // loaded now that it is there
        ASSERT_TRUE(f);
        EXPECT_EQ(f.as<int()>()(), 1);
    }
    EXPECT_EQ(entries(), before);
    win::remove_virtual_library(later);
}

TEST_F(cache_fixture, static_records_bind_once_until_released)
{
    const size_t before = entries();
    const std::u16string later = win::system_library_path(u"kv_static.dll");
    {
        cl::static_dll_func f(u"kv_static.dll", "one");
        EXPECT_FALSE(f);                 // absent at the first use
        win::add_virtual_library(later, {{"one", reinterpret_cast<void*>(&one)}});
        EXPECT_FALSE(f);                 // a failed binding stays failed
        EXPECT_EQ(entries(), before);    // and holds nothing

        cl::release_static_dll_funcs();   // as in a fresh process
        std::vector<std::thread> users;
        std::atomic<int> bound{0};
        for (int i = 0; i < 4; ++i)
            users.emplace_back([&] { bound += f.as<int()>() != nullptr; });
        for (std::thread& t : users) t.join();
        ASSERT_EQ(bound, 4);
        EXPECT_EQ(f.as<int()>()(), 1);
        EXPECT_EQ(win::virtual_library_references(later), 1u);   // bound once

        win::remove_virtual_library(later);
        EXPECT_TRUE(f);                  // held while bound
        cl::release_static_dll_funcs();
        EXPECT_EQ(win::virtual_library_references(later), 0u);
        EXPECT_FALSE(f);                 // gone since the release
    }
    cl::release_static_dll_funcs();      // a destroyed record is no longer listed
    EXPECT_EQ(entries(), before);
}

TEST_F(cache_fixture, scrambled_names_are_unscrambled_before_use)
{
    EXPECT_EQ(cl::unscramble_name(".xreary32.qyy"), "kernel32.dll");
    EXPECT_EQ(cl::unscramble_name("plain"), "plain");
    EXPECT_EQ(cl::unscramble_name_w(u".xi_grfg.qyy"), u"kv_test.dll");
    cl::dll_func f(u".xi_grfg.qyy", ".gjb");
    ASSERT_TRUE(f);
    EXPECT_EQ(f.as<int()>()(), 2);
}

TEST_F(cache_fixture, folders_searched_for_a_bare_name)
{
    EXPECT_EQ(cl::system_dir(), u"C:\\Windows\\System32\\");
    EXPECT_EQ(cl::windows_dir(), u"C:\\Windows\\");
    auto place = [&](const char* folder, const char* name) {
        std::filesystem::create_directories(root.path() / folder);
        std::filesystem::copy_file(SAMPLE_LIBRARY, root.path() / folder / name);
    };
    place("c/Program", "in_program.dll");
    place("c/Windows", "in_windows.dll");
    struct row {
        const char16_t* library;
        bool found;
    };
    const row rows[] = {
        {u"in_windows.dll", true},                   // the Windows folder after the system folder
        {u"in_program.dll", false},                  // never another folder
        {u"C:\\Program\\in_program.dll", true},      // a path is loaded as it is
        {u"C:\\Program\\in_windows.dll", false},
    };
    for (const row& r : rows) {
        cl::dll_func f(r.library, "sample_answer");
        EXPECT_EQ(bool(f), r.found) << std::string(r.library, r.library + std::char_traits<char16_t>::length(r.library));
        if (f) {
            EXPECT_EQ(f.as<int()>()(), 42);
        }
    }
}

}  // namespace
