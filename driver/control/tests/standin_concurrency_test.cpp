// standin_concurrency_test.cpp: many user threads at once send commands
// and requests that reach the stand-ins of code not built yet, with the
// driver as shipped (no observer): nothing crashes, every request is
// answered, and the stand-ins keep nothing, so the heap does not grow with
// the number of requests.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/module/tests/driver_start_fixture.h"
#include "driver/control/tests/standin_recorder.h"
#include "platform/nt/io.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes its allocator hands out now.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using start_test::started_driver;

constexpr uint32_t ioctl_text_command_code = 0x80002018;
constexpr uint32_t ioctl_routes_code = 0x80002008;
constexpr uint32_t ioctl_interfaces_code = 0x8000200C;
constexpr uint32_t ioctl_router_info_code = 0x80002024;

size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

std::string utf16_bytes(const std::u16string& text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// One list of quiet commands (no trace line, no copy in trace.txt, so the
// trace file's buffer stays as it is) that each reach a stand-in.
std::u16string command_list(int commands)
{
    const std::u16string words[] = {u"@flush_usage_logs", u"@foreground_pid 5", u"@prognames",
                                    u"@tvstat",           u"@protnames",        u"@dump in",
                                    u"@rx_coop_rtt_tab"};
    std::u16string list;
    for (int i = 0; i < commands; ++i) {
        if (i)
            list += u';';
        list += words[i % std::size(words)];
    }
    return list;
}

struct round_result {
    int unanswered = 0;
};

// Every thread sends its requests on its own handle, all at once.
void one_round(started_driver& drv, std::vector<nt::file_object>& handles, int requests_per_thread,
               std::vector<round_result>& results)
{
    const std::string list = utf16_bytes(command_list(50));
    std::string route(1468, '\0');
    std::string router(45, '\0');
    router[0] = 45;
    std::string interfaces(8, '\0');
    std::vector<std::thread> threads;
    for (size_t t = 0; t < handles.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < requests_per_thread; ++i) {
                auto text = drv.send(handles[t], nt::irp_major::device_control, ioctl_text_command_code, list, 8192);
                auto routes = drv.send(handles[t], nt::irp_major::device_control, ioctl_routes_code, route);
                auto ifs = drv.send(handles[t], nt::irp_major::device_control, ioctl_interfaces_code, interfaces);
                auto info = drv.send(handles[t], nt::irp_major::device_control, ioctl_router_info_code, router);
                for (auto* r : {text.get(), routes.get(), ifs.get(), info.get()})
                    if (!r->irp.completed || r->irp.result != nt::status::success)
                        ++results[t].unanswered;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
}

TEST(neighbours, concurrent_commands_crash_nothing_and_keep_nothing)
{
    without_standin_recorder shipped;
    started_driver drv;
    constexpr int thread_count = 8;
    std::vector<nt::file_object> handles;
    for (int t = 0; t < thread_count; ++t)
        handles.push_back(drv.open_handle());
    std::vector<round_result> results(thread_count);

    one_round(drv, handles, 20, results);   // the first round fills caches and pools
    const size_t before = heap_in_use();
    one_round(drv, handles, 100, results);
    const size_t after = heap_in_use();

    for (int t = 0; t < thread_count; ++t)
        EXPECT_EQ(results[t].unanswered, 0) << "thread " << t;
    // 8 threads x 100 requests x (50 commands + 3 requests) reach the
    // stand-ins: even 8 bytes kept per call would be 339,200 bytes.
    EXPECT_LT(after, before + 128 * 1024) << "before " << before << ", after " << after;
    for (nt::file_object& h : handles)
        drv.send(h, nt::irp_major::close);
}

}  // namespace
