// user_calls_test.cpp: the named call from the user side against a small
// in-process driver: a memory view is mapped once and its address filled in,
// an event handle is bound to the driver's event in both directions, a data
// call carries the bytes it points at, and a release takes the view back.
#include "platform/shared/user_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/device/server.h"
#include "platform/machine/test_root.h"
#include "platform/device/test_device.h"
#include "platform/nt/io.h"
#include "platform/shared/event_object.h"
#include "platform/shared/memory.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace {

constexpr uint32_t code_call = 0x80002000;

// Plays the driver: one shareable block under "blk", the last referenced
// event, the bytes of the last data call.
struct share_device {
    // The lambda captures this and hands each request to call(), so the share_device must stay at
    // one address while it is served.
    device::test_device served{u"Share$d", [this](nt::irp* r) { return call(r); }};
    uint8_t* block = nullptr;
    std::mutex lock;
    std::shared_ptr<shared::event_object> event;
    nt::status event_status = nt::status::success;
    std::vector<uint8_t> call_bytes;

    share_device()
    {
        block = static_cast<uint8_t*>(shared::allocate_shareable(4096));
    }
    ~share_device() { shared::free_shareable(block); }

    nt::status call(nt::irp* r)
    {
        // The fixed offsets rely on a request of at least 88 bytes, which every test sends as a
        // whole call_block.
        uint8_t* b = r->system_buffer.data();
        uint32_t op;
        uint64_t value, aux;
        std::memcpy(&op, b, 4);
        std::memcpy(&value, b + 72, 8);
        std::memcpy(&aux, b + 80, 8);
        // The user side writes a view address into the reply only when at least 88 bytes come
        // back.
        r->information = 88;
        std::lock_guard<std::mutex> g(lock);
        if (op == shared::call_map) {
            // Starting 100 bytes in shows that the offset survives: ku_device_io_control adds its
            // own mapping base to the value returned here, so the program gets the address of
            // block[100].
            shared::mdl* m = shared::allocate_mdl(block + 100, 200);
            uint64_t a = 0;
            shared::map_to_requester(m, r, &a);
            shared::free_mdl(m);
            std::memcpy(b + 72, &a, 8);
        } else if (op == shared::call_reference_event) {
            // The outcome is kept in event_status while the request itself succeeds, so a test can
            // tell a refused handle from a failed call.
            event_status = shared::reference_event_by_handle(value, r, event);
        } else if (op == shared::call_data) {
            call_bytes.assign(uint32_t(aux), 0);
            // The user side appends a header with address and length, then the bytes, right after
            // the 88-byte block; hence the 88.
            shared::caller_memory_scope scope(r, 88);
            if (!shared::copy_from_caller(value, uint32_t(aux), call_bytes.data()))
                call_bytes.clear();
        }
        return nt::status::success;
    }
};

// The fields fall at 0, 4, 72 and 80 without padding, since 4 + 68 = 72 is already a multiple of
// 8.
struct call_block {
    uint32_t op = 0;
    char name[68] = {};
    uint64_t value = 0;
    uint64_t aux = 0;
};
static_assert(sizeof(call_block) == 88);

call_block make(uint32_t op, const char* name, uint64_t value = 0, uint64_t aux = 0)
{
    call_block b;
    b.op = op;
    // Copying at most 67 characters leaves the last byte of the zeroed array as the terminator.
    std::strncpy(b.name, name, sizeof b.name - 1);
    b.value = value;
    b.aux = aux;
    return b;
}

struct user_fixture : ::testing::Test {
    // Members are built in this order: the server needs the root's path, and opening the device
    // needs both driver and server in place.
    machine::test_root root;
    share_device drv;
    device::server srv{root.path()};
    win::handle h = win::open_device(u"\\\\.\\share$d", true);

    void SetUp() override { ASSERT_NE(h, win::invalid_handle_value); }
    void TearDown() override { win::close_handle(h); }
    bool call(call_block& b)
    {
        uint32_t bytes = 0;
        // The same block is input and output, so the reply overwrites it and the tests read the
        // result from b.value.
        return shared::ku_device_io_control(h, code_call, &b, sizeof b, &b, sizeof b, &bytes);
    }
};

TEST_F(user_fixture, a_view_is_mapped_once_and_its_address_filled_in)
{
    // Views are kept in process-wide state, so the test compares against a starting count.
    const uint32_t views = shared::mapped_view_count();
    call_block a = make(shared::call_map, "blk"), b = a;
    ASSERT_TRUE(call(a));
    // The second call finds the view by device and inode, and "blk" is already linked to it, so
    // its name count stays 1 and a single release unmaps it.
    ASSERT_TRUE(call(b));
    ASSERT_NE(a.value, 0u);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(shared::mapped_view_count(), views + 1);
    auto* user = reinterpret_cast<uint8_t*>(uintptr_t(a.value));
    drv.block[100] = 0x77;   // the driver's write is what the program reads
    EXPECT_EQ(user[0], 0x77);

    call_block release = make(shared::call_release_map, "blk");
    // The driver does nothing for this operation; its success alone makes the user side drop the
    // name and unmap, after which user must not be used.
    ASSERT_TRUE(call(release));
    EXPECT_EQ(shared::mapped_view_count(), views);
}

TEST_F(user_fixture, a_bound_event_carries_sets_both_ways)
{
    win::handle ev = win::create_event(nullptr, true, false, nullptr);
    call_block b = make(shared::call_reference_event, "ev", uint64_t(uintptr_t(ev)));
    ASSERT_TRUE(call(b));
    EXPECT_EQ(b.value, uint64_t(uintptr_t(ev)));   // the block comes back as sent
    ASSERT_EQ(drv.event_status, nt::status::success);
    EXPECT_EQ(shared::bound_event_count(), 1u);

    drv.event->set();   // the driver sets: the program's wait ends
    // The set reaches ev through the watch on the driver's event, so the test waits for it.
    EXPECT_EQ(win::wait_for_single_object(ev, win::infinite), win::wait_object_0);
    drv.event->reset();
    shared::set_shared_event(ev);   // the program sets: the driver sees it at once
    // No wait is needed here, because set_shared_event sets the shared descriptor itself before it
    // returns.
    EXPECT_TRUE(drv.event->is_set());
    shared::reset_shared_event(ev);
    EXPECT_FALSE(drv.event->is_set());

    // Bindings are released by name, so the block needs no handle.
    call_block release = make(shared::call_release_event, "ev");
    ASSERT_TRUE(call(release));
    EXPECT_EQ(shared::bound_event_count(), 0u);
    win::close_handle(ev);
}

TEST_F(user_fixture, only_event_handles_reach_the_driver)
{
    for (uint64_t bad : {uint64_t(0), uint64_t(0x1234), uint64_t(uintptr_t(h))}) {   // h: a device, no event
        call_block b = make(shared::call_reference_event, "ev", bad);
        ASSERT_TRUE(call(b));
        // The request carried 0 in place of the bad handle; the user side puts the caller's value
        // back into the reply.
        EXPECT_EQ(b.value, bad);
        EXPECT_EQ(drv.event_status, nt::status::invalid_handle) << bad;
    }
    EXPECT_EQ(shared::bound_event_count(), 0u);
}

TEST_F(user_fixture, a_data_call_carries_the_bytes_it_points_at)
{
    const uint16_t id = 0x4321;
    call_block b = make(shared::call_data, "ping_register", uint64_t(uintptr_t(&id)), 2);
    ASSERT_TRUE(call(b));
    ASSERT_EQ(drv.call_bytes.size(), 2u);
    // Low byte first: 0x21 | 0x43 << 8 gives 0x4321.
    EXPECT_EQ(drv.call_bytes[0] | drv.call_bytes[1] << 8, 0x4321);

    call_block bad = make(shared::call_data, "ping_register", 16, 2);   // no memory there
    // The user side cannot read address 16, so it sends the bare block; the call succeeds and the
    // driver's copy fails, clearing the two bytes left from before.
    ASSERT_TRUE(call(bad));
    EXPECT_TRUE(drv.call_bytes.empty());
}

TEST_F(user_fixture, an_overlapped_call_is_complete_on_return)
{
    win::overlapped ov;
    ov.event = win::create_event(nullptr, true, false, nullptr);
    call_block b = make(shared::call_map, "blk");
    uint32_t bytes = 0;
    ASSERT_TRUE(shared::ku_device_io_control(h, code_call, &b, sizeof b, &b, sizeof b, &bytes, &ov));
    // A zero timeout passes only if the event was already set when the call returned.
    EXPECT_EQ(win::wait_for_single_object(ov.event, 0), win::wait_object_0);
    EXPECT_TRUE(win::get_overlapped_result(h, &ov, &bytes, false));
    EXPECT_EQ(bytes, 88u);
    // Without this release the view would outlive the test in the process-wide state.
    call_block release = make(shared::call_release_map, "blk");
    call(release);
    win::close_handle(ov.event);
}

}  // namespace
