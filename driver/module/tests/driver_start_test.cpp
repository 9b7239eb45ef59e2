// driver_start_test.cpp: the driver's start as the loader runs it: the filter
// and the control device registered with their names and tables, the named
// shares, the information lines, the boot guard and the load log, a failed
// device registration, and an unload that leaves nothing behind.
#include "driver/module/driver_start.h"

#include <gtest/gtest.h>

#include "common/sysinfo/info_map.h"
#include "driver/ndis/filter_registration.h"
#include "driver/control/kernel_user_sharer.h"
#include "driver/control/sh_event.h"
#include "driver/module/tests/driver_start_fixture.h"
#include "platform/ndis/device.h"
#include "platform/ndis/filter_driver.h"
#include "platform/nt/clock.h"
#include "platform/nt/pool.h"
#include "platform/shared/event_object.h"

namespace {

using start_test::get_dword;
using start_test::get_text;
using start_test::service_key;
using start_test::started_driver;

// A default started_driver has already been started when its constructor returns, so the checks
// can read the registration tables at once. The size of the filter list is asserted, not just
// expected, because the lines below index its first entry.
TEST(driver_start, registers_the_filter_and_the_control_device)
{
    started_driver drv;
    std::vector<ndis::registered_filter> filters = ndis::registered_filters();
    ASSERT_EQ(filters.size(), 1u);
    const ndis::filter_driver_characteristics& c = filters[0].characteristics;
    EXPECT_EQ(c.friendly_name, u"Korvalune for faster Internet with Traffic Shaping");
    EXPECT_EQ(c.unique_name, u"{5B1D7C92-3E4A-4F60-9A2B-C8D417E60F35}");
    EXPECT_EQ(c.service_name, u"korvalune");
    EXPECT_EQ(c.major_ndis_version, 6);
    EXPECT_EQ(c.minor_ndis_version, 40) << "the machine runs Windows 10";
    EXPECT_EQ(c.major_driver_version, 13);
    EXPECT_EQ(c.minor_driver_version, 10);
    EXPECT_EQ(c.flags, 0u);
    // The driver object serves twice: as the owner of the filter and as the context pointer
    // registered with it.
    EXPECT_EQ(filters[0].driver, &drv.driver);
    EXPECT_EQ(filters[0].driver_context, &drv.driver);
    EXPECT_EQ(drv.driver.unload, Unload);
    EXPECT_TRUE(the_filter.ndis_630_or_later);

    nt::device_object* device = drv.device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, u"\\Device\\Korvalune$d");
    // In this descriptor P stops inherited entries, and the two entries give generic read and
    // write to the built-in administrators (BA) and to authenticated users (AU).
    EXPECT_EQ(ndis::device_sddl(the_filter.device_handle), u"D:P(A;;GRGW;;;BA)(A;;GRGW;;;AU)");
    for (uint32_t major = 0; major <= 26; ++major)
        EXPECT_TRUE(device->dispatch[major]) << major;
    EXPECT_FALSE(device->dispatch[27]) << "PnP is left to the system";

    // get_dword gives nullopt for a missing value or one that is not four bytes long, so comparing
    // with 0 also demands that the start left the value in the key.
    EXPECT_EQ(get_dword(service_key, u"dont_load"), 0u);
    EXPECT_FALSE(get_text(service_key, u"load_log"));
    EXPECT_EQ(cl::system_info("t1 timer_res"), u"Timer resolution is 15.625 msec (coarsest=15.625)\n");
    EXPECT_EQ(cl::system_info("f load_time"), u"Load time: 2026-01-01 00:00:00 (UTC+0)\n");
}

// The tick comes first, then the grant to the coarsest request, which is
// finer while another program holds 1 ms.
TEST(driver_start, the_timer_resolution_line_shows_the_tick_then_the_coarsest_grant)
{
    // The resolution counts in units of 100 ns, so 10'000 is 1 ms, which the line prints as
    // coarsest=1. It has to be in place before the driver starts.
    nt::set_foreign_timer_resolution(10'000);
    {
        started_driver drv;
        EXPECT_EQ(cl::system_info("t1 timer_res"), u"Timer resolution is 15.625 msec (coarsest=1)\n");
    }
    // The setting belongs to the process and not to the fixture. Without this reset a later test
    // would read coarsest=1 where 15.625 is expected. The inner block ends the driver first.
    nt::set_foreign_timer_resolution(0);
}

TEST(driver_start, makes_the_named_shares)
{
    started_driver drv;
    struct row {
        const char* name;
        uint32_t kind;
        bool call_at_cleanup;
    };
    // The kind does not follow from the name: "event5" is a signal, while "event4" is an event.
    // Only the three register shares ask for a call at cleanup.
    const row rows[] = {
        {"bind_event", kernel_user_sharer::kind_event, false},
        {"wan_arp_event", kernel_user_sharer::kind_event, false},
        {"wan_arp_event_v6", kernel_user_sharer::kind_event, false},
        {"unload_event", kernel_user_sharer::kind_event, false},
        {"set_bind_event", kernel_user_sharer::kind_signal, false},
        {"notify_demon_close", kernel_user_sharer::kind_signal, false},
        {"tcpview", kernel_user_sharer::kind_data, false},
        {"tcpview_event", kernel_user_sharer::kind_event, false},
        {"ping_q", kernel_user_sharer::kind_queue, false},
        {"ping_event", kernel_user_sharer::kind_event, false},
        {"ping_register", kernel_user_sharer::kind_data, true},
        {"udp_register", kernel_user_sharer::kind_data, true},
        {"udp_register6", kernel_user_sharer::kind_data, true},
        {"no_ping_event", kernel_user_sharer::kind_event, false},
        {"set_no_ping", kernel_user_sharer::kind_signal, false},
        {"event4", kernel_user_sharer::kind_event, false},
        {"send_usage_event", kernel_user_sharer::kind_event, false},
        {"event5", kernel_user_sharer::kind_signal, false},
    };
    ASSERT_TRUE(global_sharer());
    for (const row& r : rows) {
        kernel_user_sharer::ku_info info;
        // Asserted so that the two comparisons below never read an info that a failed query left
        // unfilled.
        ASSERT_TRUE(global_sharer()->query(r.name, info)) << r.name;
        EXPECT_EQ(info.share_kind, r.kind) << r.name;
        EXPECT_EQ(info.call_at_cleanup, r.call_at_cleanup) << r.name;
    }
    // The table lookup above goes by name; this checks the driver's own globals, one for each of
    // the nine event rows and one for the queue.
    EXPECT_TRUE(bind_event && wan_arp_event && wan_arp_event_v6 && unload_event && tcpview_event && ping_event &&
                no_ping_event && event4 && send_usage_event && ping_q);
}

TEST(driver_start, unload_takes_everything_down)
{
    // Passing false leaves the start to the test, so that the pool can be measured before the
    // driver allocates anything. What the fixture itself holds is then in both measurements and
    // cancels out.
    started_driver drv(false);
    nt::pool_usage before = nt::query_pool_usage();
    ASSERT_EQ(drv.start(), nt::status::success);
    EXPECT_EQ(drv.control(0x80002030), nt::status::success);   // the settings load, with the trace file
    drv.unload();
    EXPECT_FALSE(drv.device());
    EXPECT_TRUE(ndis::registered_filters().empty());
    EXPECT_EQ(ndis::registered_device_count(), 0u);
    EXPECT_FALSE(global_sharer());
    EXPECT_FALSE(ping_q);
    nt::pool_usage after = nt::query_pool_usage();
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.bytes, before.bytes);
    std::string trace = drv.trace_text();
    // The searches below begin at this position, so a matching line written before the unload
    // would not satisfy them. Their order relative to each other is not checked.
    size_t unload = trace.find(" Unload\r\n");
    ASSERT_NE(unload, std::string::npos) << trace;
    EXPECT_NE(trace.find(" deregister_device6\r\n", unload), std::string::npos);
    EXPECT_NE(trace.find(" _cexit() ...\r\n", unload), std::string::npos);
}

TEST(driver_start, the_boot_guard_refuses_one_start_and_the_next_succeeds)
{
    started_driver drv(false);
    // The guard value must be in the service key before start() reads it. The refused start sets
    // it back to 0, and that is what lets the second start() on the same fixture go through.
    start_test::set_value(service_key, u"dont_load", machine::reg_dword, machine::reg_dword_bytes(1));
    EXPECT_EQ(drv.start(), status_driver_unable_to_load);
    std::optional<std::string> log = get_text(service_key, u"load_log");
    ASSERT_TRUE(log);
    // rfind with position 0 can match only at the very beginning, so this tests for a prefix: the
    // refusal has to be the first thing in the log.
    EXPECT_EQ(log->rfind("varo: stopped due to dont_load\n", 0), 0u) << *log;
    EXPECT_EQ(get_dword(service_key, u"dont_load"), 0u);
    EXPECT_FALSE(drv.device());
    EXPECT_TRUE(ndis::registered_filters().empty());

    EXPECT_EQ(drv.start(), nt::status::success);
    EXPECT_FALSE(get_text(service_key, u"load_log")) << "a successful start deletes it";
    EXPECT_EQ(get_dword(service_key, u"dont_load"), 0u);
}

TEST(driver_start, a_device_that_cannot_be_made_takes_the_filter_back)
{
    started_driver drv(false);
    nt::device_object* squatter = nullptr;
    // Taking the device's name first makes the driver's own registration fail with a name
    // collision, a failure that comes after the filter has been registered and the shares made.
    ASSERT_EQ(nt::create_device(u"\\Device\\Korvalune$d", &squatter), nt::status::success);
    EXPECT_EQ(drv.start(), nt::status::object_name_collision);
    EXPECT_TRUE(ndis::registered_filters().empty());
    EXPECT_EQ(ndis::registered_device_count(), 0u);
    EXPECT_FALSE(global_sharer());
    EXPECT_FALSE(ping_q) << "the shares went with the failed start";
    // A failed start also leaves the guard at 0, so this failure does not make the next start
    // refuse.
    EXPECT_EQ(get_dword(service_key, u"dont_load"), 0u);
    std::optional<std::string> log = get_text(service_key, u"load_log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("registering NDIS 6.40 filter\r\n"), std::string::npos) << *log;
    // c0000035 is the status object_name_collision that start() returned above, here as the log
    // prints it in hexadecimal.
    EXPECT_NE(log->find("NdisRegisterDeviceEx error c0000035\r\n"), std::string::npos) << *log;
    EXPECT_NE(log->find("driverentry status=c0000035\r\n"), std::string::npos) << *log;
    // The test made this device, so the test deletes it; left behind, it would make the starts of
    // later tests collide on the same name.
    nt::delete_device(squatter);
}

// A program that holds "unload_event" through its open handle sees it set
// by the unload, before the share table goes; its handle's close after the
// unload still completes.
TEST(driver_start, a_holder_of_the_unload_event_sees_it_set_at_unload)
{
    started_driver drv;
    // The open handle keeps the device alive through the unload, which is what allows requests to
    // be sent on it afterwards.
    nt::file_object file = drv.open_handle();
    std::shared_ptr<shared::event_object> user_event = shared::event_object::create();
    ASSERT_TRUE(user_event);
    ASSERT_TRUE(unload_event);
    unload_event->hold(user_event);   // what the program's share request does
    // Checked before the unload, so that the set state seen afterwards can only come from the
    // unload.
    EXPECT_FALSE(user_event->is_set());
    drv.unload();
    EXPECT_TRUE(user_event->is_set());
    EXPECT_FALSE(global_sharer());
    // The handle's requests after the unload touch nothing it tore down: a
    // text command is refused, the close succeeds.
    auto command = drv.send(file, nt::irp_major::device_control, 0x80002018, std::string("s\0e\0t\0\0\0", 8), 256);
    // The eight bytes sent are "set" in UTF-16 with its terminator. Their length is given
    // explicitly because a string built from the bare literal would stop at the first zero byte.
    EXPECT_TRUE(command->irp.completed);
    EXPECT_EQ(command->irp.result, nt::status::delete_pending);
    auto closed = drv.send(file, nt::irp_major::close);
    EXPECT_TRUE(closed->irp.completed);
    EXPECT_EQ(closed->irp.result, nt::status::success);
    // The unload left the device because of the open handle, so the test removes it. The device
    // handle is read from the_filter, so the reset has to come second.
    ndis::deregister_device(the_filter.device_handle);
    the_filter = filter_globals{};
}

// The counterpart of unload_takes_everything_down: with a handle still open the filter goes, but
// the device stays.
TEST(driver_start, an_unload_with_a_handle_open_leaves_the_device)
{
    started_driver drv;
    [[maybe_unused]] nt::file_object file = drv.open_handle();   // never closed
    drv.unload();
    EXPECT_TRUE(drv.device()) << "user mode still holds it";
    EXPECT_TRUE(ndis::registered_filters().empty());
    // What the system does once the last handle has gone.
    ndis::deregister_device(the_filter.device_handle);
    // Clears the globals that still describe the removed device, so that the next test starts from
    // an empty state.
    the_filter = filter_globals{};
}

}  // namespace
