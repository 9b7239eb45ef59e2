// device_test.cpp: a driver's device served to user handles over the socket:
// open and close reach the driver, requests complete at once or later and in
// any order, output is cut to the caller's room, descriptors travel with the
// reply, and a handle's close waits for its pending requests. Under hostile
// peers: frames announced and not sent hold no memory, a pending id sent
// again is refused, handles and requests past the server's bounds wait their
// turn, the processes of one user hold only the user's share while root
// keeps a reserve, requests and replies of one user hold only the user's
// share of the memory while root keeps a reserve of it, and a peer that
// never reads holds up no completion.
#include "platform/device/client.h"
#include "platform/device/server.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <cstring>
#include <mutex>
#include <ostream>
#include <vector>

// Under the address sanitizer the heap is its allocator's, which counts it.
#if defined(__SANITIZE_ADDRESS__)
#define DEVICE_TEST_ASAN 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "platform/device/protocol.h"
#include "platform/device/tests/user_child.h"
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
            // Dispatched attached to the process that sent the request.
            EXPECT_EQ(nt::thread_process_id(nt::current_thread()), r->process_id);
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
    device::server srv;
    std::shared_ptr<device::client_handle> h;
    explicit served_driver(std::u16string_view name = u"test$d", device::server_limits limits = {})
        : srv(root.path(), limits)
    {
        EXPECT_EQ(device::client_handle::open(root.path(), name, h), nt::status::success);
    }
};

// A peer that speaks the frames itself, as a hostile or broken one would.
struct raw_peer {
    int fd = -1;
    explicit raw_peer(const std::filesystem::path& root)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = device::socket_path(root, u"test$d").string();
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        device::reply_header h{};
        EXPECT_TRUE(read_reply(h));
        EXPECT_EQ(h.status, 0);
    }
    ~raw_peer() { ::close(fd); }
    raw_peer(const raw_peer&) = delete;
    raw_peer& operator=(const raw_peer&) = delete;

    // Sends a header that announces `input_length` bytes and the first `sent` of them.
    bool send_frame(uint32_t id, uint32_t code, uint32_t input_length, uint32_t output_capacity, size_t sent,
                    int flags = 0)
    {
        std::vector<uint8_t> bytes(sizeof(device::request_header) + sent, 0x41);
        device::request_header h{device::request_magic, id, code, input_length, output_capacity, 0};
        std::memcpy(bytes.data(), &h, sizeof h);
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags) == ssize_t(bytes.size());
    }
    // Reads one reply and skips its output.
    bool read_reply(device::reply_header& h)
    {
        if (recv(fd, &h, sizeof h, MSG_WAITALL) != ssize_t(sizeof h))
            return false;
        std::vector<uint8_t> rest(h.output_length + h.descriptor_count * 4u);
        return rest.empty() || recv(fd, rest.data(), rest.size(), MSG_WAITALL) == ssize_t(rest.size());
    }
    // Waits until the server has taken every byte sent.
    void wait_taken()
    {
        for (int i = 0; i < 1000; ++i) {
            int queued = 0;
            if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0)
                return;
            pollfd none{-1, 0, 0};
            poll(&none, 0, 5);
        }
        ADD_FAILURE() << "the server did not read what was sent";
    }
};

// Bytes the heap holds for the process now.
size_t heap_in_use()
{
#ifdef DEVICE_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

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

// The host's stop: the driver unloads with the handle open, then the handle
// closes without waiting for a request the unloaded driver will never complete.
TEST(device, a_stop_gives_up_requests_left_pending)
{
    served_driver s;
    std::atomic<int> cancelled{0};
    ASSERT_TRUE(s.h->submit(code_later, nullptr, 0, 0, [&](device::reply& r) {
        cancelled += r.status == nt::status::cancelled;
    }));
    s.drv.wait_held(1);
    s.srv.hold();
    EXPECT_EQ(s.srv.open_handles(), 1u);   // the handle stays open while the driver unloads
    s.srv.close_all(true);
    s.drv.wait_event("close pid self");
    EXPECT_EQ(s.srv.open_handles(), 0u);
    EXPECT_EQ(s.h->call(code_echo, "x", 1, 1).status, nt::status::cancelled);
    s.h.reset();   // its reader has run every completion
    EXPECT_EQ(cancelled.load(), 1);
}

// Out of descriptors, accept fails as long as the shortage lasts: the server
// rests between tries instead of retrying at once (which spun at a full
// core), and takes the waiting connection once accept works again.
TEST(device, failed_accepts_are_retried_after_a_rest)
{
    struct out_of_descriptors final : device::accept_faults {
        std::atomic<bool> failing{true};
        std::atomic<int> tries{0};
        bool fail_accept() override
        {
            ++tries;
            return failing;
        }
    } faults;
    machine::test_root root;
    test_driver drv;
    device::server srv(root.path());
    device::accept_faults* old = device::set_accept_faults(&faults);
    std::shared_ptr<device::client_handle> h;
    // A third of a second: a few rests of the server's 100 ms.
    EXPECT_EQ(device::client_handle::open(root.path(), u"test$d", h, std::chrono::milliseconds(300)),
              nt::status::io_timeout);
    EXPECT_GE(faults.tries.load(), 1);
    EXPECT_LE(faults.tries.load(), 10);
    faults.failing = false;
    EXPECT_EQ(device::client_handle::open(root.path(), u"test$d", h), nt::status::success);
    device::set_accept_faults(old);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->call(code_echo, "x", 1, 1).status, nt::status::success);
}

TEST(device, frames_announced_and_not_sent_hold_no_memory)
{
    served_driver s;
    const size_t before = heap_in_use();
    std::vector<std::unique_ptr<raw_peer>> peers;
    for (int i = 0; i < 16; ++i) {
        peers.push_back(std::make_unique<raw_peer>(s.root.path()));
        ASSERT_TRUE(peers.back()->send_frame(1, code_echo, device::max_transfer, device::max_transfer, 1024));
    }
    for (auto& p : peers)
        p->wait_taken();
    // Each half-sent frame holds what has come, not the 16 MiB it announced.
    EXPECT_LT(heap_in_use() - std::min(before, heap_in_use()), size_t(8) << 20);
    // The handle that sends whole frames is served meanwhile.
    EXPECT_EQ(s.h->call(code_echo, "abc", 3, 3).status, nt::status::success);
}

TEST(device, an_id_still_pending_is_refused_and_the_held_request_goes_on)
{
    served_driver s;
    raw_peer peer(s.root.path());
    ASSERT_TRUE(peer.send_frame(7, code_later, 1, 1, 1));
    s.drv.wait_held(1);
    ASSERT_TRUE(peer.send_frame(7, code_later, 1, 1, 1));
    device::reply_header h{};
    ASSERT_TRUE(peer.read_reply(h));
    EXPECT_EQ(h.id, 7u);
    EXPECT_EQ(nt::status(h.status), nt::status::invalid_parameter);
    {
        std::lock_guard<std::mutex> g(s.drv.lock);
        EXPECT_EQ(s.drv.held.size(), 1u);   // the second never reached the driver
    }
    nt::complete_request(s.drv.held[0], nt::status::success, 1);
    ASSERT_TRUE(peer.read_reply(h));
    EXPECT_EQ(h.id, 7u);
    EXPECT_EQ(nt::status(h.status), nt::status::success);
    // Once completed, the id may be used again.
    ASSERT_TRUE(peer.send_frame(7, code_echo, 2, 2, 2));
    ASSERT_TRUE(peer.read_reply(h));
    EXPECT_EQ(nt::status(h.status), nt::status::success);
    EXPECT_EQ(h.output_length, 2u);
}

TEST(device, handles_and_requests_past_the_bounds_wait_their_turn)
{
    device::server_limits limits;
    limits.workers = 2;
    limits.open_handles = 2;
    limits.pending_per_handle = 2;
    served_driver s(u"test$d", limits);
    ASSERT_TRUE(s.h);

    // Five requests the driver holds: two reach it, the rest wait in the
    // socket and follow as the first ones complete; none is refused.
    std::mutex m;
    std::condition_variable cv;
    int succeeded = 0;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(s.h->submit(code_later, nullptr, 0, 0, [&](device::reply& r) {
            std::lock_guard<std::mutex> g(m);
            succeeded += r.status == nt::status::success;
            cv.notify_all();
        }));
    s.drv.wait_held(2);
    {
        std::lock_guard<std::mutex> g(s.drv.lock);
        EXPECT_EQ(s.drv.held.size(), 2u);
    }
    for (size_t i = 0; i < 5; ++i) {
        s.drv.wait_held(i + 1);
        std::lock_guard<std::mutex> g(s.drv.lock);
        nt::complete_request(s.drv.held[i], nt::status::success, 0);
    }
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return succeeded == 5; });
    }

    // A second handle fits; a third waits and, given a short limit, gives up.
    std::shared_ptr<device::client_handle> second, third;
    ASSERT_EQ(device::client_handle::open(s.root.path(), u"test$d", second), nt::status::success);
    EXPECT_EQ(device::client_handle::open(s.root.path(), u"test$d", third, std::chrono::milliseconds(200)),
              nt::status::io_timeout);
    EXPECT_FALSE(third);
    // Once a handle closes, the next open is served.
    second.reset();
    ASSERT_EQ(device::client_handle::open(s.root.path(), u"test$d", third), nt::status::success);
    EXPECT_EQ(third->call(code_echo, "x", 1, 1).status, nt::status::success);
}

// Sends what the socket takes now of the bytes from `at` on; the new position.
size_t send_more(int fd, const std::vector<uint8_t>& bytes, size_t at)
{
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? at + size_t(n) : at;
}

TEST(device, input_in_flight_is_bounded_across_handles_and_waiting_readers_go_on)
{
    device::server_limits limits;
    limits.input_in_flight = 1u << 20;
    served_driver s(u"test$d", limits);
    const size_t before = heap_in_use();
    // Eight peers each announce a 16 MiB frame and send 4 MiB of it, as
    // fast as the server takes them.
    constexpr size_t sent = 4u << 20;
    std::vector<std::unique_ptr<raw_peer>> peers;
    std::vector<uint8_t> frame(sizeof(device::request_header) + sent, 0x41);
    const device::request_header head{device::request_magic, 1, code_echo, device::max_transfer, 0, 0};
    std::memcpy(frame.data(), &head, sizeof head);
    std::vector<size_t> at(8, 0);
    for (int i = 0; i < 8; ++i)
        peers.push_back(std::make_unique<raw_peer>(s.root.path()));
    for (int round = 0; round < 400; ++round) {
        bool moved = false;
        for (size_t i = 0; i < peers.size(); ++i) {
            const size_t next = send_more(peers[i]->fd, frame, at[i]);
            moved = moved || next != at[i];
            at[i] = next;
        }
        if (!moved) {
            pollfd none{-1, 0, 0};
            poll(&none, 0, 5);
        }
    }
    // The budget and a first step per frame, not 32 MiB.
    EXPECT_LT(heap_in_use() - std::min(before, heap_in_use()), size_t(6) << 20);
    // Small requests are served meanwhile.
    EXPECT_EQ(s.h->call(code_echo, "abc", 3, 3).status, nt::status::success);
    // A whole 2 MiB frame waits for room and is served once the half-sent
    // frames have gone with their handles.
    raw_peer whole(s.root.path());
    std::vector<uint8_t> big(sizeof(device::request_header) + (2u << 20), 0x42);
    const device::request_header big_head{device::request_magic, 5, code_echo, 2u << 20, 0, 0};
    std::memcpy(big.data(), &big_head, sizeof big_head);
    size_t big_at = send_more(whole.fd, big, 0);
    peers.clear();
    for (int i = 0; i < 4000 && big_at < big.size(); ++i) {
        big_at = send_more(whole.fd, big, big_at);
        pollfd out{whole.fd, POLLOUT, 0};
        poll(&out, 1, 5);
    }
    ASSERT_EQ(big_at, big.size());
    device::reply_header h{};
    ASSERT_TRUE(whole.read_reply(h));
    EXPECT_EQ(h.id, 5u);
    EXPECT_EQ(nt::status(h.status), nt::status::success);
}

// Opens the device from a process of its own: true when the open succeeded.
bool open_from_another_process(const std::filesystem::path& root)
{
    const std::string path = device::socket_path(root, u"test$d").string();
    const pid_t child = fork();
    if (child == 0) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        device::reply_header h{};
        pollfd p{fd, POLLIN, 0};
        const bool opened = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && poll(&p, 1, 20000) == 1 &&
                            recv(fd, &h, sizeof h, MSG_WAITALL) == ssize_t(sizeof h) && h.status == 0;
        _exit(opened ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(device, one_process_holds_only_its_share_of_the_handles)
{
    device::server_limits limits;
    limits.open_handles = 8;
    limits.handles_per_process = 3;
    served_driver s(u"test$d", limits);
    ASSERT_TRUE(s.h);
    // This process asks for every handle the server has: it gets its share,
    // the rest is refused at once instead of waiting.
    std::vector<std::shared_ptr<device::client_handle>> mine;
    std::vector<nt::status> answers;
    for (int i = 0; i < 7; ++i) {
        std::shared_ptr<device::client_handle> h;
        answers.push_back(device::client_handle::open(s.root.path(), u"test$d", h, std::chrono::seconds(20)));
        if (h)
            mine.push_back(std::move(h));
    }
    const std::vector<nt::status> expected = {nt::status::success,
                                              nt::status::success,
                                              nt::status::insufficient_resources,
                                              nt::status::insufficient_resources,
                                              nt::status::insufficient_resources,
                                              nt::status::insufficient_resources,
                                              nt::status::insufficient_resources};
    EXPECT_EQ(answers, expected);
    // The refusal names the share that is used up, and its size.
    std::shared_ptr<device::client_handle> past;
    device::open_refused refused;
    EXPECT_EQ(device::client_handle::open(s.root.path(), u"test$d", past, std::chrono::seconds(20), &refused),
              nt::status::insufficient_resources);
    EXPECT_EQ(refused.reason, device::open_refusal::process_share);
    EXPECT_EQ(refused.handles, 3u);
    // Another process is served all the same, and so is this one's own handle.
    EXPECT_TRUE(open_from_another_process(s.root.path()));
    EXPECT_EQ(s.h->call(code_echo, "abc", 3, 3).status, nt::status::success);
    // A handle given back makes room for the next open of the process.
    mine.pop_back();
    std::shared_ptr<device::client_handle> again;
    for (int i = 0; i < 1000 && !again; ++i) {
        if (device::client_handle::open(s.root.path(), u"test$d", again) != nt::status::insufficient_resources)
            break;
        pollfd none{-1, 0, 0};
        poll(&none, 0, 5);   // the close reaches the server on a worker
    }
    EXPECT_TRUE(again);
}

// What a process of another user got from its opens.
struct opens {
    int served = 0, refused = 0, waited = 0;
    bool operator==(const opens&) const = default;
};
void PrintTo(const opens& o, std::ostream* os)
{
    *os << "{served " << o.served << ", refused " << o.refused << ", waited " << o.waited << "}";
}

// A process of user `uid` that opens the device `count` times and holds
// what it was given until it is released; it reports what its opens got.
class user_process {
public:
    user_process(const std::filesystem::path& root, uint32_t uid, int count)
        : child(device::socket_path(root, u"test$d"), uid,
                [count](const device_test::user_child& self, int report, int) {
                    opens got;
                    for (int i = 0; i < count; ++i) {
                        const int fd = self.connect_here();
                        device::reply_header h{};
                        pollfd p{fd, POLLIN, 0};
                        if (fd < 0 || poll(&p, 1, 20000) != 1)
                            ++got.waited;
                        else if (recv(fd, &h, sizeof h, MSG_WAITALL) == ssize_t(sizeof h) && h.status == 0)
                            ++got.served;   // the descriptor stays open: the handle is held
                        else if (nt::status(h.status) == nt::status::insufficient_resources)
                            ++got.refused;
                        else
                            ++got.waited;
                    }
                    (void)!write(report, &got, sizeof got);
                })
    {
        if (!child.read_report(&got, sizeof got))
            ADD_FAILURE() << "the process of user " << uid << " reported nothing";
    }

    opens got;

private:
    device_test::user_child child;
};

// The server as nthost runs it: four processes of one user, each asking for
// 64 handles, get the user's share and are refused the rest at once; the
// next users are served until only the handles kept for root and the host's
// user are left, which another user is refused at once; root still opens.
TEST(device, the_processes_of_one_user_hold_only_the_users_share)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "processes of other users need root to start them";
    served_driver s;
    ASSERT_TRUE(s.h);
    const device::server_limits defaults;
    const int per_process = int(defaults.handles_per_process), per_user = int(defaults.handles_per_user);
    std::vector<std::unique_ptr<user_process>> held;
    std::vector<opens> first_user;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<user_process>(s.root.path(), 65534, per_process));
        first_user.push_back(held.back()->got);
    }
    const std::vector<opens> expected = {{per_process, 0, 0},
                                         {per_user - per_process, 2 * per_process - per_user, 0},
                                         {0, per_process, 0},
                                         {0, per_process, 0}};
    EXPECT_EQ(first_user, expected);
    // Two more users fill what is left but the reserve; one handle of root
    // (this process) and one of the first user are open too.
    const int room = int(defaults.open_handles - defaults.reserved_handles) - per_user - 1;
    held.push_back(std::make_unique<user_process>(s.root.path(), 65533, room / 2));
    EXPECT_EQ(held.back()->got, (opens{room / 2, 0, 0}));
    held.push_back(std::make_unique<user_process>(s.root.path(), 65532, room - room / 2));
    EXPECT_EQ(held.back()->got, (opens{room - room / 2, 0, 0}));
    held.push_back(std::make_unique<user_process>(s.root.path(), 65531, 1));
    EXPECT_EQ(held.back()->got, (opens{0, 1, 0}));
    // Root is served from the reserve, and so are the handles it held before.
    std::shared_ptr<device::client_handle> admin;
    EXPECT_EQ(device::client_handle::open(s.root.path(), u"test$d", admin, std::chrono::seconds(20)),
              nt::status::success);
    EXPECT_EQ(s.h->call(code_echo, "abc", 3, 3).status, nt::status::success);
    EXPECT_EQ(s.srv.open_handles(), uint32_t(defaults.open_handles - defaults.reserved_handles + 1));
    // The last started first: each process holds the release ends of those
    // started before it.
    while (!held.empty())
        held.pop_back();
}

// A process of user `uid` with one handle that sends requests the test
// driver holds, each with the output room given, all at once, then reports
// every reply that comes (its id and status) until it is released.
class requesting_process {
public:
    requesting_process(const std::filesystem::path& root, uint32_t uid, uint32_t count, uint32_t capacity)
        : child(device::socket_path(root, u"test$d"), uid,
                [count, capacity](const device_test::user_child& self, int report, int release) {
                    const int fd = self.connect_here();
                    device::reply_header h{};
                    if (fd < 0 || recv(fd, &h, sizeof h, MSG_WAITALL) != ssize_t(sizeof h) || h.status != 0)
                        _exit(4);
                    for (uint32_t id = 1; id <= count; ++id) {
                        const device::request_header r{device::request_magic, id, code_later, 0, capacity, 0};
                        if (send(fd, &r, sizeof r, MSG_NOSIGNAL) != ssize_t(sizeof r))
                            _exit(5);
                    }
                    for (;;) {
                        pollfd p[2] = {{fd, POLLIN, 0}, {release, POLLIN, 0}};
                        if (poll(p, 2, -1) < 0 || p[1].revents ||
                            recv(fd, &h, sizeof h, MSG_WAITALL) != ssize_t(sizeof h))
                            return;
                        std::vector<uint8_t> rest(h.output_length + h.descriptor_count * 4u);
                        if (!rest.empty() && recv(fd, rest.data(), rest.size(), MSG_WAITALL) != ssize_t(rest.size()))
                            _exit(6);
                        const std::pair<uint32_t, int32_t> got{h.id, h.status};
                        (void)!write(report, &got, sizeof got);
                    }
                })
    {
    }

    // The next reply the process got: its id and status ({0, success} when
    // none came within a minute).
    std::pair<uint32_t, nt::status> next_reply()
    {
        std::pair<uint32_t, int32_t> got{0, 0};
        if (!child.read_report(&got, sizeof got))
            ADD_FAILURE() << "the requesting process reported no reply";
        return {got.first, nt::status(got.second)};
    }

private:
    device_test::user_child child;
};

// Requests count at the output room they declare while the driver holds
// them: one user gets its share and is refused the rest at once; another is
// refused what would take the memory kept for root; root is still served.
// What a refused request's handle sent after it is read once the refusal
// has been taken, and refused in turn while the memory is held.
TEST(device, the_requests_of_one_user_hold_only_its_share_of_the_memory_and_root_keeps_a_reserve)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "processes of other users need root to start them";
    device::server_limits limits;
    limits.held_bytes = 40u << 20;
    limits.reserved_held_bytes = 10u << 20;
    limits.held_bytes_per_user = 20u << 20;
    served_driver s(u"test$d", limits);
    ASSERT_TRUE(s.h);
    constexpr uint32_t room = 6u << 20;
    const nt::status over = nt::status::quota_exceeded;
    // Three fit in a user's 20 MiB; the fourth and fifth are refused.
    requesting_process first(s.root.path(), 65534, 5, room);
    EXPECT_EQ(first.next_reply(), std::make_pair(4u, over));
    EXPECT_EQ(first.next_reply(), std::make_pair(5u, over));
    s.drv.wait_held(3);
    // 24 MiB would be held with one more; the 30 MiB other users may hold
    // would be passed with a second.
    requesting_process second(s.root.path(), 65533, 2, room);
    EXPECT_EQ(second.next_reply(), std::make_pair(2u, over));
    s.drv.wait_held(4);
    // Root takes from the reserve.
    std::promise<nt::status> root_served;
    ASSERT_TRUE(s.h->submit(code_later, nullptr, 0, room, [&](device::reply& r) { root_served.set_value(r.status); }));
    s.drv.wait_held(5);
    std::vector<nt::irp*> held;
    {
        std::lock_guard<std::mutex> g(s.drv.lock);
        held = s.drv.held;
    }
    for (nt::irp* r : held)
        nt::complete_request(r, nt::status::success, 0);
    std::vector<std::pair<uint32_t, nt::status>> done;
    for (int i = 0; i < 3; ++i)
        done.push_back(first.next_reply());
    done.push_back(second.next_reply());
    std::sort(done.begin(), done.end());
    const std::vector<std::pair<uint32_t, nt::status>> expected = {
        {1, nt::status::success}, {1, nt::status::success}, {2, nt::status::success}, {3, nt::status::success}};
    EXPECT_EQ(done, expected);
    EXPECT_EQ(root_served.get_future().get(), nt::status::success);
    // Completed, they hold nothing: the first user's next three fit again.
    requesting_process again(s.root.path(), 65534, 3, room);
    s.drv.wait_held(8);
    {
        std::lock_guard<std::mutex> g(s.drv.lock);
        held.assign(s.drv.held.begin() + 5, s.drv.held.end());
    }
    for (nt::irp* r : held)
        nt::complete_request(r, nt::status::success, 0);
    done.clear();
    for (int i = 0; i < 3; ++i)
        done.push_back(again.next_reply());
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::pair<uint32_t, nt::status>>{
                        {1, nt::status::success}, {2, nt::status::success}, {3, nt::status::success}}));
}

TEST(device, a_peer_that_never_reads_holds_up_no_completion)
{
    served_driver s;
    raw_peer peer(s.root.path());
    // Requests the driver holds, each to be answered with 1 MiB: far more
    // than the socket takes while the peer does not read.
    constexpr uint32_t big = 1u << 20, count = 8;
    for (uint32_t id = 1; id <= count; ++id)
        ASSERT_TRUE(peer.send_frame(id, code_later, 0, big, 0));
    s.drv.wait_held(count);
    // Completing them returns at once on this thread, whatever the peer does.
    for (uint32_t i = 0; i < count; ++i)
        nt::complete_request(s.drv.held[i], nt::status::success, big);
    // Others are served meanwhile, and the slow reader gets every reply in order.
    EXPECT_EQ(s.h->call(code_echo, "abc", 3, 3).status, nt::status::success);
    for (uint32_t id = 1; id <= count; ++id) {
        device::reply_header h{};
        ASSERT_TRUE(peer.read_reply(h)) << id;
        EXPECT_EQ(h.id, id);
        EXPECT_EQ(h.output_length, big);
    }
}

}  // namespace
