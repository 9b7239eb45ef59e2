// device_io_test.cpp: DeviceIoControl through the Win32 stand-in against an
// in-process device: synchronous calls, overlapped requests completed later,
// the error numbers of failures and of a missing device.
#include "platform/win32/device/device_io.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/device/server.h"
#include "platform/device/test_device.h"
#include "platform/machine/test_root.h"
#include "platform/nt/io.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace {

// Runs an in-process device that echoes, postpones or overflows a request according to its control
// code, and checks what the Win32 calls report for each. A test sets up the machine root, then the
// device, then the server on that root, and opens the device by name. Requests reach
// echo_device::control, which either completes them on the spot or parks them in held. The
// overlapped test then takes the parked request out with take_held and completes it itself, so the
// pending state can be observed before the result arrives.
constexpr uint32_t code_echo = 0x80002018;
constexpr uint32_t code_later = 0x8000202c;
constexpr uint32_t code_overflow = 0x80002024;

struct echo_device {
    std::mutex lock;
    std::vector<nt::irp*> held;
    device::test_device served{u"Echo$d", [this](nt::irp* r) { return control(r); }};

    // A request completed here returns the same status it was completed with. Returning pending
    // instead leaves the request open, so the test that sent code_later has to complete it later.
    nt::status control(nt::irp* r)
    {
        if (r->control_code == code_later) {
            std::lock_guard<std::mutex> g(lock);
            held.push_back(r);
            return nt::status::pending;
        }
        // The full input length is reported along with the warning status; cutting the data to the
        // caller's buffer is left to device_io_control.
        if (r->control_code == code_overflow) {
            nt::complete_request(r, nt::status::buffer_overflow, r->input_length);
            return nt::status::buffer_overflow;
        }
        if (r->control_code != code_echo) {
            nt::complete_request(r, nt::status::not_supported, 0);
            return nt::status::not_supported;
        }
        // No copy is made: the request's system buffer holds the input and is also what goes back,
        // so reporting input_length bytes echoes the input.
        nt::complete_request(r, nt::status::success, r->input_length);
        return nt::status::success;
    }
    nt::irp* take_held()
    {
        // Polls until control has parked a request. The lock is taken anew on each turn, since
        // holding it across turns would keep control from ever adding one.
        for (;;) {
            std::lock_guard<std::mutex> g(lock);
            if (!held.empty())
                return held.back();
        }
    }
};

TEST(device_io, synchronous_calls_and_their_errors)
{
    machine::test_root root;
    echo_device dev;
    device::server srv(root.path());
    win::handle h = win::open_device(u"\\\\.\\echo$d", false);
    ASSERT_NE(h, win::invalid_handle_value);

    char out[8] = {};
    uint32_t got = 0;
    EXPECT_TRUE(win::device_io_control(h, code_echo, "abc", 3, out, sizeof out, &got, nullptr));
    EXPECT_EQ(got, 3u);
    EXPECT_STREQ(out, "abc");

    // This code matches none of the three that control knows, so it is completed as not_supported
    // and mapped to the Win32 error of that name.
    EXPECT_FALSE(win::device_io_control(h, 0x80002004, nullptr, 0, out, sizeof out, &got, nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_not_supported);

    // A buffer overflow hands over what fits and says there is more.
    EXPECT_FALSE(win::device_io_control(h, code_overflow, "abcdef", 6, out, 4, &got, nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_more_data);
    // Six bytes came back and the buffer takes four, so min(6, 4) = 4 is reported although the
    // call returned false.
    EXPECT_EQ(got, 4u);
    EXPECT_TRUE(win::close_handle(h));
}

TEST(device_io, overlapped_request_completes_later)
{
    machine::test_root root;
    echo_device dev;
    device::server srv(root.path());
    // The device is served as Echo$d and opened here in capitals, so the lookup has to ignore
    // case.
    win::handle h = win::open_device(u"\\\\.\\ECHO$D", true);
    ASSERT_NE(h, win::invalid_handle_value);

    win::overlapped ov;
    ov.event = win::create_event(nullptr, true, false, nullptr);
    char out[8] = {};
    EXPECT_FALSE(win::device_io_control(h, code_later, "xy", 2, out, sizeof out, nullptr, &ov));
    EXPECT_EQ(win::get_last_error(), win::error_io_pending);
    uint32_t got = 0;
    // The request is still parked in held, so the record's internal field reads pending and a call
    // without wait must fail rather than block.
    EXPECT_FALSE(win::get_overlapped_result(h, &ov, &got, false));
    EXPECT_EQ(win::get_last_error(), win::error_io_incomplete);

    nt::irp* r = dev.take_held();
    r->system_buffer[0] = 'o';
    r->system_buffer[1] = 'k';
    nt::complete_request(r, nt::status::success, 2);
    EXPECT_TRUE(win::get_overlapped_result(h, &ov, &got, true));
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(out, 2), "ok");
    // A zero timeout is enough: the completion sets the event under the same lock that
    // get_overlapped_result takes to look at the status.
    EXPECT_EQ(win::wait_for_single_object(ov.event, 0), 0u);
    win::close_handle(ov.event);
    win::close_handle(h);
}

// As on the home platform, an overlapped request that the driver completes
// in its dispatch is complete when the call returns: true with the record
// and its event done, or false with the request's own error.
TEST(device_io, overlapped_request_completed_at_once_is_done_on_return)
{
    machine::test_root root;
    echo_device dev;
    device::server srv(root.path());
    win::handle h = win::open_device(u"\\\\.\\ECHO$D", true);
    ASSERT_NE(h, win::invalid_handle_value);

    win::overlapped ov;
    ov.event = win::create_event(nullptr, true, false, nullptr);
    char out[8] = {};
    uint32_t got = 0;
    EXPECT_TRUE(win::device_io_control(h, code_echo, "abc", 3, out, sizeof out, &got, &ov));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(win::wait_for_single_object(ov.event, 0), 0u);
    got = 0;
    EXPECT_TRUE(win::get_overlapped_result(h, &ov, &got, false));
    EXPECT_EQ(got, 3u);

    // The record and event are used again without a reset, because device_io_control sets the
    // status back to pending and resets the event itself.
    EXPECT_FALSE(win::device_io_control(h, 0x80002004, nullptr, 0, out, sizeof out, nullptr, &ov));
    EXPECT_EQ(win::get_last_error(), win::error_not_supported);
    win::close_handle(ov.event);
    win::close_handle(h);
}

TEST(device_io, missing_device_is_file_not_found)
{
    machine::test_root root;
    EXPECT_EQ(win::open_device(u"\\\\.\\korvalune$d", false), win::invalid_handle_value);
    EXPECT_EQ(win::get_last_error(), win::error_file_not_found);
}

}  // namespace
