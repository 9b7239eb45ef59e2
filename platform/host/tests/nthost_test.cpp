// nthost_test.cpp: nthost with the real driver under its users: the driver's
// unload runs while a program still holds its handle and its "unload_event",
// and many clients at once (long command lists, frames sent by halves,
// clients that never read, clients that leave in the middle of a request)
// leave the driver answering and unloading with nothing outstanding.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/module/tests/driver_start_install.h"
#include "driver/module/tests/nthost_process.h"
#include "platform/device/client.h"
#include "platform/device/protocol.h"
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

}  // namespace
