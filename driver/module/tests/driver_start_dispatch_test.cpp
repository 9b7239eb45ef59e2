// driver_start_dispatch_test.cpp: the control device as user mode meets it:
// each control code answered by its row of the table, the other major
// functions refused with their trace line, and the registry of opening
// processes with the flush and release on closes.
#include "driver/module/driver_start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "driver/control/global_settings_standin.h"
#include "driver/control/open_tracker.h"
#include "driver/module/tests/driver_start_fixture.h"
#include "driver/control/tests/standin_recorder.h"

namespace {

using start_test::started_driver;

// Sends requests to a freshly started driver through its control device and checks the statuses,
// the replies, the trace lines and the handle counting. Each test owns a started_driver, whose
// control call opens a handle, sends one code and closes the handle again, while send works on a
// handle the test keeps. The inputs come from words, which packs 32-bit values into exactly length
// bytes and leaves the rest zero: three values in 15 bytes give 12 bytes of data and 3 zeros.
std::string words(std::initializer_list<uint32_t> values, size_t length)
{
    std::string bytes(length, '\0');
    size_t at = 0;
    for (uint32_t v : values) {
        // A value that would not fit whole is left out, so the copy never runs past the buffer.
        if (at + 4 <= length)
            std::memcpy(bytes.data() + at, &v, 4);
        at += 4;
    }
    return bytes;
}

TEST(control_device, each_control_code_answers_by_its_row)
{
    struct row {
        const char* what;
        uint32_t code;
        std::string input;
        nt::status expected;
    };
    // The first word a binary command has to carry; the row with 1 in its place gets
    // invalid_parameter.
    const uint32_t magic = 0x6a09e667;
    // The sizes sit on the edges of each check. A route record takes 1468 bytes: 1467 are refused,
    // none at all is accepted, and 2937 are two records with one byte left over, which is
    // accepted. Router requests must have the exact length and repeat it in their first word. The
    // short binary header has the right magic and version, so its 15 bytes alone cause the
    // refusal, and an even type gets the same answer as a port that does not exist.
    const row rows[] = {
        {"no-op", 0x80002030, "", nt::status::success},
        {"no-op with input", 0x80002030, "xyz", nt::status::success},
        {"unknown between the codes", 0x80002004, "", nt::status::not_supported},
        {"unknown above", 0x80002034, "", nt::status::not_supported},
        {"unknown device type", 0x00222000, "", nt::status::not_supported},
        {"router statistics", 0x80002028, words({24}, 24), nt::status::success},
        {"router statistics, wrong size word", 0x80002028, words({23}, 24), nt::status::unsuccessful},
        {"router statistics, 25 bytes", 0x80002028, words({24}, 25), nt::status::unsuccessful},
        {"routes, part of a record", 0x80002008, std::string(1467, '\0'), nt::status::unsuccessful},
        {"routes, none", 0x80002008, "", nt::status::success},
        {"routes, one record", 0x80002008, std::string(1468, '\0'), nt::status::success},
        {"routes, two records and a part", 0x80002008, std::string(2937, '\0'), nt::status::success},
        {"interfaces, none", 0x8000200C, "", nt::status::success},
        {"interfaces, two", 0x8000200C, words({3, 9}, 8), nt::status::success},
        {"router information", 0x80002024, words({45, 3}, 45), nt::status::success},
        {"router information, wrong size word", 0x80002024, words({44, 3}, 45), nt::status::unsuccessful},
        {"router information, 44 bytes", 0x80002024, words({44}, 44), nt::status::unsuccessful},
        {"binary, short header", 0x8000202C, words({magic, 1, 0xFFFFFFFF}, 15), nt::status::info_length_mismatch},
        {"binary, wrong magic", 0x8000202C, words({1, 1, 0xFFFFFFFF, 3}, 16), nt::status::invalid_parameter},
        {"binary, version 2", 0x8000202C, words({magic, 2, 0xFFFFFFFF, 3}, 16), nt::status::invalid_parameter},
        {"binary, even type", 0x8000202C, words({magic, 1, 0xFFFFFFFF, 2}, 16), nt::status::no_such_file},
        {"binary, no port yet", 0x8000202C, words({magic, 1, 0xFFFFFFFF, 3}, 16), nt::status::no_such_file},
        {"share request, short", 0x80002000, std::string(87, '\0'), nt::status::buffer_too_small},
        {"tray's share request, short", 0x8000201C, std::string(10, '\0'), nt::status::buffer_too_small},
    };
    started_driver drv;
    // The output room is 88 bytes in every row, so the share rows fail for their input of 87 or 10
    // bytes, not for lack of space for a reply.
    for (const row& r : rows)
        EXPECT_EQ(drv.control(r.code, r.input, 88), r.expected) << r.what;
}

// With no port to create or drop, route and interface requests trace their
// counts, once per change.
TEST(control_device, route_and_interface_counts_are_traced_when_they_change)
{
    started_driver drv;
    const std::string route(1468, '\0');
    EXPECT_EQ(drv.control(0x80002008, route + route), nt::status::success);
    EXPECT_EQ(drv.control(0x80002008, route + route + "x"), nt::status::success);   // the same two
    // An empty input is a valid list of no routes, so the count changes from 2 to none and is
    // traced; the repeat below changes nothing.
    EXPECT_EQ(drv.control(0x80002008, ""), nt::status::success);
    EXPECT_EQ(drv.control(0x80002008, ""), nt::status::success);
    EXPECT_EQ(drv.control(0x8000200C, words({1, 2, 3}, 12)), nt::status::success);
    // 14 bytes hold three 4-byte numbers and two bytes over, so the count stays 3 and no second
    // line may appear.
    EXPECT_EQ(drv.control(0x8000200C, words({1, 2, 3}, 14)), nt::status::success);
    const std::string trace = drv.trace_text();
    auto count = [&](const std::string& line) {
        size_t n = 0;
        // The search resumes one character after each hit, so a line traced twice is counted twice
        // and fails the check.
        for (size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + 1))
            ++n;
        return n;
    };
    // The line end is part of the pattern, so a count such as 20 would not pass for 2.
    EXPECT_EQ(count(" routes: 2\r\n"), 1u) << trace;
    EXPECT_EQ(count(" routes: none\r\n"), 1u) << trace;
    EXPECT_EQ(count(" Interfaces: 3\r\n"), 1u) << trace;
    EXPECT_LT(trace.find(" routes: 2\r\n"), trace.find(" routes: none\r\n"));
}

TEST(control_device, text_commands_are_answered_with_utf16_text)
{
    started_driver drv;
    // Uses a handle of its own with send, because control returns the status alone and the reply
    // text is needed here.
    nt::file_object file = drv.open_handle();
    std::u16string line = u"gset latency";
    // The command travels as raw UTF-16 without a terminator: 12 characters make 24 bytes.
    std::string input(reinterpret_cast<const char*>(line.data()), line.size() * 2);
    auto r = drv.send(file, nt::irp_major::device_control, 0x80002018, input, 4096);
    EXPECT_EQ(r->irp.result, nt::status::success);
    // information is the reply's length in bytes, hence half as many characters.
    std::u16string reply(r->irp.information / 2, u'\0');
    std::memcpy(reply.data(), r->irp.system_buffer.data(), reply.size() * 2);
    EXPECT_EQ(start_test::narrow(reply), "latency = 2\n");
    drv.send(file, nt::irp_major::close);
}

TEST(control_device, other_major_functions_are_refused_with_a_trace_line)
{
    started_driver drv;
    nt::file_object file = drv.open_handle();
    // The refused cleanup does not count as a close; the handle stays registered until the close
    // below.
    EXPECT_EQ(drv.send(file, nt::irp_major::cleanup)->irp.result, nt::status::not_supported);
    EXPECT_EQ(drv.send(file, nt::irp_major::read)->irp.result, nt::status::not_supported);
    drv.send(file, nt::irp_major::close);
    std::string self = std::to_string(::getpid()) + ")\r\n";
    std::string trace = drv.trace_text();
    // 18 and 3 are the Windows numbers of the cleanup and read major functions, printed in
    // decimal.
    EXPECT_NE(trace.find(" dispatch 18 by driver_module_tests (" + self), std::string::npos) << trace;
    EXPECT_NE(trace.find(" dispatch 3 by driver_module_tests (" + self), std::string::npos) << trace;
}

TEST(control_device, each_opening_process_counts_once_and_its_last_close_releases)
{
    started_driver drv;
    nt::file_object first = drv.open_handle();
    nt::file_object second = drv.open_handle();
    nt::file_object other;   // a handle of another process
    // The fixture numbers its handles from 1, so 1000 cannot clash with them. The parent's process
    // id stands for a second opener that really exists.
    other.id = 1000;
    other.process_id = uint32_t(::getppid());
    drv.send(other, nt::irp_major::create);

    std::u16string openers;
    opener_list_text(openers);
    std::string self = "driver_module_tests (" + std::to_string(::getpid()) + ")\n";
    EXPECT_NE(start_test::narrow(openers).find(self), std::string::npos) << start_test::narrow(openers);
    // Three handles but two lines: both handles of this process share one.
    EXPECT_EQ(std::count(openers.begin(), openers.end(), u'\n'), 2) << "one line per process";
    EXPECT_EQ(open_handle_count(), 3);

    // Closing leaves 2, then 1 handle: only the second flushes the settings
    // (the service still holds one) and it is this process's last.
    standin_log() = {};
    drv.send(first, nt::irp_major::close);
    EXPECT_TRUE(standin_log().notifications.empty());
    drv.send(second, nt::irp_major::close);
    ASSERT_EQ(standin_log().notifications.size(), 1u);
    EXPECT_EQ(standin_log().notifications[0], std::make_pair(1, 0));
    // Leaves no handle at all, which is again at most one, so the settings are flushed a second
    // time.
    drv.send(other, nt::irp_major::close);
    EXPECT_EQ(standin_log().notifications.size(), 2u);
    EXPECT_TRUE(no_device_handles());

    std::string trace = drv.trace_text();
    std::string pid = std::to_string(::getpid());
    // Four spaces stand directly before the word close, so this pattern cannot match inside the
    // last close line, and the order check below compares two different lines.
    size_t plain = trace.find("    close by driver_module_tests (" + pid + ")");
    size_t last = trace.find("    last close by driver_module_tests (" + pid + ")");
    ASSERT_NE(plain, std::string::npos) << trace;
    ASSERT_NE(last, std::string::npos) << trace;
    EXPECT_LT(plain, last);
    EXPECT_NE(trace.find("open_cnt=0\r\n"), std::string::npos);
}

}  // namespace
