// crash_handler_test.cpp: the crash module in this process: exception code
// names, the range registry, the small dump's callback and the upload URL.
#include "common/crash/crash_handler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/crash/maker_hosts.h"
#include "common/crash/report_params.h"
#include "platform/machine/test_root.h"

namespace {

// The crash state and the report parameters belong to the whole process, so they are reset on both
// sides of each test: before, against what others left behind, and after, so that ranges or names
// set here do not reach a later test.
class crash_module_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        cl::crash() = cl::crash_state{};
        cl::report_params().clear();
    }
    void TearDown() override
    {
        cl::crash() = cl::crash_state{};
        cl::report_params().clear();
    }
};

TEST(exception_code_name, table_and_unknown_codes)
{
    // The last three rows have no name in the table and come back as the code itself, in lower
    // case and filled up to eight digits: 0x1 gives 0x00000001.
    const std::pair<uint32_t, const char16_t*> cases[] = {
        {0x40010005, u"DEBUG_CONTROL_C"},   {0x80000003, u"BREAKPOINT"},
        {0xC0000005, u"ACCESS_VIOLATION"},  {0xC000001D, u"ILLEGAL_INSTRUCTION"},
        {0xC0000094, u"INTEGER_DIVIDE_BY_ZERO"}, {0xC00000FD, u"STACK_OVERFLOW"},
        {0xC0000194, u"POSSIBLE_DEADLOCK"}, {0x40000015, u"0x40000015"},
        {0xE06D7363, u"0xe06d7363"},        {0x1, u"0x00000001"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(cl::exception_code_name(code), name) << std::hex << code;
}

// Six calls leave two entries: the second call for a replaces 4 by 16, while the null pointer, the
// zero size and the zero address are dropped.
TEST_F(crash_module_test, ranges_ignore_null_and_empty_and_replace_the_size)
{
    int a = 0, b = 0;
    cl::dump_range_add(&a, 4);
    cl::dump_range_add(&a, 16);
    cl::dump_range_add(nullptr, 8);
    cl::dump_range_add(&b, 0);
    cl::dump_range_add_addr(0x1000, 32);
    cl::dump_range_add_addr(0, 32);
    const auto& r = cl::crash().dump_ranges;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.at(uint64_t(uintptr_t(&a))), 16);
    EXPECT_EQ(r.at(0x1000), 32);
}

// The fixture's fresh state has no dump name, as in a program that never installed the handler.
// The filter must then return 1 without running the callback, setting a report value or writing a
// dump. The context pointer is null, which an early return never notices.
TEST_F(crash_module_test, empty_dump_name_returns_at_once)
{
    machine::test_root root;
    bool called = false;
    cl::set_crash_callback([](void* flag) { *static_cast<bool*>(flag) = true; }, &called);
    win::exception_record record;
    record.exception_code = 0xC0000005;
    win::exception_pointers pointers{&record, nullptr};
    EXPECT_EQ(cl::crash_exception_filter(&pointers), 1);
    EXPECT_FALSE(called);
    EXPECT_TRUE(cl::report_params().empty());
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
        EXPECT_NE(e.path().extension(), ".dmp") << e.path();
}

// Builds the input the dump writer would pass for one module. The two version halves default to
// zero for tests that do not look at the version.
win::minidump_callback_input module_input(const char16_t* path, uint64_t base, uint32_t size, uint32_t ms = 0,
                                          uint32_t ls = 0)
{
    win::minidump_callback_input in;
    in.callback_type = win::module_callback;
    in.module.full_path = path;
    in.module.base_of_image = base;
    in.module.size_of_image = size;
    in.module.version_info.file_version_ms = ms;
    in.module.version_info.file_version_ls = ls;
    return in;
}

// Three modules go through the callback, with the fault address as its parameter. The first is the
// program's own and keeps its data segment, the second holds the fault, and the third has neither
// folder nor output block. Afterwards the list and the report values must reflect all three.
TEST_F(crash_module_test, module_callback_lists_modules_keeps_own_data_and_finds_the_fault)
{
    // Stored in lower case while the path below says Korvalune.exe, so the match has to ignore
    // case.
    cl::crash().own_modules.insert(u"korvalune.exe");
    void* param = reinterpret_cast<void*>(uintptr_t(0x7FF800012345));
    const uint32_t all = win::module_write_module | win::module_write_data_seg;

    auto own = module_input(u"C:\\Program Files\\Korvalune\\Korvalune.exe", 0x140000000, 0x100000);
    win::minidump_callback_output out{};
    out.module_write_flags = all;
    EXPECT_EQ(cl::minidump_callback(param, &own, &out), 1);
    EXPECT_EQ(out.module_write_flags, all);

    auto ntdll = module_input(u"C:\\Windows\\System32\\ntdll.dll", 0x7FF800000000, 0x200000, 0x000A0000, 0x4A610001);
    out.module_write_flags = all;
    EXPECT_EQ(cl::minidump_callback(param, &ntdll, &out), 1);
    // The flags are both input and output: for a foreign module the callback takes away the data
    // segment bit and leaves the rest.
    EXPECT_EQ(out.module_write_flags, uint32_t(win::module_write_module));

    auto bare = module_input(u"bare.dll", 0x10000, 0x1000);
    EXPECT_EQ(cl::minidump_callback(param, &bare, nullptr), 1);

    const auto& list = cl::crash().module_list;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, u"Korvalune.exe");
    EXPECT_EQ(list[0].folder, u"C:\\Program Files\\Korvalune\\");
    // The high half goes into the upper 32 bits. Read as four 16-bit numbers, 000A 0000 4A61 0001
    // is the 10.0.19041.1 that is expected in exmov.
    EXPECT_EQ(list[1].version, 0x000A00004A610001u);
    EXPECT_EQ(list[2].name, u"bare.dll");
    EXPECT_EQ(list[2].folder, u"");
    EXPECT_EQ(cl::crash().fault_module, u"ntdll.dll");
    // 0x7FF800012345 less the base 0x7FF800000000 is 0x12345, which is inside the image size of
    // 0x200000.
    EXPECT_EQ(cl::crash().fault_offset, 0x12345u);
    EXPECT_EQ(cl::report_params().at("exmod"), "ntdll.dll");
    EXPECT_EQ(cl::report_params().at("exrva"), "0x12345");
    EXPECT_EQ(cl::report_params().at("exmov"), "10.0.19041.1");
}

// Either a missing exception address or an empty path makes the callback pass the module over: it
// still returns 1, but the list stays empty and the flags keep their value. In the second call the
// address 0x1800 does lie in the module, so the empty path alone decides. A null input also gives
// 1.
TEST_F(crash_module_test, module_callback_without_an_exception_address_records_nothing)
{
    auto m = module_input(u"C:\\x\\a.dll", 0x1000, 0x1000);
    win::minidump_callback_output out{};
    out.module_write_flags = 3;
    EXPECT_EQ(cl::minidump_callback(nullptr, &m, &out), 1);
    auto empty = module_input(u"", 0x1000, 0x1000);
    EXPECT_EQ(cl::minidump_callback(reinterpret_cast<void*>(0x1800), &empty, &out), 1);
    EXPECT_TRUE(cl::crash().module_list.empty());
    EXPECT_EQ(out.module_write_flags, 3u);
    EXPECT_EQ(cl::minidump_callback(nullptr, nullptr, &out), 1);
}

TEST_F(crash_module_test, memory_callback_hands_out_each_range_once)
{
    cl::dump_range_add_addr(0x2000, 64);
    cl::dump_range_add_addr(0x1000, 32);
    // The cursor is set after the ranges are added, so the walk starts at the lowest address. The
    // ranges come out in address order, 0x1000 before 0x2000, although they were added the other
    // way round. A return of 0 tells the dump writer that there are no more.
    cl::crash().range_cursor = cl::crash().dump_ranges.begin();
    win::minidump_callback_input in;
    in.callback_type = win::memory_callback;
    win::minidump_callback_output out{};
    ASSERT_EQ(cl::minidump_callback(nullptr, &in, &out), 1);
    EXPECT_EQ(out.memory.memory_base, 0x1000u);
    EXPECT_EQ(out.memory.memory_size, 32u);
    ASSERT_EQ(cl::minidump_callback(nullptr, &in, &out), 1);
    EXPECT_EQ(out.memory.memory_base, 0x2000u);
    EXPECT_EQ(cl::minidump_callback(nullptr, &in, &out), 0);
    EXPECT_EQ(cl::minidump_callback(nullptr, &in, nullptr), 0);
}

TEST_F(crash_module_test, other_callback_types)
{
    win::minidump_callback_input in;
    win::minidump_callback_output out{};
    for (uint32_t type : {win::cancel_callback, win::read_memory_failure_callback}) {
        in.callback_type = type;
        // Filled with ones first, so the zero found afterwards must have been written by the
        // callback.
        out.cancel = {1, 1};
        EXPECT_EQ(cl::minidump_callback(nullptr, &in, &out), 1);
        EXPECT_EQ(out.cancel.check_cancel, 0);
        EXPECT_EQ(cl::minidump_callback(nullptr, &in, nullptr), 1);
    }
    // These types are answered with 0 and those in the next loop with 1, even though the input
    // carries nothing but its type.
    for (uint32_t type : {7u, 9u, 10u, 11u, 12u, 13u, 15u}) {
        in.callback_type = type;
        EXPECT_EQ(cl::minidump_callback(nullptr, &in, &out), 0) << type;
    }
    for (uint32_t type : {1u, 2u, 3u, 4u, 8u, 16u}) {
        in.callback_type = type;
        EXPECT_EQ(cl::minidump_callback(nullptr, &in, &out), 1) << type;
    }
}

TEST_F(crash_module_test, upload_url_is_https_with_the_parameters_as_query)
{
    // The host names are not part of what the fixture resets, so the old one is kept and put back
    // at the end.
    const std::u16string saved = cl::maker_host_names().web_service;
    cl::maker_host_names().web_service = u"reports.example:8443";
    EXPECT_EQ(cl::crash_upload_url(), u"https://reports.example:8443/scripts/crash_dump.jss");
    cl::report_param_set("ex", u"ACCESS_VIOLATION");
    cl::report_param_set("arch", u"x64");
    // ex was set first but arch comes first in the query: the parameters are ordered by name, not
    // by the time they were set. With no parameters, as above, the address has no question mark.
    EXPECT_EQ(cl::crash_upload_url(), u"https://reports.example:8443/scripts/crash_dump.jss?arch=x64&ex=ACCESS_VIOLATION");
    cl::maker_host_names().web_service = saved;
}

TEST_F(crash_module_test, install_derives_the_dump_paths)
{
    machine::test_root root;
    cl::install_crash_handler(u"korvalune", 2);
    EXPECT_EQ(cl::crash().dump_name, u"korvalune");
    EXPECT_EQ(cl::crash().upload_mode, 2);
    EXPECT_EQ(cl::crash().dump_folder, u"C:\\ProgramData\\Tumo\\korvalune\\");
    EXPECT_EQ(cl::crash().maxi_dump_path, u"C:\\ProgramData\\Tumo\\korvalune\\maxidump.dmp");
    // The test program runs from the build folder, not the machine root.
    EXPECT_TRUE(cl::crash().own_modules.empty());
    // The exception filter belongs to the process and not to the crash state, so it is cleared
    // here and does not stay in place for later tests.
    win::set_unhandled_exception_filter(nullptr);
}

// The dialog's texts as the user reads them, written out here in full: a
// change to a text in the code shows up as a failing row.
TEST(crash_texts, dialog_texts_are_the_fixed_english_texts)
{
    const cl::crash_texts& t = cl::crash_dialog_texts();
    // text refers to the string in the code under test, so nothing is copied, and name says in the
    // failure message which text differs.
    struct row {
        const char* name;
        const std::u16string& text;
        std::u16string_view expected;
    };
    const row rows[] = {
        {"unhandled", t.unhandled, u"An unhandled exception has occurred."},
        {"new_release", t.new_release,
         u"There is a new version available. Please download and install the latest version from "
         u"https://www.tumo.com/."},
        {"new_beta", t.new_beta,
         u"There is a new beta version available. Please download and install the latest beta version from "
         u"https://www.tumo.com/beta/."},
        {"terminates", t.terminates, u"The program terminates now."},
        {"send_question", t.send_question,
         u"Do you wish to send a crash dump to Tumo, which helps us to analyze the error?"},
        {"injected_module", t.injected_module,
         u"The following module has injected itself into this program and might be a cause for the crash:"},
        {"virus_hint", t.virus_hint,
         u"This module might be a virus. Therefore it is highly recommended to run a virus scan on your system."},
        {"other_programs", t.other_programs,
         u"Modules of other programs have been found, that have injected themselves into this program. To make "
         u"sure that these modules are not the cause of the crash, please run this program again after "
         u"deactivating or uninstalling the following programs:"},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.text, r.expected) << r.name;
    EXPECT_EQ(std::u16string_view(cl::crash_box_title), u"Tumo Exception Handler");
}

}  // namespace
