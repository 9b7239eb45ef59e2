// library_load_test.cpp: libvelkond.so loaded by name: loading and unloading
// it without a call starts no thread and writes no file; its exports are
// there by their plain names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/machine/test_root.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
#define KV_LSAN 1
#endif
#endif

namespace {

// The library's load-time tables that live for the process (never freed by
// design) become unreachable once it is unloaded: not leaks of the test.
void* load_library(const std::string& path)
{
#ifdef KV_LSAN
    __lsan_disable();
#endif
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#ifdef KV_LSAN
    __lsan_enable();
#endif
    return lib;
}

size_t thread_count()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

std::set<std::string> files_below(const std::filesystem::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out.insert(e.path().string());
    return out;
}

TEST(velkond_library, load_and_unload_without_a_call_leave_nothing_behind)
{
    machine::test_root root;
    const std::set<std::string> before = files_below(root.path());
    const size_t threads = thread_count();
    void* lib = load_library(VELKOND_LIBRARY);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    for (const char* name :
         {"start_service", "start_service_ex", "stop_service", "stop_service_ex", "calibrate_burst", "calibrate_file"})
        EXPECT_NE(::dlsym(lib, name), nullptr) << name;
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(::dlclose(lib), 0);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(files_below(root.path()), before);
}

}  // namespace
