// system_texts_test.cpp: setup's system services: the restart request and
// its privilege, library versions, the DNS cache, error texts, the log's
// time, and files that take over an open handle.
#include "installer/tasks/system_texts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/errtext/error_text.h"
#include "common/file/file_hnd.h"
#include "demon/system/process_helpers.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/nt/clock.h"
#include "platform/win32/crash/minidump.h"
#include "platform/win32/file/file.h"
#include "platform/win32/module/system_libraries.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/security/shutdown.h"
#include "platform/win32/security/token.h"
#include "platform/win32/sync/win_error.h"

namespace {

using system_texts = setup_fixture;

// The tests call setup's small system services and check both the answer and the side effect each
// leaves: a recorded restart request, a privilege switched on, a flush counted, the last error
// unchanged. Several of these act on state of the whole process, such as its token, so tests set a
// known state first or compare with the value from before.
TEST_F(system_texts, a_restart_is_asked_for_with_the_shutdown_privilege)
{
    // Switched off first, so that the refused restart and the later success can both be traced to
    // the privilege.
    ASSERT_TRUE(demon::set_process_privilege(win::get_current_process(), std::u16string_view(u"SeShutdownPrivilege"),
                                             false));
    EXPECT_FALSE(win::exit_windows_ex(win::ewx_reboot, 0));
    EXPECT_EQ(win::get_last_error(), win::error_privilege_not_held);
    // The refused request must leave no record, otherwise the single line expected below would
    // prove nothing.
    EXPECT_FALSE(std::filesystem::exists(win::shutdown_requests_path()));

    EXPECT_TRUE(setup::system_reboot());
    EXPECT_EQ(trace, "System reboot initiated.\n");
    std::ifstream in(win::shutdown_requests_path());
    // The first number is the restart flag, 2, and the second the reason, 0.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "00000002 00000000\n");
    // The restart call switched the privilege on by itself and left it on, so the test turns it
    // off again.
    EXPECT_TRUE(win::process_privilege_enabled(u"SeShutdownPrivilege"));
    demon::set_process_privilege(win::get_current_process(), std::u16string_view(u"SeShutdownPrivilege"), false);
}

TEST_F(system_texts, privileges_by_name)
{
    EXPECT_FALSE(demon::set_process_privilege(win::get_current_process(), std::string_view("SeNoSuchPrivilege"), true));
    // 1313 is the Windows error for a privilege that does not exist; the '1' is the requested
    // state, enabled.
    EXPECT_EQ(errors, "Error 1313 calling LookupPrivilegeValueW while setting privilege SeNoSuchPrivilege to '1'.\n");
    // Privilege names are found without regard to case.
    EXPECT_TRUE(demon::set_process_privilege(win::get_current_process(), std::string_view("sechangenotifyprivilege"),
                                             true));
    win::luid id;
    EXPECT_TRUE(win::lookup_privilege_value_w(nullptr, u"SeShutdownPrivilege", &id));
    EXPECT_EQ(id.low_part, 19u);
    // A lookup on another computer is refused; only the null name, this computer, is answered
    // above.
    EXPECT_FALSE(win::lookup_privilege_value_w(u"other", u"SeShutdownPrivilege", &id));
}

TEST_F(system_texts, library_versions_are_kept_once_known)
{
    // The version is major times 100 plus minor: 6.10 gives 610, and the 5 and 82 set below give
    // 582.
    EXPECT_EQ(setup::get_dll_version("COMCTL32.DLL"), 610u);
    EXPECT_EQ(setup::get_dll_version("COMCTL32.DLL"), 610u);
    // 0 stands for no answer and is not kept, so the same name can succeed once the library is
    // there.
    EXPECT_EQ(setup::get_dll_version("SHOWNLATER.DLL"), 0u);
    // A library without an answer is asked again.
    win::add_virtual_library(win::system_library_path(u"SHOWNLATER.DLL"),
                             {{"DllGetVersion", reinterpret_cast<void*>(+[](win::dllversioninfo* info) {
                                   info->major = 5;
                                   info->minor = 82;
                                   return int32_t(0);
                               })}});
    EXPECT_EQ(setup::get_dll_version("SHOWNLATER.DLL"), 582u);
    win::remove_virtual_library(win::system_library_path(u"SHOWNLATER.DLL"));

    // The counter may hold flushes from before, so only its growth by one is checked.
    const uint32_t before = win::dns_cache_flushes();
    setup::flush_dns_cache();
    EXPECT_EQ(win::dns_cache_flushes(), before + 1);
}

TEST_F(system_texts, error_texts_keep_the_last_error)
{
    std::u16string system_text;
    ASSERT_TRUE(cl::format_system_message(2, 0, system_text, 0));
    // An arbitrary value that neither lookup would set, so any change to the last error is seen.
    win::set_last_error(1234);
    EXPECT_EQ(setup::last_error_text(2), system_text);
    EXPECT_EQ(win::get_last_error(), 1234u);
    // A code without a system message is written as eight hexadecimal digits, lower case and
    // zero-padded.
    EXPECT_EQ(setup::last_error_text(0xABCD), u"0x0000abcd");
    EXPECT_EQ(win::get_last_error(), 1234u);
}

TEST_F(system_texts, the_time_of_the_log_has_milliseconds)
{
    // The third field is the day of the week, so 4 is Thursday and 7 is the day of the month.
    win::systemtime t{2024, 3, 4, 7, 9, 5, 2, 45};
    win::filetime ft;
    ASSERT_TRUE(win::system_time_to_file_time(&t, &ft));
    // The two 32-bit halves are joined into one count of 100 ns units, the high half shifted up.
    nt::fake_clock clock(int64_t(uint64_t(ft.high_date_time) << 32 | ft.low_date_time));
    EXPECT_EQ(setup::local_time_text(), "2024-03-07 09:05:02.045");
}

TEST_F(system_texts, a_file_object_takes_over_an_open_handle)
{
    put("a.txt", "abc");
    win::handle h = win::create_file_w(u"C:\\a.txt", win::generic_read | win::generic_write, 0, nullptr,
                                       win::open_existing, 0, nullptr);
    ASSERT_NE(h, win::invalid_handle_value);
    cl::file_hnd file;
    EXPECT_TRUE(file.attach(h, 6));   // acts as 2: reading and writing
    EXPECT_TRUE(file.readable);
    EXPECT_TRUE(file.writable);
    char buffer[4] = {};
    EXPECT_EQ(file.read(buffer, 3), 3);
    EXPECT_STREQ(buffer, "abc");
    // Detaching before the object is destroyed keeps it from closing a handle that the test closes
    // itself.
    file.detach();
    EXPECT_FALSE(file.is_open());
    EXPECT_TRUE(win::close_handle(h));   // still open: detach left it to its owner
    EXPECT_FALSE(file.attach(cl::closed_file_handle, 0));
}

}  // namespace
