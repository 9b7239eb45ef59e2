// device_test.cpp: a driver's device served to user handles over the socket:
// open and close reach the driver, requests complete at once or later and in
// any order, output is cut to the caller's room, descriptors travel with the
// reply, and a handle's close waits for its pending requests.
#include "platform/device/client.h"
#include "platform/device/server.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/machine/test_root.h"
#include "platform/nt/io.h"
#include "platform/nt/process.h"

namespace {

constexpr uint32_t code_echo = 0x80002018;
constexpr uint32_t code_later = 0x8000202c;
constexpr uint32_t code_fd = 0x80002000;

// A small driver: echoes its input, keeps "later" requests pending until the
// test releases them, hands an eventfd out, and records the handle events.
struct test_driver {
    nt::device_object* device = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<nt::irp*> held;

    test_driver()
    {
        EXPECT_EQ(nt::create_device(u"\\Device\\Test$d", &device), nt::status::success);
        EXPECT_EQ(nt::create_symbolic_link(u"\\DosDevices\\Test$d", u"\\Device\\Test$d"), nt::status::success);
        auto record = [this](const char* what) {
            return [this, what](nt::device_object*, nt::irp* r) {
                note(std::string(what) + " pid " +
                     (r->process_id == uint32_t(getpid()) ? "self" : std::to_string(r->process_id)));
                nt::complete_request(r, nt::status::success, 0);
                return nt::status::success;
            };
        };
        device->dispatch[uint32_t(nt::irp_major::create)] = record("create");
        device->dispatch[uint32_t(nt::irp_major::cleanup)] = record("cleanup");
        device->dispatch[uint32_t(nt::irp_major::close)] = record("close");
        device->dispatch[uint32_t(nt::irp_major::device_control)] = [this](nt::device_object*, nt::irp* r) {
            EXPECT_EQ(nt::thread_process_id(nt::current_thread()), uint32_t(getpid()));
            switch (r->control_code) {
            case code_echo:
                nt::complete_request(r, nt::status::success, r->input_length);
                return nt::status::success;
            case code_later: {
                std::lock_guard<std::mutex> g(lock);
                held.push_back(r);
                changed.notify_all();
                return nt::status::pending;
            }
            case code_fd:
                r->descriptors.push_back({eventfd(7, EFD_CLOEXEC), 42});
                nt::complete_request(r, nt::status::success, 0);
                return nt::status::success;
            default:
                nt::complete_request(r, nt::status::not_supported, 0);
                return nt::status::not_supported;
            }
        };
    }
    ~test_driver()
    {
        nt::delete_symbolic_link(u"\\DosDevices\\Test$d");
        nt::delete_device(device);
    }
    void note(const std::string& e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
        changed.notify_all();
    }
    void wait_held(size_t n)
    {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] { return held.size() >= n; });
    }
    void wait_event(const std::string& e)
    {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
};

// A fresh machine root with the test driver served and one handle open.
struct served_driver {
    machine::test_root root;
    test_driver drv;
    device::server srv{root.path()};
    std::shared_ptr<device::client_handle> h;
    explicit served_driver(std::u16string_view name = u"test$d")
    {
        EXPECT_EQ(device::client_handle::open(root.path(), name, h), nt::status::success);
    }
};

TEST(device, open_requests_and_close_reach_the_driver)
{
    served_driver s(u"TEST$D");
    auto& drv = s.drv;
    auto& h = s.h;
    ASSERT_TRUE(h);

    const char text[] = "hello";
    device::reply r = h->call(code_echo, text, 5, 3);
    EXPECT_EQ(r.status, nt::status::success);
    EXPECT_EQ(r.information, 5u);
    EXPECT_EQ(std::string(r.output.begin(), r.output.end()), "hel");   // cut to the caller's room

    r = h->call(0x80002004, nullptr, 0, 16);
    EXPECT_EQ(r.status, nt::status::not_supported);
    EXPECT_TRUE(r.output.empty());

    h->close();
    h.reset();
    drv.wait_event("close pid self");
    EXPECT_EQ(drv.events, (std::vector<std::string>{"create pid self", "cleanup pid self", "close pid self"}));
}

TEST(device, pending_requests_complete_later_in_any_order)
{
    served_driver s;
    auto& drv = s.drv;
    auto& h = s.h;
    ASSERT_TRUE(h);

    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;
    for (int i = 0; i < 2; ++i) {
        uint8_t tag = uint8_t(i);
        ASSERT_TRUE(h->submit(code_later, &tag, 1, 1, [&, i](device::reply& r) {
            std::lock_guard<std::mutex> g(m);
            EXPECT_EQ(r.status, nt::status::success);
            order.push_back(i);
            cv.notify_all();
        }));
    }
    drv.wait_held(2);
    // The second request completes first; an echo meanwhile is not held up.
    nt::complete_request(drv.held[1], nt::status::success, 1);
    EXPECT_EQ(h->call(code_echo, "x", 1, 1).status, nt::status::success);
    nt::complete_request(drv.held[0], nt::status::success, 1);
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<int>{1, 0}));
}

TEST(device, close_waits_for_pending_requests)
{
    served_driver s;
    auto& drv = s.drv;
    auto& h = s.h;
    ASSERT_TRUE(h);
    std::atomic<int> cancelled{0};
    ASSERT_TRUE(h->submit(code_later, nullptr, 0, 0, [&](device::reply& r) {
        if (r.status == nt::status::cancelled)
            ++cancelled;
    }));
    drv.wait_held(1);
    h.reset();   // the user side gives up at once
    EXPECT_EQ(cancelled.load(), 1);
    drv.wait_event("cleanup pid self");
    {
        std::lock_guard<std::mutex> g(drv.lock);
        EXPECT_EQ(std::count(drv.events.begin(), drv.events.end(), "close pid self"), 0);
    }
    // The driver completes the request of the gone handle: then the close comes.
    nt::complete_request(drv.held[0], nt::status::cancelled, 0);
    drv.wait_event("close pid self");
}

TEST(device, descriptors_travel_with_the_reply)
{
    served_driver s;
    auto& h = s.h;
    ASSERT_TRUE(h);
    device::reply r = h->call(code_fd, nullptr, 0, 0);
    ASSERT_EQ(r.descriptors.size(), 1u);
    EXPECT_EQ(r.descriptors[0].tag, 42u);
    uint64_t v = 0;
    EXPECT_EQ(read(r.descriptors[0].fd, &v, sizeof v), ssize_t(sizeof v));
    EXPECT_EQ(v, 7u);
    close(r.descriptors[0].fd);
}

TEST(device, unknown_device_and_stopped_server)
{
    machine::test_root root;
    std::shared_ptr<device::client_handle> h;
    EXPECT_EQ(device::client_handle::open(root.path(), u"nothing$d", h), nt::status::object_name_not_found);
    {
        test_driver drv;
        device::server srv(root.path());
        ASSERT_EQ(device::client_handle::open(root.path(), u"test$d", h), nt::status::success);
    }
    // The server closed every handle on its way out: requests fail, nothing hangs.
    EXPECT_EQ(h->call(code_echo, "x", 1, 1).status, nt::status::cancelled);
}

}  // namespace
