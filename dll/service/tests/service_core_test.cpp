// service_core_test.cpp: the service core's start and stop in this process
// under the fake clock: its trace lines, the driver-open retries without a
// driver and the link once a control device appears, the trace file's
// settings from global.ini, the use count and the calibration exports; the
// reader of a driver queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <vector>
#include <string>
#include <thread>

#include "common/drvcall/tests/fake_control_device.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "dll/service/driver_link.h"
#include "dll/service/service_globals.h"
#include "dll/service/service_start.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/win32/crash/user_geo.h"

extern "C" uint8_t calibrate_file(uint32_t, const char16_t* const*);
extern "C" void calibrate_burst(uint32_t, const char16_t* const*);

namespace {

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct service_fixture : ::testing::Test {
    machine::test_root root;
    nt::fake_clock clock;
    std::string trace, file_only;
    cl::string_trace trace_sink{&trace}, file_sink{&file_only};
    std::mutex lock;

    service_fixture()
    {
        velkond::globals();   // the library's first use builds its sinks before ours join
        forget_failed_opens();
        cl::tracer_add(&cl::msg_tracer, &trace_sink);
        cl::tracer_add(&cl::file_only_tracer, &file_sink);
    }
    ~service_fixture() override
    {
        while (velkond::globals().use_count > 0)
            velkond::service_stop();
        velkond::globals().use_count = 0;
        cl::tracer_remove(&cl::msg_tracer, &trace_sink);
        cl::tracer_remove(&cl::file_only_tracer, &file_sink);
    }
    // The handle's count of failed opens lives as long as the library and
    // only an open that succeeds sets it back: an earlier test's start without
    // a driver would keep this test's first failures out of the trace. One
    // open of a device that is there starts the count afresh.
    static void forget_failed_opens()
    {
        if (velkond::the_driver().failed_opens() == 0)
            return;
        drvcall_test::fake_control_device device;
        EXPECT_TRUE(velkond::the_driver().open(velkond::service_device_name));
        velkond::the_driver().close();
    }
    std::filesystem::path data_dir() { return root.path() / "c/ProgramData/Tumo/korvalune"; }
    // Waits (a generous bound ends a hang) until the text holds the line n times.
    bool wait_for(const std::string& text, const std::string& line, size_t n = 1, int steps = 3000)
    {
        for (int i = 0; i < steps; ++i) {
            cl::tracer_flush(&cl::msg_tracer);
            if (count(text, line) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Moves the clock on by the retry time until the driver-open job has
    // failed n times in all (a step that comes before the job re-armed
    // itself finds nothing due; the next one does).
    bool advance_until_failed_opens(uint32_t n)
    {
        for (int i = 0; i < 1000 && velkond::the_driver().failed_opens() < n; ++i) {
            clock.advance_ms(5000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return velkond::the_driver().failed_opens() >= n;
    }
};

TEST_F(service_fixture, without_a_driver_it_retries_and_links_once_the_device_appears)
{
    ASSERT_TRUE(velkond::service_start());
    EXPECT_TRUE(wait_for(trace, "srv: start.  \n"));
    EXPECT_TRUE(wait_for(trace, " MB available\n"));
    const std::string failure = "driver korvalune$d open failed, error 2";
    ASSERT_TRUE(wait_for(file_only, failure));
    ASSERT_TRUE(advance_until_failed_opens(7));
    EXPECT_EQ(count(file_only, failure + "\n"), 4u) << file_only;
    EXPECT_EQ(count(file_only, failure + "; further outputs suppressed\n"), 1u) << file_only;
    EXPECT_EQ(count(file_only, "registry 'SYSTEM\\CurrentControlSet\\Services\\korvalune': open error 2\n"
                               "korvalune: service: status query failed\n"),
              5u)
        << file_only;
    EXPECT_EQ(trace.find("notifications started"), std::string::npos);

    // The device appears: the next attempt, within the 5 s of the retry,
    // links (no failed open counts after the seventh).
    drvcall_test::fake_control_device device;
    device.on_text = [](std::u16string_view) { return drvcall_test::text_answer(u""); };
    for (int i = 0; i < 100 && trace.find("notifications started\n") == std::string::npos; ++i) {
        clock.advance_ms(5000);
        wait_for(trace, "notifications started\n", 1, 20);
        cl::tracer_flush(&cl::msg_tracer);
        ASSERT_LE(velkond::the_driver().failed_opens(), 7u);
    }
    ASSERT_NE(trace.find("notifications started\n"), std::string::npos);
    EXPECT_EQ(velkond::the_driver().failed_opens(), 0u);
    const std::u16string geo = u"@set_driver_data " + [] {
        const std::string n = std::to_string(win::get_user_geo_id(win::geoclass_nation));
        return std::u16string(n.begin(), n.end());
    }();
    // The DNS refresher's thread sends its commands as soon as the handle is
    // open, alongside those of the link: the link's own start with the geo id.
    std::vector<std::u16string> commands = device.commands();
    std::erase_if(commands, [](const std::u16string& c) { return c == u"@dns_names" || c == u"@gset store_dns_names"; });
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), geo);

    velkond::service_stop();
    EXPECT_NE(trace.find("notifications stopped\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("srv: stopped\n"), std::string::npos) << trace;
    EXPECT_NE(file_only.find("driver closed\n"), std::string::npos) << file_only;
    EXPECT_LT(trace.find("notifications stopped\n"), trace.find("srv: stopped\n"));
}

// The names of the named kernel-user calls (0x80002000) a device received.
struct ku_names {
    std::mutex lock;
    std::vector<std::string> names;
    void listen(drvcall_test::fake_control_device& d)
    {
        d.on_request = [this](uint32_t code, std::span<const uint8_t> in) {
            if (code == 0x80002000 && in.size() >= 88) {   // a data call carries its bytes behind the block
                std::lock_guard<std::mutex> g(lock);
                names.emplace_back(reinterpret_cast<const char*>(in.data() + 4),
                                   strnlen(reinterpret_cast<const char*>(in.data() + 4), 68));
            }
            return drvcall_test::answer{};
        };
    }
    size_t count(const std::string& name)
    {
        std::lock_guard<std::mutex> g(lock);
        return size_t(std::count(names.begin(), names.end(), name));
    }
};

// The driver's host ends and starts again: the service notices the device
// gone, closes its handle and links again with the new one: its events, the
// ping executive's registrations and queue come to the new driver.
TEST_F(service_fixture, a_driver_host_that_comes_back_is_linked_again)
{
    auto device = std::make_unique<drvcall_test::fake_control_device>();
    device->on_text = [](std::u16string_view) { return drvcall_test::text_answer(u""); };
    ASSERT_TRUE(velkond::service_start());
    ASSERT_TRUE(wait_for(trace, "notifications started\n"));
    device.reset();
    for (int i = 0; i < 200 && count(trace, "driver connection lost\n") == 0; ++i) {
        clock.advance_ms(5000);
        wait_for(trace, "driver connection lost\n", 1, 20);
    }
    ASSERT_EQ(count(trace, "driver connection lost\n"), 1u) << trace;
    EXPECT_FALSE(velkond::the_driver().is_open());
    device = std::make_unique<drvcall_test::fake_control_device>();
    device->on_text = [](std::u16string_view) { return drvcall_test::text_answer(u""); };
    ku_names calls;
    calls.listen(*device);
    for (int i = 0; i < 200 && count(trace, "notifications started\n") < 2; ++i) {
        clock.advance_ms(5000);
        wait_for(trace, "notifications started\n", 2, 20);
    }
    EXPECT_EQ(count(trace, "notifications started\n"), 2u) << trace;
    EXPECT_FALSE(device->commands().empty());
    for (const char* name : {"bind_event", "tcpview_event", "ping_event", "ping_register", "ping_q", "event4",
                             "udp_register", "udp_register6"})
        EXPECT_EQ(calls.count(name), 1u) << name;
    velkond::service_stop();
}

TEST_F(service_fixture, a_stop_with_the_driver_never_opened_traces_only_the_stop)
{
    ASSERT_TRUE(velkond::service_start());
    velkond::service_stop();
    // The web status server's start thread may end its trace in between.
    std::string stop = trace.substr(std::min(trace.size(), trace.find("notifications stopped\n")));
    if (const std::size_t end = stop.find("init_skins end\n"); end != std::string::npos) stop.erase(end, 15);
    EXPECT_EQ(stop.rfind("notifications stopped\nsrv: stopped\n", 0), 0u) << trace;
    EXPECT_EQ(file_only.find("driver closed"), std::string::npos);
}

// A trace.txt of 10354688 bytes or more is moved aside at the start;
// [param] trace=0 writes no trace file.
TEST_F(service_fixture, the_trace_file_follows_global_ini)
{
    struct row { std::string ini; uint64_t old_size; bool rolled, written; };
    const row rows[] = {
        {"", 10354688, true, true},
        {"", 10354687, false, true},
        {"[param]\r\ntrace=0\r\n", 0, false, false},
    };
    for (const row& r : rows) {
        std::filesystem::remove_all(data_dir());
        std::filesystem::create_directories(data_dir());
        if (!r.ini.empty())
            std::ofstream(data_dir() / "global.ini") << r.ini;
        if (r.old_size)
            std::filesystem::resize_file((std::ofstream(data_dir() / "trace.txt"), data_dir() / "trace.txt"),
                                         r.old_size);
        ASSERT_TRUE(velkond::service_start());
        velkond::service_stop();
        std::error_code ec;
        EXPECT_EQ(std::filesystem::exists(data_dir() / "trace_old.txt"), r.rolled) << r.old_size;
        if (r.rolled)
            EXPECT_EQ(std::filesystem::file_size(data_dir() / "trace_old.txt", ec), r.old_size);
        const bool written = std::filesystem::exists(data_dir() / "trace.txt") &&
                             std::filesystem::file_size(data_dir() / "trace.txt", ec) != r.old_size;
        EXPECT_EQ(written, r.written) << r.ini << r.old_size;
    }
}

// The use count: a surplus stop lets the next start act as the first user
// again; the calibration exports do nothing in any state.
TEST_F(service_fixture, a_start_after_a_surplus_stop_starts_the_timers)
{
    velkond::service_stop();
    EXPECT_EQ(velkond::globals().use_count, -1);
    ASSERT_TRUE(velkond::service_start());
    EXPECT_EQ(velkond::globals().use_count, 0);
    EXPECT_EQ(calibrate_file(0, nullptr), 0);
    calibrate_burst(0, nullptr);
    velkond::service_stop();
    EXPECT_EQ(velkond::globals().use_count, -1);
    ASSERT_TRUE(velkond::service_start());
    ASSERT_TRUE(velkond::service_start());
    EXPECT_EQ(velkond::globals().use_count, 1);
    velkond::service_stop();
    velkond::service_stop();
    EXPECT_EQ(velkond::globals().use_count, -1);
    velkond::globals().use_count = 0;
}

// The reader of a driver queue: a ring of 16 data bytes behind the write
// and read indexes, with indexes that run past 2^32.
TEST(sh_queue_reader, reads_whole_records_in_order_across_the_end)
{
    struct row {
        uint32_t write, read, length;
        bool peek, ok;
        uint32_t read_after;
    };
    const row rows[] = {
        {10, 4, 6, false, true, 10},                  // all that is there
        {10, 4, 7, false, false, 4},                  // more than is there: nothing moves
        {10, 4, 3, true, true, 4},                    // a peek leaves the index
        {0x00000004, 0xFFFFFFFC, 8, false, true, 4},  // wraps the ring's end and 2^32
        {0x00000100, 0x00000000, 17, false, false, 0},  // more than the ring holds
    };
    for (const row& r : rows) {
        alignas(8) uint8_t region[8 + 16];
        for (uint32_t i = 0; i < 16; ++i)
            region[8 + i] = uint8_t(i);
        std::memcpy(region, &r.write, 4);
        std::memcpy(region + 4, &r.read, 4);
        velkond::sh_queue_reader q;
        q.init(uint64_t(uintptr_t(region)), sizeof region);
        uint8_t out[32] = {};
        EXPECT_EQ(q.read(out, r.length, r.peek), r.ok) << r.read;
        uint32_t read_after;
        std::memcpy(&read_after, region + 4, 4);
        EXPECT_EQ(read_after, r.read_after) << r.read;
        for (uint32_t i = 0; r.ok && i < r.length; ++i)
            EXPECT_EQ(out[i], uint8_t((r.read + i) & 15)) << r.read << " " << i;
    }
}

}  // namespace
