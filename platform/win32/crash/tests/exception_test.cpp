// exception_test.cpp: the exception codes of fatal signals and the minidump
// writer's refusals. (Real crashes are tested with a crashing child program
// in common/crash.)
#include "platform/win32/crash/exception.h"

#include <gtest/gtest.h>

#include <csignal>

#include "platform/win32/crash/minidump.h"
#include "platform/win32/crash/module_snapshot.h"
#include "platform/win32/sync/win_error.h"

namespace {

TEST(exception_code_of_signal, table)
{
    struct row {
        int signal, code;
        uintptr_t address, sp;
        uint32_t expected;
    };
    // The SIGSEGV rows pin down what counts as stack overflow: a SEGV_MAPERR fault close to the
    // stack pointer, here 8 bytes below or 0x800 above it. Address 0x10, or one 0x20000 away on
    // either side, stays an access violation. The SIGBUS rows differ by code alone: BUS_ADRERR is
    // a paging error, BUS_ADRALN an access violation.
    const row rows[] = {
        {SIGSEGV, SEGV_MAPERR, 0x10, 0x7ffd0000, win::status_access_violation},
        {SIGSEGV, SEGV_MAPERR, 0x7ffcfff8, 0x7ffd0000, win::status_stack_overflow},
        {SIGSEGV, SEGV_MAPERR, 0x7ffd0800, 0x7ffd0000, win::status_stack_overflow},
        {SIGSEGV, SEGV_ACCERR, 0x7ffc0000, 0x7ffe0000, win::status_access_violation},
        {SIGSEGV, SEGV_MAPERR, 0x7ffe0000, 0x7ffc0000, win::status_access_violation},
        {SIGBUS, BUS_ADRERR, 0x1000, 0, win::status_in_page_error},
        {SIGBUS, BUS_ADRALN, 0x1001, 0, win::status_access_violation},
        {SIGILL, ILL_ILLOPN, 0, 0, win::status_illegal_instruction},
        {SIGILL, ILL_PRVOPC, 0, 0, win::status_privileged_instruction},
        {SIGFPE, FPE_INTDIV, 0, 0, win::status_integer_divide_by_zero},
        {SIGFPE, FPE_INTOVF, 0, 0, win::status_integer_overflow},
        {SIGFPE, FPE_FLTDIV, 0, 0, win::status_float_divide_by_zero},
        {SIGFPE, FPE_FLTINV, 0, 0, win::status_float_invalid_operation},
        {SIGTRAP, TRAP_BRKPT, 0, 0, win::status_breakpoint},
        {SIGTRAP, TRAP_TRACE, 0, 0, win::status_single_step},
        {SIGABRT, 0, 0, 0, win::status_fatal_app_exit},
    };
    for (const row& r : rows)
        EXPECT_EQ(win::exception_code_of_signal(r.signal, r.code, r.address, r.sp), r.expected)
            << r.signal << " " << r.code;
}

TEST(mini_dump_write_dump, refuses_unknown_types_other_processes_and_bad_files)
{
    // Bit 0x80000000 lies outside minidump_valid_type_flags (0x01FFFFFF), so the call must fail on
    // the type.
    EXPECT_FALSE(win::mini_dump_write_dump(win::get_current_process(), 0, reinterpret_cast<win::handle>(1),
                                           0x80000000, nullptr, nullptr, nullptr));
    EXPECT_EQ(win::get_last_error(), 0x80070057u);
    // Type 0 is minidump_normal, which leaves the file handle as the reason to refuse.
    EXPECT_FALSE(win::mini_dump_write_dump(win::get_current_process(), 0, win::invalid_handle_value, 0, nullptr,
                                           nullptr, nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_invalid_handle);
    // The current process's handle comes with a process id that is not its own, which counts as
    // another process.
    EXPECT_FALSE(win::mini_dump_write_dump(win::get_current_process(), 1, reinterpret_cast<win::handle>(1), 0,
                                           nullptr, nullptr, nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_invalid_handle);
}

TEST(module_snapshot, lists_the_program_first_and_libc)
{
    const auto modules = win::module_snapshot();
    // An assertion that ends the test, because modules[0] is read below.
    ASSERT_FALSE(modules.empty());
    bool libc = false;
    for (const auto& m : modules) {
        EXPECT_GT(m.size, 0u);
        EXPECT_EQ(m.path.find(u'/'), std::u16string::npos);
        // A substring match, so a version suffix such as ".6" doesn't matter.
        libc = libc || m.path.find(u"libc.so") != std::u16string::npos;
    }
    EXPECT_TRUE(libc);
    // The function is linked into the test program, so its address must fall inside the first
    // module's image; this shows both that the program comes first and that its range is right.
    const auto here = uint64_t(uintptr_t(reinterpret_cast<const void*>(&win::module_snapshot)));
    EXPECT_TRUE(here >= modules[0].base && here < modules[0].base + modules[0].size);
}

// The path lies outside the machine root, so it gets no drive letter and its leading slash turns
// into a backslash too.
TEST(platform_module_path, host_paths_get_backslashes)
{
    EXPECT_EQ(win::platform_module_path("/usr/lib/x86_64-linux-gnu/libc.so.6"),
              u"\\usr\\lib\\x86_64-linux-gnu\\libc.so.6");
}

}  // namespace
