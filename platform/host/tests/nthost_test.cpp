// nthost_test.cpp: nthost with the real driver under its users: the driver's
// unload runs while a program still holds its handle and its "unload_event",
// many clients at once (long command lists, frames sent by halves, clients
// that never read, clients that leave in the middle of a request) leave the
// driver answering and unloading with nothing outstanding, and a user that
// never reads its replies holds only its share of nthost's memory, which
// comes back when its handles close.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/module/tests/driver_start_install.h"
#include "driver/module/tests/nthost_process.h"
#include "platform/device/client.h"
#include "platform/device/protocol.h"
#include "platform/device/tests/user_child.h"
#include "platform/machine/test_root.h"
#include "platform/shared/user_calls.h"
#include "platform/win32/device/device_io.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"

namespace {

constexpr uint32_t code_ku_call = 0x80002000;
constexpr uint32_t code_text = 0x80002018;
constexpr uint32_t code_nop = 0x80002030;
constexpr const char* unloaded_clean = "nthost: driver unloaded; pool: 0 blocks (0 bytes) outstanding\n";

// A machine with the driver installed and nthost serving it.
struct driver_machine {
    machine::test_root root;
    std::unique_ptr<nthost_test::nthost_process> host;
    driver_machine()
    {
        start_test::install_driver(root.path(), u"\\SystemRoot\\System32\\drivers\\korvalune6.sys");
        std::filesystem::path drivers = root.path() / "c" / "Windows" / "System32" / "drivers";
        std::filesystem::create_directories(drivers);
        std::filesystem::create_symlink(DRIVER_MODULE, drivers / "korvalune6.sys");
        host = std::make_unique<nthost_test::nthost_process>(std::vector<std::string>{});
    }
};

std::string text_of(const device::reply& r)
{
    std::string out;
    for (size_t i = 0; i + 1 < r.output.size(); i += 2)
        out += char(r.output[i]);
    return out;
}

// A text command through a fresh handle: the reply, or "" when it failed.
std::string command(const std::filesystem::path& root, std::u16string_view line)
{
    std::shared_ptr<device::client_handle> h;
    if (device::client_handle::open(root, u"korvalune$d", h) != nt::status::success)
        return "";
    device::reply r = h->call(code_text, line.data(), uint32_t(line.size() * 2), 1u << 20);
    return r.status == nt::status::success ? text_of(r) : "";
}

TEST(nthost_stop, the_unload_event_reaches_a_program_that_still_holds_it)
{
    driver_machine m;
    ASSERT_TRUE(m.host->wait_for_line("nthost: ready")) << m.host->all_output();

    win::handle device = win::open_device(u"\\\\.\\Korvalune$d", true);
    ASSERT_NE(device, win::invalid_handle_value);
    win::handle unload_event = win::create_event(nullptr, true, false, nullptr);
    uint8_t block[shared::call_block_size] = {};
    const uint32_t op = shared::call_reference_event;
    std::memcpy(block, &op, 4);
    std::memcpy(block + shared::call_name_offset, "unload_event", 12);
    const uint64_t value = uint64_t(uintptr_t(unload_event));
    std::memcpy(block + shared::call_value_offset, &value, 8);
    uint32_t bytes = 0;
    ASSERT_TRUE(shared::ku_device_io_control(device, code_ku_call, block, sizeof block, block, sizeof block, &bytes));
    ASSERT_EQ(shared::bound_event_count(), 1u);
    EXPECT_EQ(win::wait_for_single_object(unload_event, 0), win::wait_timeout);

    // The handle stays open across the stop: the driver's unload sets the
    // event while its holder is there to see it.
    ::kill(m.host->process_id(), SIGTERM);
    EXPECT_EQ(win::wait_for_single_object(unload_event, 60'000), win::wait_object_0);
    EXPECT_EQ(m.host->wait_for_end(), 0) << m.host->all_output();
    EXPECT_NE(m.host->all_output().find(unloaded_clean), std::string::npos) << m.host->all_output();
    // The stop names the client whose handle keeps the device.
    EXPECT_NE(m.host->all_output().find("is still open in process " + std::to_string(getpid()) + " ("),
              std::string::npos)
        << m.host->all_output();

    // The driver is gone: the handle's calls fail, nothing hangs.
    EXPECT_FALSE(win::device_io_control(device, code_nop, nullptr, 0, nullptr, 0, &bytes, nullptr));
    win::close_handle(device);
    win::close_handle(unload_event);
}

// A peer that speaks the frames itself, as a hostile or broken one would.
class raw_peer {
public:
    explicit raw_peer(const std::filesystem::path& root)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A send waits for a server that reads no more, but not for ever.
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = device::socket_path(root, u"korvalune$d").string();
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        device::reply_header h{};
        ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             recv(fd, &h, sizeof h, MSG_WAITALL) == ssize_t(sizeof h) && h.status == 0;
    }
    ~raw_peer() { ::close(fd); }
    raw_peer(const raw_peer&) = delete;
    raw_peer& operator=(const raw_peer&) = delete;

    // Sends the header of a text command and the first `sent` bytes of it.
    void send_command(uint32_t id, std::u16string_view line, size_t sent, uint32_t capacity = 1u << 20)
    {
        device::request_header h{device::request_magic, id, code_text, uint32_t(line.size() * 2), capacity, 0};
        std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
        bytes.append(reinterpret_cast<const char*>(line.data()), std::min(sent, line.size() * 2));
        (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    bool ok = false;

private:
    int fd = -1;
};

std::u16string repeated(std::u16string_view one, int times)
{
    std::u16string out;
    for (int i = 0; i < times; ++i) {
        out += one;
        out += u';';
    }
    return out;
}

TEST(nthost_clients, many_at_once_leave_the_driver_answering_and_unloading_clean)
{
    driver_machine m;
    ASSERT_TRUE(m.host->wait_for_line("nthost: ready")) << m.host->all_output();
    const std::filesystem::path root = m.root.path();
    const std::u16string long_list = repeated(u"@gset latency", 400);
    const std::u16string short_line = u"gset latency";

    std::atomic<int> failures{0};
    // Each client misbehaves in its own way, a bounded number of times.
    auto long_lists = [&] {
        std::shared_ptr<device::client_handle> h;
        if (device::client_handle::open(root, u"korvalune$d", h) != nt::status::success) {
            ++failures;
            return;
        }
        for (int i = 0; i < 20; ++i) {
            device::reply r = h->call(code_text, long_list.data(), uint32_t(long_list.size() * 2), 1u << 20);
            if (r.status != nt::status::success || text_of(r).find("latency = 2\n") != 0)
                ++failures;
        }
    };
    auto many_pending = [&] {
        std::shared_ptr<device::client_handle> h;
        if (device::client_handle::open(root, u"korvalune$d", h) != nt::status::success) {
            ++failures;
            return;
        }
        // Far more requests at once than the server takes from one handle.
        std::atomic<int> done{0};
        for (int i = 0; i < 300; ++i)
            if (!h->submit(code_text, short_line.data(), uint32_t(short_line.size() * 2), 4096,
                           [&](device::reply& r) {
                               if (r.status != nt::status::success || text_of(r) != "latency = 2\n")
                                   ++failures;
                               ++done;
                           }))
                ++failures;
        device::reply last = h->call(code_nop, nullptr, 0, 0);
        if (last.status != nt::status::success)
            ++failures;
        h->close();
    };
    auto half_frames = [&] {
        for (int i = 0; i < 10; ++i) {
            raw_peer p(root);
            if (!p.ok)
                ++failures;
            p.send_command(1, long_list, 100);   // leaves with the frame half sent
        }
    };
    auto never_reads = [&] {
        raw_peer p(root);
        if (!p.ok)
            ++failures;
        for (uint32_t id = 1; id <= 200; ++id)
            p.send_command(id, long_list, long_list.size() * 2);
    };
    auto leave_mid_request = [&] {
        for (int i = 0; i < 20; ++i) {
            std::shared_ptr<device::client_handle> h;
            if (device::client_handle::open(root, u"korvalune$d", h) != nt::status::success) {
                ++failures;
                continue;
            }
            h->submit(code_text, long_list.data(), uint32_t(long_list.size() * 2), 1u << 20, [](device::reply&) {});
            h->close();   // before the reply
        }
    };
    auto open_close = [&] {
        for (int i = 0; i < 30; ++i)
            if (command(root, short_line) != "latency = 2\n")
                ++failures;
    };

    const std::function<void()> jobs[] = {long_lists, many_pending, half_frames, never_reads, leave_mid_request,
                                          open_close};
    std::vector<std::thread> clients;
    for (int twice = 0; twice < 2; ++twice)
        for (const auto& job : jobs)
            clients.emplace_back(job);
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(failures.load(), 0);

    // Afterwards the driver answers as before and unloads with nothing left.
    EXPECT_EQ(command(root, short_line), "latency = 2\n");
    EXPECT_EQ(m.host->stop(SIGTERM), 0) << m.host->all_output();
    EXPECT_NE(m.host->all_output().find(unloaded_clean), std::string::npos) << m.host->all_output();
}

// nthost's resident memory now, in KiB (0 when it cannot be read).
long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    long kib = 0;
    while (status >> word)
        if (word == "VmRSS:" && (status >> kib))
            break;
    return kib;
}

// A process of user `uid` that opens up to `handles` handles of the control
// device and sends on each, as far as the server takes them, text commands
// whose replies are long and whose output room is the largest a request may
// declare; it never reads a reply. It reports how many handles it got and
// holds them until it is released.
class never_reading_user {
public:
    never_reading_user(const std::filesystem::path& root, uint32_t uid, int handles, std::u16string_view command)
        : child(device::socket_path(root, u"korvalune$d"), uid,
                [handles, command](const device_test::user_child& self, int report, int) {
                    std::string frame(sizeof(device::request_header), '\0');
                    frame.append(reinterpret_cast<const char*>(command.data()), command.size() * 2);
                    int got = 0;
                    for (int i = 0; i < handles; ++i) {
                        const int fd = self.connect_here();
                        device::reply_header h{};
                        if (fd < 0 || recv(fd, &h, sizeof h, MSG_WAITALL) != ssize_t(sizeof h) || h.status != 0) {
                            ::close(fd);
                            continue;
                        }
                        ++got;
                        for (uint32_t id = 1; id <= 256; ++id) {
                            const device::request_header r{device::request_magic, id, code_text,
                                                           uint32_t(command.size() * 2), device::max_transfer, 0};
                            std::memcpy(frame.data(), &r, sizeof r);
                            // A frame the socket cannot take whole waits: the handle is full.
                            pollfd out{fd, POLLOUT, 0};
                            if (poll(&out, 1, 0) != 1 ||
                                send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
                                break;
                        }
                    }
                    (void)!write(report, &got, sizeof got);
                })
    {
        if (!child.read_report(&handles_held, sizeof handles_held))
            ADD_FAILURE() << "the process of user " << uid << " reported nothing";
    }
    // Lets the process end: its handles close.
    void release() { child.release(); }
    pid_t process_id() const { return child.process_id(); }

    int handles_held = 0;

private:
    device_test::user_child child;
};

// Waits until nthost's resident memory has stopped changing by more than a
// MiB between readings 200 ms apart, three times running (the server has
// taken what it takes), with a deadline that only ends a hang; the last
// reading.
long settled_kib(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    long last = resident_kib(pid);
    int steady = 0;
    while (steady < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long now = resident_kib(pid);
        steady = std::abs(now - last) <= 1024 ? steady + 1 : 0;
        last = now;
    }
    return last;
}

// A user of another uid opens its share of the handles from two processes
// and sends on each text commands with 2 MiB replies, never reading them.
// nthost's resident memory grows by no more than that user's share of the
// server's memory (64 MiB) and what the commands use on their way, root is
// served meanwhile, and the memory goes back once the user's handles close.
TEST(nthost_memory, a_user_that_never_reads_holds_its_share_and_gives_it_back)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "processes of other users need root to start them";
    // The sanitizer keeps freed blocks back from reuse up to its quarantine
    // (256 MiB unless told): a small one, so that what is measured is what
    // nthost holds, not what the sanitizer holds back for it.
    const char* before_options = std::getenv("ASAN_OPTIONS");
    const std::string saved = before_options ? before_options : "";
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
    driver_machine m;
    if (before_options)
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(m.host->wait_for_line("nthost: ready")) << m.host->all_output();
    const pid_t host = m.host->process_id();
    const std::u16string long_reply = repeated(u"@gset", 900);
    // Its reply fills a room of 1 MiB (and would go on).
    ASSERT_EQ(command(m.root.path(), long_reply).size() * 2, size_t(1) << 20);
    // Root's own round of the same commands first: what nthost keeps of its
    // own from then on is in the reading before.
    for (int i = 0; i < 8; ++i)
        command(m.root.path(), long_reply);
    const long before = settled_kib(host);

    constexpr int rounds = 2;
    for (int round = 0; round < rounds; ++round) {
        never_reading_user first(m.root.path(), 65534, 64, long_reply);
        never_reading_user second(m.root.path(), 65534, 64, long_reply);
        EXPECT_EQ(first.handles_held + second.handles_held, 96);   // the user's share of the handles
        const long during = settled_kib(host);
        EXPECT_LT(during - before, 64 * 1024 + 48 * 1024)
            << "round " << round << ": " << before << " KiB before, " << during << " KiB with the user";
        // Root is served all the while.
        EXPECT_EQ(command(m.root.path(), u"gset latency"), "latency = 2\n") << "round " << round;
        // The second holds the first's release end (it was forked after it).
        const pid_t user_processes[] = {first.process_id(), second.process_id()};
        second.release();
        first.release();
        // Every handle of theirs has closed in the driver: it lists neither
        // process among its openers.
        auto still_listed = [&] {
            const std::string openers = command(m.root.path(), u"openby");
            return std::any_of(std::begin(user_processes), std::end(user_processes), [&](pid_t p) {
                return openers.find(" (" + std::to_string(p) + ")\n") != std::string::npos;
            });
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (still_listed() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(still_listed()) << "round " << round;
        const long after = settled_kib(host);
        EXPECT_LT(after - before, 24 * 1024)
            << "round " << round << ": " << before << " KiB before, " << after << " KiB after the user left";
        std::cout << "round " << round << ": nthost's resident memory " << before << " KiB before, " << during
                  << " KiB with the user, " << after << " KiB after\n";
    }
    EXPECT_EQ(m.host->stop(SIGTERM), 0) << m.host->all_output();
    EXPECT_NE(m.host->all_output().find(unloaded_clean), std::string::npos) << m.host->all_output();
}

}  // namespace
