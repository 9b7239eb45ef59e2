// drvcall_test.cpp: the text-command and binary-command calls against an
// in-process control device: replies cut as the driver's bytes say, requests
// held pending, the error numbers and lines of failures, the timing line,
// the growing binary buffer and the error texts of failed commands.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/drvcall/bin_command.h"
#include "common/drvcall/device_call.h"
#include "common/drvcall/ioctl_error.h"
#include "common/drvcall/tests/fake_control_device.h"
#include "common/drvcall/text_command.h"
#include "common/format/format.h"
#include "common/text/utf8.h"
#include "common/trace/string_trace.h"
#include "platform/machine/test_root.h"
#include "platform/win32/device/device_io.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/sync/handle_table.h"

namespace {

using drvcall_test::answer;
using drvcall_test::text_answer;

// A fresh machine root with the fake device, one overlapped handle to it and
// the error and trace lists caught in strings.
struct drvcall_fixture : ::testing::Test {
    // Runs the text and binary driver calls against a fake control device and checks what comes
    // back, what the device was sent and what was traced. A test sets on_text or on_binary to the
    // reply, calls through the fixture's handle h, then looks at the result and at the strings
    // errors and messages, which the two sinks fill. Replies marked hold stay pending until
    // complete_held finishes them, so those calls run on threads. The tests of the timing
    // arithmetic, the closed handle and the error texts do without the fixture.
    machine::test_root root;
    // Members are destroyed in reverse order, so the fake device goes before the machine root it
    // was built in, and the sinks go before the strings they write to.
    drvcall_test::fake_control_device dev;
    win::handle h = win::invalid_handle_value;
    std::string errors, messages;
    cl::string_trace error_sink{&errors}, message_sink{&messages};

    void SetUp() override
    {
        h = win::open_device(u"\\\\.\\KORVALUNE$D", true);
        ASSERT_NE(h, win::invalid_handle_value);
        cl::tracer_add(&cl::error_tracer, &error_sink);
        cl::tracer_add(&cl::msg_tracer, &message_sink);
    }
    void TearDown() override
    {
        // The tracer lists are global and outlive the fixture, so the sinks leave them before they
        // are destroyed.
        cl::tracer_remove(&cl::error_tracer, &error_sink);
        cl::tracer_remove(&cl::msg_tracer, &message_sink);
        win::close_handle(h);
    }
    uint32_t send(std::u16string_view command, std::u16string& reply, uint32_t max = cl::text_reply_limit,
                  bool timing = false)
    {
        return cl::string_ioctl_command(h, cl::text_command_ioctl, command, reply, max, timing);
    }
};

answer raw(std::vector<uint8_t> bytes, nt::status st = nt::status::success)
{
    answer a;
    a.status = st;
    a.output = std::move(bytes);
    return a;
}

TEST_F(drvcall_fixture, replies_are_cut_at_nul_limit_and_odd_byte)
{
    struct row {
        const char* name;
        answer driver;
        uint32_t max;
        std::u16string reply;
    };
    // Five bytes make two whole characters, so the odd last byte is dropped. The limit counts
    // characters, not bytes: 4 keeps abcd out of a reply of 16 bytes.
    const row rows[] = {
        {"plain", text_answer(u"latency = 2\n"), cl::text_reply_limit, u"latency = 2\n"},
        {"nul inside", text_answer(std::u16string(u"ab\0cd", 5)), cl::text_reply_limit, u"ab"},
        {"odd byte count", raw({'a', 0, 'b', 0, 'c'}), cl::text_reply_limit, u"ab"},
        {"longer than the limit", text_answer(u"abcdefgh"), 4, u"abcd"},
        {"empty reply", text_answer(u""), cl::text_reply_limit, u""},
    };
    for (const row& r : rows) {
        dev.on_text = [&](std::u16string_view) { return r.driver; };
        // The old text must be gone after each success, which the empty reply shows best.
        std::u16string reply = u"old";
        EXPECT_EQ(send(u"gset latency", reply, r.max), 0u) << r.name;
        EXPECT_EQ(reply, r.reply) << r.name;
    }
    EXPECT_EQ(errors, "");
}

TEST_F(drvcall_fixture, command_goes_without_terminator)
{
    dev.on_text = [](std::u16string_view) { return text_answer(u"ok"); };
    std::u16string reply;
    // The length 12 is given because the zero after help would end a plain literal: 4 + 1 + 7
    // characters. Both parts must reach the device as one command.
    const std::u16string two(u"help\0version", 12);
    ASSERT_EQ(send(two, reply), 0u);
    ASSERT_EQ(send(u"", reply), 0u);
    const auto got = dev.commands();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], two);
    EXPECT_EQ(got[1], u"");
    // The empty command came last, so an input of no bytes shows that no terminating zero is
    // added.
    EXPECT_TRUE(dev.last_input().empty());
}

TEST_F(drvcall_fixture, failures_keep_the_reply_and_write_one_line)
{
    struct row {
        std::u16string command;
        nt::status status;
        uint32_t error;
        std::string line;
    };
    // The commands of 23 and 24 characters stand on either side of the cut: 23 are printed whole,
    // while 24 become the first 20 and three dots, which is 23 again. The device's status arrives
    // as the system error beside it, so unsuccessful becomes 31.
    const row rows[] = {
        {u"frob", nt::status::not_supported, win::error_not_supported,
         "string_ioctl_command(frob) returned error 50, ret=0, maxsz=1048576\n"},
        {u"12345678901234567890123", nt::status::unsuccessful, win::error_gen_failure,
         "string_ioctl_command(12345678901234567890123) returned error 31, ret=0, maxsz=1048576\n"},
        {u"123456789012345678901234", nt::status::invalid_device_request, win::error_invalid_function,
         "string_ioctl_command(12345678901234567890...) returned error 1, ret=0, maxsz=1048576\n"},
    };
    for (const row& r : rows) {
        dev.on_text = [&](std::u16string_view) { return raw({}, r.status); };
        errors.clear();
        messages.clear();
        // Unlike a success, a failure has to leave the caller's string as it was.
        std::u16string reply = u"old";
        EXPECT_EQ(send(r.command, reply, cl::text_reply_limit, true), r.error);
        EXPECT_EQ(reply, u"old");
        EXPECT_EQ(errors, r.line);
        EXPECT_EQ(messages, "");   // no timing line for a failure
    }
}

// An overflow that the driver completes later is reported by the overlapped
// result with its count; one it completes in its dispatch fails the device
// call itself, before any count is read.
TEST_F(drvcall_fixture, overflowing_reply_reports_its_count)
{
    dev.on_text = [](std::u16string_view) {
        answer a;
        a.hold = true;
        return a;
    };
    std::u16string reply = u"old";
    uint32_t result = 0;
    // send does not return while the request is held, so it needs a thread of its own and this one
    // completes the request.
    std::thread sender([&] { result = send(u"x", reply, 2); });
    dev.complete_held(raw({'a', 0, 'b', 0}, nt::status::buffer_overflow));
    sender.join();
    EXPECT_EQ(result, win::error_more_data);
    EXPECT_EQ(reply, u"old");
    // Two characters are four bytes, and ret shows that byte count, while maxsz is the limit of 2
    // as it was passed.
    EXPECT_EQ(errors, "string_ioctl_command(x) returned error 234, ret=4, maxsz=2\n");

    errors.clear();
    dev.on_text = [](std::u16string_view) { return raw({'a', 0, 'b', 0}, nt::status::buffer_overflow); };
    EXPECT_EQ(send(u"x", reply, 2), win::error_more_data);
    EXPECT_EQ(reply, u"old");
    EXPECT_EQ(errors, "string_ioctl_command(x) returned error 234, ret=0, maxsz=2\n");
}

TEST_F(drvcall_fixture, pending_requests_are_waited_for_in_any_order)
{
    dev.on_text = [](std::u16string_view) {
        answer a;
        a.hold = true;
        return a;
    };
    std::u16string first, second;
    uint32_t r1 = 1, r2 = 1;
    std::thread t1([&] { r1 = send(u"one", first); });
    std::thread t2([&] { r2 = send(u"two", second); });
    // Both are held; whichever arrived first gets "A", the other "B".
    dev.complete_held(text_answer(u"A"));
    dev.complete_held(text_answer(u"B"));
    t1.join();
    t2.join();
    EXPECT_EQ(r1, 0u);
    EXPECT_EQ(r2, 0u);
    // The threads may reach the device in either order, so the recorded commands decide which
    // string must hold A.
    const auto order = dev.commands();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0] == u"one" ? first : second, u"A");
    EXPECT_EQ(order[0] == u"one" ? second : first, u"B");
}

TEST_F(drvcall_fixture, timing_line_follows_a_success)
{
    dev.on_text = [](std::u16string_view) { return text_answer(u"x"); };
    std::u16string reply;
    ASSERT_EQ(send(u"version", reply, cl::text_reply_limit, true), 0u);
    // The time varies, so only its form is checked: a fraction has to end in a digit other than 0,
    // so 1.5 passes and 1.50 does not.
    EXPECT_TRUE(std::regex_match(messages, std::regex("time: [0-9]+(\\.[0-9]*[1-9])? sec\n"))) << messages;
}

TEST(call_time, nanoseconds_and_their_text)
{
    struct row {
        uint64_t elapsed, frequency;
        std::string text;
    };
    // The first row is 1 whole second plus 5,000,000 ticks left over, which at 10,000,000 a second
    // are 500,000,000 ns. A frequency of 0 gives 0 instead of a division by zero.
    const row rows[] = {
        {15'000'000, 10'000'000, "time: 1.5 sec\n"},
        {2'000'000'000, 1'000'000'000, "time: 2 sec\n"},
        {1234, 1'000'000'000, "time: 0.000001234 sec\n"},
        // Whole seconds first: elapsed × 10^9 would overflow here.
        {uint64_t(3'000'000'000) * 100'000, 3'000'000'000, "time: 100000 sec\n"},
        {7, 0, "time: 0 sec\n"},
    };
    for (const row& r : rows)
        EXPECT_EQ(cl::format("time: %#,.9? sec\n", cl::elapsed_ns(r.elapsed, r.frequency)), r.text) << r.text;
}

TEST(text_command, closed_handle_fails_with_its_error)
{
    machine::test_root root;
    std::string errors;
    cl::string_trace sink(&errors);
    cl::tracer_add(&cl::error_tracer, &sink);
    std::u16string reply = u"old";
    // No handle with this value was opened in the fresh root, so the call fails with error 6; the
    // reply and the traced line then follow the same rules as for a driver's failure.
    EXPECT_EQ(cl::string_ioctl_command(reinterpret_cast<win::handle>(uintptr_t(0x7777)), cl::text_command_ioctl,
                                       u"help", reply, cl::text_reply_limit, false),
              win::error_invalid_handle);
    cl::tracer_remove(&cl::error_tracer, &sink);
    EXPECT_EQ(reply, u"old");
    EXPECT_EQ(errors, "string_ioctl_command(help) returned error 6, ret=0, maxsz=1048576\n");
}

// The binary hello request as the console tool builds it.
std::vector<uint8_t> hello_request()
{
    const uint32_t words[] = {cl::bin_request_magic, cl::bin_request_version, cl::bin_all_ports,
                              cl::bin_request_hello};
    // Four words make 16 bytes, the length that the failure test passes as a number.
    std::vector<uint8_t> b(sizeof words);
    std::memcpy(b.data(), words, sizeof words);
    return b;
}

TEST_F(drvcall_fixture, binary_buffer_grows_while_the_driver_wants_more)
{
    struct row {
        const char* name;
        size_t start_size;
        uint32_t needed;
        size_t end_size;
    };
    // 10000 bytes do not fit 4096 or 8192, so the third attempt, with 16384, succeeds; the empty
    // buffer is refused once and then gets 4096.
    const row rows[] = {
        {"fits", 4096, 100, 4096},
        {"doubles twice", 4096, 10000, 16384},
        {"empty grows to 4096", 0, 16, 4096},
    };
    for (const row& r : rows) {
        dev.on_binary = [&](std::span<const uint8_t>, uint32_t room) {
            // room is the size offered in this attempt, so the refusal repeats until the buffer
            // has grown enough.
            if (room < r.needed)
                return raw({}, nt::status::buffer_too_small);
            return raw(std::vector<uint8_t>(r.needed, 0xab));
        };
        std::vector<uint8_t> buffer(r.start_size);
        uint32_t received = 0;
        const auto req = hello_request();
        EXPECT_EQ(cl::ioctl_bin_command(h, cl::bin_command_ioctl, req.data(), uint32_t(req.size()), buffer, received,
                                        false, true),
                  0u)
            << r.name;
        EXPECT_EQ(received, r.needed) << r.name;
        EXPECT_EQ(buffer.size(), r.end_size) << r.name;
        EXPECT_EQ(dev.last_input(), req) << r.name;
    }
    EXPECT_EQ(errors, "");
}

TEST_F(drvcall_fixture, binary_failure_is_traced_when_asked)
{
    dev.on_binary = [](std::span<const uint8_t>, uint32_t) { return raw({}, nt::status::not_supported); };
    const auto req = hello_request();
    std::vector<uint8_t> buffer(4096);
    uint32_t received = 7;
    // With trace_errors off the error code is still returned and the error list stays empty.
    // Timing is on in both calls, yet a failure returns before the timing line.
    EXPECT_EQ(cl::ioctl_bin_command(h, cl::bin_command_ioctl, req.data(), 16, buffer, received, true, false),
              win::error_not_supported);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(cl::ioctl_bin_command(h, cl::bin_command_ioctl, req.data(), 16, buffer, received, true, true),
              win::error_not_supported);
    EXPECT_EQ(errors, "ioctl_bin_command(0x8000202c) returned error 50, ret=0\n");
    EXPECT_EQ(messages, "");
}

TEST(ioctl_error_text, texts_by_code)
{
    struct row {
        uint32_t code;
        bool written;
        std::string text;
    };
    // 31 and 50 are the two errors with a text of their own. The last row shows that the code is
    // printed unsigned, not as -1.
    const row rows[] = {
        {0, false, ""},
        {31, true, "Port not found.\n"},
        {50, true, "Device does not support commands.\n"},
        {2, true, "I/O Control error 2\n"},
        {0xFFFFFFFF, true, "I/O Control error 4294967295\n"},
    };
    for (const row& r : rows) {
        std::string errors;
        cl::string_trace sink(&errors);
        cl::tracer_add(&cl::error_tracer, &sink);
        EXPECT_EQ(cl::ioctl_error_text(r.code), r.written) << r.code;
        cl::tracer_remove(&cl::error_tracer, &sink);
        EXPECT_EQ(errors, r.text) << r.code;
    }
}

}  // namespace
