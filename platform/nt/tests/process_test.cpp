// process_test.cpp: process objects read from the host, the loaded-module
// list and the lookup of exported routines.
#include "platform/nt/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using nt::status;

// Checks process handles, the process id a thread works for, the module list and routine lookup,
// mostly against the running test process. Variable-length queries take two calls: one without a
// buffer that reports the size through need, and one that fills a buffer of that size.
// module_names() does this for the module list, and is called again after a registration because
// its result is a snapshot.
TEST(process, image_name_and_basic_information_of_a_process)
{
    nt::handle h = nullptr;
    ASSERT_EQ(nt::open_process(&h, uint32_t(::getpid())), status::success);
    uint32_t need = 0;
    EXPECT_EQ(nt::query_information_process(h, nt::process_information_class::image_file_name, nullptr, 0, &need),
              status::info_length_mismatch);
    std::vector<uint8_t> buffer(need);
    ASSERT_EQ(nt::query_information_process(h, nt::process_information_class::image_file_name, buffer.data(),
                                            need, &need),
              status::success);
    auto* name = reinterpret_cast<nt::unicode_string*>(buffer.data());
    std::u16string text(nt::view_of(name));
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(text.rfind(u"\\Device\\", 0), 0u);
    EXPECT_NE(text.find(u"platform_nt_tests"), std::u16string::npos);
    nt::process_basic_information basic;
    ASSERT_EQ(nt::query_information_process(h, nt::process_information_class::basic, &basic, sizeof basic, &need),
              status::success);
    EXPECT_EQ(basic.unique_process_id, uint64_t(::getpid()));
    EXPECT_EQ(basic.inherited_from_unique_process_id, uint64_t(::getppid()));
    nt::close(h);
    EXPECT_EQ(nt::open_process(&h, 0x7FFFFFF0), status::invalid_cid);
}

TEST(process, threads_work_for_the_system_unless_attached)
{
    nt::kthread* self = nt::current_thread();
    EXPECT_EQ(nt::thread_process_id(self), nt::system_process_id);
    nt::attach_thread_process(self, 1234);
    EXPECT_EQ(nt::thread_process_id(self), 1234u);
    // The attachment stays with the thread, so it is undone here; otherwise later tests on the
    // same thread would see 1234.
    nt::attach_thread_process(self, nt::system_process_id);
    EXPECT_EQ(nt::thread_process_id(self), nt::system_process_id);
}

// Returns file names without their directories, in list order. The checks are EXPECTs because
// gtest's ASSERT macros need a function returning void.
std::vector<std::string> module_names()
{
    std::vector<std::string> names;
    uint32_t need = 0;
    EXPECT_EQ(nt::query_system_information(nt::system_module_information, nullptr, 0, &need),
              status::info_length_mismatch);
    std::vector<uint8_t> buffer(need);
    EXPECT_EQ(nt::query_system_information(nt::system_module_information, buffer.data(), need, &need),
              status::success);
    uint32_t count = 0;
    std::memcpy(&count, buffer.data(), 4);
    for (uint32_t i = 0; i < count; ++i) {
        nt::rtl_process_module_information m;
        // Records lie back to back from byte 8, after the 4-byte count and 4 bytes not read here,
        // so record 2 starts at 8 + 2 * sizeof m.
        std::memcpy(&m, buffer.data() + 8 + i * sizeof m, sizeof m);
        // The offset skips the directory part: for the driver path registered below it is 29,
        // which leaves "korvalune6.sys".
        names.emplace_back(m.full_path_name + m.offset_to_file_name);
    }
    return names;
}

TEST(process, the_module_list_and_routines_by_name)
{
    std::vector<std::string> names = module_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "win32k.sys"), names.end());
    static char image;
    nt::register_system_module("\\SystemRoot\\system32\\drivers\\korvalune6.sys", &image, 1);
    names = module_names();
    EXPECT_EQ(names.back(), "korvalune6.sys");
    EXPECT_TRUE(nt::unregister_system_module("\\SystemRoot\\system32\\drivers\\korvalune6.sys"));
    EXPECT_FALSE(nt::unregister_system_module("\\SystemRoot\\system32\\drivers\\korvalune6.sys"));

    std::u16string routine = u"ZwQuerySystemInformation";
    // Lengths are in bytes without a terminator: 24 characters give 48.
    nt::unicode_string us{uint16_t(routine.size() * 2), uint16_t(routine.size() * 2), routine.data()};
    EXPECT_EQ(nt::get_system_routine_address(&us), reinterpret_cast<void*>(&nt::query_system_information));
    std::u16string other = u"ZwNoSuchRoutine";
    nt::unicode_string none{uint16_t(other.size() * 2), uint16_t(other.size() * 2), other.data()};
    EXPECT_EQ(nt::get_system_routine_address(&none), nullptr);
}

}  // namespace
