// shares_sharer_test.cpp: the kernel-user table through the control device
// and the programs' named call: malformed and unknown requests, memory
// shares mapped once per process, the ring queue opened, fed, released and
// opened again, one holder at a time for a queue or an event (another
// process is refused, and may open it once the holder has gone), events in
// both directions, callbacks, and the unload shutdown.
#include "driver/control/kernel_user_sharer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/control/sh_event.h"
#include "driver/control/sh_queue.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/tests/shares_fixture.h"
#include "platform/shared/memory.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"

namespace {

using shares_test::call_block;
using shares_test::program;
using ks = kernel_user_sharer;

// The table with the driver's queue, one event and the first port record.
struct sharer_fixture : ::testing::Test {
    machine::test_root root;
    kernel_user_sharer sharer;
    shares_test::shares_device drv{sharer};
    device::server srv{root.path()};
    sh_queue* ping_q = sharer.create_queue_share("ping_q");
    cl::sh_event* ping_event = sharer.create_event_share("ping_event");
    shared_stat_info* stat0 = shared_stat_info::create(0, &sharer);

    void SetUp() override
    {
        ASSERT_NE(ping_q, nullptr);
        ASSERT_NE(ping_event, nullptr);
        ASSERT_NE(stat0, nullptr);
        stat0->take_for_port(false, false);
    }
    void TearDown() override
    {
        delete stat0;
        sharer.shutdown();
    }
    size_t views(const char* name)
    {
        ks::ku_info info;
        return sharer.query(name, info) ? info.views.size() : 0;
    }
};

TEST_F(sharer_fixture, short_and_unknown_requests)
{
    program p;
    ku_call_block b = call_block(ks::op_map, "stat_info0");
    uint32_t bytes = 0;
    // 87 bytes either way: refused, nothing done.
    EXPECT_FALSE(win::device_io_control(p.device, ku_call_ioctl, &b, 87, &b, 88, &bytes, nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_insufficient_buffer);
    EXPECT_FALSE(win::device_io_control(p.device, ku_call_ioctl, &b, 88, &b, 87, &bytes, nullptr));
    EXPECT_EQ(views("stat_info0"), 0u);

    struct row {
        const char* what;
        ku_call_block block;
        uint64_t reply_value;
    } rows[] = {
        {"operation 9", call_block(9, "stat_info0", 77), 77},
        {"map of an unknown name", call_block(ks::op_map, "stat_info99", 77), 0},
        {"open of an unknown queue", call_block(ks::op_open_queue, "no_q", 0x10000), 0x10000},
        {"map of a queue", call_block(ks::op_map, "ping_q", 77), 0},
        {"open of a memory share", call_block(ks::op_open_queue, "stat_info0", 0x10000), 0x10000},
        {"signal of an event", call_block(ks::op_signal, "ping_event", 5), 5},
        {"call of a queue", call_block(ks::op_call, "ping_q", 5, 6), 5},
        {"release of an unknown name", call_block(ks::op_release_map, "nothing", 5), 5},
    };
    for (row& r : rows) {
        ASSERT_TRUE(p.call(r.block)) << r.what;
        EXPECT_EQ(r.block.call_value, r.reply_value) << r.what;
    }
    EXPECT_FALSE(ping_q->is_open());
    EXPECT_EQ(views("stat_info0"), 0u);

    // A name that fills the whole field without a NUL is read within it.
    ku_call_block full = call_block(ks::op_map, std::string(68, 's'), 77);
    ASSERT_TRUE(p.call(full));
    EXPECT_EQ(full.call_value, 0u);
}

TEST_F(sharer_fixture, a_port_record_is_mapped_once_per_process)
{
    program p;
    const uint64_t a = p.map(ks::op_map, "stat_info0");
    ASSERT_NE(a, 0u);
    ku_call_block tray = call_block(ks::op_map, "stat_info0");
    ASSERT_TRUE(p.call(tray, ku_call_ioctl_tray));   // the tray program's code, served alike
    EXPECT_EQ(tray.call_value, a);
    EXPECT_EQ(views("stat_info0"), 1u);

    const auto* mapped = reinterpret_cast<const stat_info*>(uintptr_t(a));
    EXPECT_EQ(mapped->size, 2328u);
    stat0->record->rx_speed = 12345;
    EXPECT_EQ(mapped->rx_speed, 12345);

    ku_call_block release = call_block(ks::op_release_map, "stat_info0");
    ASSERT_TRUE(p.call(release));
    EXPECT_EQ(views("stat_info0"), 0u);
    EXPECT_EQ(p.map(ks::op_map, "stat_info0") != 0, true);   // and again
}

TEST_F(sharer_fixture, a_failed_mapping_replies_0)
{
    struct no_mapping final : shared::memory_faults {
        bool fail_mapping(uint32_t) override { return true; }
    } f;
    shared::memory_faults* old = shared::set_memory_faults(&f);
    program p;
    EXPECT_EQ(p.map(ks::op_map, "stat_info0", 77), 0u);
    EXPECT_EQ(views("stat_info0"), 0u);
    shared::set_memory_faults(old);
}

TEST_F(sharer_fixture, ping_q_opens_once_and_carries_records)
{
    program p;
    const auto before = shared::query_shareable_usage();
    const uint64_t a = p.map(ks::op_open_queue, "ping_q", 0x10000);
    ASSERT_NE(a, 0u);
    EXPECT_TRUE(ping_q->is_open());
    EXPECT_EQ(ping_q->size(), 0x10000u);
    const auto opened = shared::query_shareable_usage();
    EXPECT_EQ(opened.blocks, before.blocks + 1);
    // Opened again by the same program: the same area, nothing allocated.
    EXPECT_EQ(p.map(ks::op_open_queue, "ping_q", 0x10000), a);
    EXPECT_EQ(shared::query_shareable_usage().blocks, opened.blocks);

    const char record[48] = "ping request";
    {
        cl::mutex_auto guard(&ping_q->lock);
        EXPECT_TRUE(sh_queue_put(*ping_q, record, sizeof record, false));
    }
    auto* area = reinterpret_cast<uint8_t*>(uintptr_t(a));
    uint32_t write_position;
    std::memcpy(&write_position, area, 4);
    EXPECT_EQ(write_position, 48u);
    EXPECT_STREQ(reinterpret_cast<const char*>(area + 8), "ping request");

    // Released by its holder: closed, freed, and a later open gets a fresh area.
    ku_call_block release = call_block(ks::op_release_queue, "ping_q");
    ASSERT_TRUE(p.call(release));
    EXPECT_FALSE(ping_q->is_open());
    EXPECT_EQ(shared::query_shareable_usage().blocks, before.blocks);
    {
        cl::mutex_auto guard(&ping_q->lock);
        EXPECT_FALSE(sh_queue_put(*ping_q, record, sizeof record, true));
        EXPECT_TRUE(ping_q->backlog.empty());
    }
    const uint64_t again = p.map(ks::op_open_queue, "ping_q", 0x10000);
    ASSERT_NE(again, 0u);
    std::memcpy(&write_position, reinterpret_cast<uint8_t*>(uintptr_t(again)), 4);
    EXPECT_EQ(write_position, 0u);
}

TEST_F(sharer_fixture, queue_sizes_that_are_no_power_of_two_in_range_are_refused)
{
    program p;
    for (uint64_t size : {uint64_t(0), uint64_t(1000), uint64_t(8), uint64_t(1) << 30}) {
        ku_call_block b = call_block(ks::op_open_queue, "ping_q", size);
        EXPECT_FALSE(p.call(b)) << size;
        EXPECT_FALSE(ping_q->is_open()) << size;
    }
    EXPECT_NE(p.map(ks::op_open_queue, "ping_q", 0x10000), 0u);   // not held by the refused ones
}

TEST_F(sharer_fixture, a_queue_whose_area_cannot_be_made_stays_closed)
{
    struct no_memory final : shared::memory_faults {
        bool fail_allocation(size_t) override { return true; }
    } f;
    shared::memory_faults* old = shared::set_memory_faults(&f);
    program p;
    ku_call_block b = call_block(ks::op_open_queue, "ping_q", 0x10000);
    EXPECT_FALSE(p.call(b));
    EXPECT_FALSE(ping_q->is_open());
    shared::set_memory_faults(old);
    EXPECT_NE(p.map(ks::op_open_queue, "ping_q", 0x10000), 0u);
}

// The child's steps, reported through its exit code.
int child_maps_and_opens(int ready_fd, int go_fd)
{
    program c;
    const uint64_t record = c.map(ks::op_map, "stat_info0");
    if (!record)
        return 1;
    if (reinterpret_cast<const stat_info*>(uintptr_t(record))->size != 2328)
        return 2;
    if (!c.map(ks::op_open_queue, "ping_q", 0x10000))
        return 3;
    win::handle ev = win::create_event(nullptr, true, false, nullptr);
    ku_call_block reg = call_block(ks::op_reference_event, "ping_event", uint64_t(uintptr_t(ev)));
    if (!c.call(reg))
        return 4;
    char x = 1;
    if (write(ready_fd, &x, 1) != 1 || read(go_fd, &x, 1) != 1)
        return 5;
    return 0;   // the process ends holding all of it
}

// The child's side, in its own image; it runs only when started by the
// test below with the two pipe ends in its environment.
constexpr const char* child_env = "KORVALUNE_SHARER_CHILD";

TEST(sharer_child, maps_and_opens)
{
    const char* fds = std::getenv(child_env);
    if (!fds)
        GTEST_SKIP() << "the child of one_process_at_a_time_holds_the_queue_and_the_event";
    int ready_fd = -1, go_fd = -1;
    if (std::sscanf(fds, "%d,%d", &ready_fd, &go_fd) != 2)
        _exit(101);
    _exit(child_maps_and_opens(ready_fd, go_fd));
}

TEST_F(sharer_fixture, one_process_at_a_time_holds_the_queue_and_the_event)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the thread sanitizer does not run a child that starts threads after fork";
#endif
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    // The child runs as a fresh image of this test program: a forked copy of
    // this process would inherit locks that its other threads (the device
    // server's, the sanitizer's) held at the fork, and could hang on them.
    // Everything it needs is made before the fork.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(child_env) + "=" + std::to_string(ready[1]) + "," + std::to_string(go[0]));
    std::vector<char*> env;
    for (std::string& t : env_text) env.push_back(t.data());
    env.push_back(nullptr);
    char name[] = "shares_child";
    char filter[] = "--gtest_filter=sharer_child.maps_and_opens";
    char* argv[] = {name, filter, nullptr};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execve("/proc/self/exe", argv, env.data());
        _exit(100);
    }
    // Only the child writes "ready": a child that dies ends the read.
    close(ready[1]);
    close(go[0]);
    char x = 0;
    ASSERT_EQ(read(ready[0], &x, 1), 1);

    {
        program p;
        // The record: a view of its own, not the child's address.
        const uint64_t mine = p.map(ks::op_map, "stat_info0");
        ASSERT_NE(mine, 0u);
        EXPECT_EQ(reinterpret_cast<const stat_info*>(uintptr_t(mine))->size, 2328u);
        EXPECT_EQ(views("stat_info0"), 2u);
        // The queue and the event: refused while the child holds them.
        ku_call_block q = call_block(ks::op_open_queue, "ping_q", 0x10000);
        EXPECT_FALSE(p.call(q));
        EXPECT_EQ(win::get_last_error(), win::error_sharing_violation);
        win::handle ev = win::create_event(nullptr, true, false, nullptr);
        ku_call_block reg = call_block(ks::op_reference_event, "ping_event", uint64_t(uintptr_t(ev)));
        EXPECT_FALSE(p.call(reg));
        // A release by a process that does not hold the queue changes nothing.
        ku_call_block release = call_block(ks::op_release_queue, "ping_q");
        EXPECT_TRUE(p.call(release));
        EXPECT_TRUE(ping_q->is_open());
        win::close_handle(ev);
    }
    drv.wait_last_closes(1);   // this process's handle

    ASSERT_EQ(write(go[1], &x, 1), 1);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    drv.wait_last_closes(2);   // the child's handle went with it
    EXPECT_FALSE(ping_q->is_open());
    EXPECT_FALSE(ping_event->holds_event());
    EXPECT_EQ(views("stat_info0"), 0u);

    program after;
    EXPECT_NE(after.map(ks::op_open_queue, "ping_q", 0x10000), 0u);
    close(ready[0]);
    close(go[1]);
}

TEST_F(sharer_fixture, an_event_share_carries_sets_both_ways)
{
    program p;
    EXPECT_FALSE(ping_event->wait_ms(0));   // nothing held: nothing happens
    win::handle ev = win::create_event(nullptr, true, false, nullptr);
    ku_call_block reg = call_block(ks::op_reference_event, "ping_event", uint64_t(uintptr_t(ev)));
    ASSERT_TRUE(p.call(reg));
    ASSERT_TRUE(ping_event->holds_event());

    ping_event->set();
    EXPECT_EQ(win::wait_for_single_object(ev, win::infinite), win::wait_object_0);
    EXPECT_TRUE(ping_event->wait_ms(0xFFFFFFFF));
    ping_event->reset();
    EXPECT_FALSE(ping_event->wait_ms(0));
    shared::set_shared_event(ev);   // the program sets it: the driver sees it
    EXPECT_TRUE(ping_event->wait_ms(0));

    // A handle that is no event of the program: the share holds none.
    ku_call_block bad = call_block(ks::op_reference_event, "ping_event", 0x1234);
    ASSERT_TRUE(p.call(bad));
    EXPECT_FALSE(ping_event->holds_event());
    ASSERT_TRUE(p.call(reg));
    ku_call_block release = call_block(ks::op_release_event, "ping_event");
    ASSERT_TRUE(p.call(release));
    EXPECT_FALSE(ping_event->holds_event());
    EXPECT_EQ(ping_event->handle(), nullptr);
    win::close_handle(ev);
}

struct callback_log {
    std::vector<std::string> calls;
    std::vector<uint8_t> caller_bytes;
};

void on_signal(void* context)
{
    static_cast<callback_log*>(context)->calls.push_back("signal");
}

void on_data(void* context, uint64_t value, uint32_t aux)
{
    auto* log = static_cast<callback_log*>(context);
    log->calls.push_back(std::string("data ") + (value ? "v " : "0 ") + std::to_string(aux));
    log->caller_bytes.assign(aux, 0);
    if (aux && !shared::copy_from_caller(value, aux, log->caller_bytes.data()))
        log->caller_bytes.clear();
}

TEST_F(sharer_fixture, callbacks_run_on_request_and_at_their_cleanup)
{
    callback_log log;
    sharer.add_signal_callback("set_bind_event", on_signal, &log, false);
    sharer.add_signal_callback("event5", on_signal, &log, true);
    sharer.add_data_callback("ping_register", on_data, &log, true);
    {
        program p;
        ku_call_block s = call_block(ks::op_signal, "set_bind_event");
        ASSERT_TRUE(p.call(s));
        const uint16_t id = 0x1234;
        ku_call_block d = call_block(ks::op_call, "ping_register", uint64_t(uintptr_t(&id)), 0x100000002ull);
        ASSERT_TRUE(p.call(d));
        ASSERT_EQ(log.caller_bytes.size(), 2u);   // the program's value, read from its memory
        EXPECT_EQ(log.caller_bytes[0] | log.caller_bytes[1] << 8, 0x1234);
    }
    // The last close releases signal callbacks (only event5 asks to be
    // called), not data callbacks.
    drv.wait_last_closes(1);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"signal", "data v 2", "signal"}));

    log.calls.clear();
    program p;
    ku_call_block release = call_block(ks::op_release_event, "ping_register");
    ASSERT_TRUE(p.call(release));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"data 0 0"}));
    log.calls.clear();
    sharer.shutdown();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"signal", "data 0 0"}));
}

TEST_F(sharer_fixture, shutdown_releases_everything_and_ends_removals)
{
    program p;
    const uint64_t record = p.map(ks::op_map, "stat_info0");
    ASSERT_NE(p.map(ks::op_open_queue, "ping_q", 0x10000), 0u);
    const auto before = shared::query_shareable_usage();
    sharer.shutdown();
    ks::ku_info info;
    EXPECT_FALSE(sharer.query("stat_info0", info));
    EXPECT_EQ(shared::query_shareable_usage().blocks, before.blocks - 1);   // the queue's area
    sharer.remove_share("stat_info0", 0);   // returns at once
    EXPECT_EQ(sharer.create_share("late", ks::kind_event), nullptr);
    // The program's view of the record stays readable.
    EXPECT_EQ(reinterpret_cast<const stat_info*>(uintptr_t(record))->size, 2328u);
    EXPECT_EQ(p.map(ks::op_map, "stat_info0"), 0u);
}

TEST(kernel_user_sharer, creation_makes_one_object_per_name)
{
    kernel_user_sharer s;
    sh_queue* q = s.create_queue_share("ping_q");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(s.create_queue_share("ping_q"), q);
    s.process_cleanup(0, true, false);   // released: in_use is cleared
    EXPECT_EQ(s.create_queue_share("ping_q"), q);
    EXPECT_EQ(s.create_event_share("ping_q"), nullptr);   // names are unique across kinds
    s.add_data_callback("tcpview", on_data, nullptr, false);
    ks::ku_info info;
    ASSERT_TRUE(s.query("tcpview", info));
    EXPECT_EQ(info.share_kind, ks::kind_data);
    EXPECT_EQ(info.owner_pid, 0u);
}

TEST(kernel_user_sharer, the_global_table_lives_from_its_initialiser_to_the_exit_list)
{
    EXPECT_EQ(global_sharer(), nullptr);
    kernel_user_sharer_init();
    ASSERT_NE(global_sharer(), nullptr);
    EXPECT_NE(global_sharer()->create_event_share("unload_event"), nullptr);
    rt::run_exit_callbacks();
    EXPECT_EQ(global_sharer(), nullptr);
}

}  // namespace
