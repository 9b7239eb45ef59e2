// vwifi_test.cpp: the virtual Wi-Fi settings from the registry and the
// autostart's waits and starts, on a fake clock that the test moves while
// the autostart runs on its own thread.
#include "common/wlan/vwifi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/registry/winreg_key.h"
#include "common/security/protected_hex.h"
#include "common/trace/string_trace.h"
#include "common/wlan/tests/failed_loads.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/nt/dispatcher.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/time.h"
#include "platform/wlan/wlan_service.h"

namespace {

// Runs the autostart against a test registry, the simulated WLAN service and a clock that moves
// only when told. A test stores settings or arranges the service state, then calls run(), which
// puts the autostart on a worker thread while the test thread moves the time. The messages
// gathered in trace show which branches were taken and in what order, and the service state shows
// what was really started. Read trace after run() has returned, when the worker has been joined.
struct vwifi_fixture : ::testing::Test {
    machine::test_root root;
    nt::fake_clock clock;
    std::string trace;
    // Holds the address of trace, so trace is declared first and outlives it.
    cl::string_trace sink{&trace};
    vwifi_fixture()
    {
        wlan_test::forget_failed_loads();
        wlan::reset_service();
        wlan::add_wlanapi_library();
        cl::tracer_add(&cl::msg_tracer, &sink);
    }
    ~vwifi_fixture() override
    {
        // The trace list holds the sink's address, so it is taken out before the members are
        // destroyed.
        cl::tracer_remove(&cl::msg_tracer, &sink);
        wlan::remove_wlanapi_library();
        wlan_test::forget_failed_loads();
    }
    // The size is in bytes. A failed ASSERT leaves only this helper, and the test goes on with the
    // failure recorded.
    static void set_value(const char16_t* name, const void* data, uint32_t size, uint32_t type)
    {
        cl::winreg_key key;
        ASSERT_TRUE(cl::winreg_create(key, cl::vwifi_key, win::hkey_local_machine, 0, win::key_all_access));
        ASSERT_TRUE(cl::winreg_set_value(key, name, data, size, type));
    }
    // Stores the pass phrase as the hex of its protected form. Both strings are widened one char
    // at a time, which is right for the ASCII text used here.
    static void store_settings(const std::string& ssid, const std::string& key)
    {
        ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, cl::vwifi_key, cl::vwifi_ssid_value,
                                            std::u16string(ssid.begin(), ssid.end())));
        const std::string hex = cl::dpapi_protect_hex(key, cl::vwifi_entropy);
        ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, cl::vwifi_key, cl::vwifi_password_value,
                                            std::u16string(hex.begin(), hex.end())));
    }
    // Runs the autostart on its own thread, moving the fake clock by a
    // second whenever it sleeps; at_time sees the milliseconds passed after
    // each move.
    bool run(bool wake_up, const std::function<void(uint64_t)>& at_time = {})
    {
        const uint64_t begin = win::get_tick_count64();
        // Atomic because the test thread polls it while the worker runs. The plain result needs no
        // such care, as it is read only after the join.
        std::atomic<bool> done{false};
        bool result = false;
        std::thread worker([&] {
            result = cl::vwifi_autostart(wake_up);
            done = true;
        });
        while (!done) {
            // Time moves only while the autostart is waiting on the clock. Moving it while the
            // worker is between two sleeps would add seconds that it never slept and end its waits
            // early.
            if (nt::timed_waiters() == 0) {
                std::this_thread::yield();
                continue;
            }
            clock.advance_ms(1000);
            // Runs on the test thread while the worker may already be going on, so a callback
            // should change the service only through with_service.
            if (at_time) at_time(win::get_tick_count64() - begin);
        }
        worker.join();
        return result;
    }
    // Sets the state by hand instead of calling start(), so the count of starts stays 0 and a
    // start by the autostart would show.
    static void already_running()
    {
        wlan::with_service([](wlan::service_state& s) {
            s.enabled = s.configured = s.started = true;
            s.ssid = "old";
            s.key = std::string("0123456789\0", 11);
            s.started_at_ms = win::get_tick_count64();
        });
    }
    static wlan::service_state service()
    {
        wlan::service_state copy;
        wlan::with_service([&](wlan::service_state& s) { copy = s; });
        return copy;
    }
};

TEST_F(vwifi_fixture, autostart_switch_reads_only_a_four_byte_dword)
{
    EXPECT_FALSE(cl::vwifi_autostart_enabled());   // no key
    const uint32_t one = 1, zero = 0;
    const uint64_t wide = 1;
    set_value(cl::vwifi_autostart_value, &zero, 4, win::reg_dword);
    EXPECT_FALSE(cl::vwifi_autostart_enabled());
    // The first four bytes of this little-endian 8-byte value are also 1, so reading them as a
    // dword would wrongly switch the autostart on.
    set_value(cl::vwifi_autostart_value, &wide, 8, win::reg_qword);
    EXPECT_FALSE(cl::vwifi_autostart_enabled());
    // One character and its terminator make 4 bytes, so the size fits a dword and only the type
    // can turn it down.
    set_value(cl::vwifi_autostart_value, u"1", 4, win::reg_sz);
    EXPECT_FALSE(cl::vwifi_autostart_enabled());
    set_value(cl::vwifi_autostart_value, &one, 4, win::reg_dword);
    EXPECT_TRUE(cl::vwifi_autostart_enabled());
}

TEST_F(vwifi_fixture, settings_read_with_the_fixed_entropy_and_this_machines_key)
{
    std::string ssid = "kept", key = "kept";
    cl::vwifi_read_settings(ssid, key);
    EXPECT_EQ(ssid, "kept");   // no key: both left as they were
    EXPECT_EQ(key, "kept");
    store_settings("Home net", "pass phrase 1");
    cl::vwifi_read_settings(ssid, key);
    EXPECT_EQ(ssid, "Home net");
    EXPECT_EQ(key, "pass phrase 1");

    // Protected with the same fixed entropy on another machine: the entropy
    // alone opens nothing here.
    std::string foreign;
    {
        machine::test_root other;
        foreign = cl::dpapi_protect_hex("pass phrase 1", cl::vwifi_entropy);
    }
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, cl::vwifi_key, cl::vwifi_password_value,
                                        std::u16string(foreign.begin(), foreign.end())));
    cl::vwifi_read_settings(ssid, key);
    // The value was read but did not open, so the earlier pass phrase is replaced by an empty one
    // instead of being kept.
    EXPECT_EQ(key, "");
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, cl::vwifi_key, cl::vwifi_password_value, u"abc"));
    // The string is already empty from the step before; without a new value the check below would
    // pass even if the read did nothing.
    key = "x";
    cl::vwifi_read_settings(ssid, key);
    EXPECT_EQ(key, "");   // odd length
}

TEST_F(vwifi_fixture, starts_a_stopped_network)
{
    store_settings("Home net", "pass phrase 1");
    EXPECT_TRUE(run(false));
    EXPECT_EQ(trace, "Starting Virtual Wi-Fi.\nVirtual Wi-Fi started.\n");
    EXPECT_EQ(service().ssid, "Home net");
    // 13 characters and the NUL handed on with them.
    EXPECT_EQ(service().key, std::string("pass phrase 1\0", 14));
    EXPECT_EQ(service().open_handles, 0u);   // the object let its handle go
    EXPECT_TRUE(service().started);          // the network keeps running
}

TEST_F(vwifi_fixture, waits_for_activity_and_starts_only_once)
{
    store_settings("Home net", "pass phrase 1");
    // The network becomes active 4 s after its start, well within the 10 s the autostart polls, so
    // no second start is due.
    wlan::with_service([](wlan::service_state& s) { s.activation_ms = 4000; });
    EXPECT_TRUE(run(false));
    EXPECT_EQ(trace, "Starting Virtual Wi-Fi.\nVirtual Wi-Fi started.\nVirtual Wi-Fi not active. Waiting...\n"
                     "Virtual Wi-Fi active.\n");
    EXPECT_EQ(service().starts, 1u);
}

// After the first start the state is polled for 10 s, then the network is started once more. That
// second start is checked at once, without another wait.
TEST_F(vwifi_fixture, starts_again_once_when_it_stays_inactive)
{
    store_settings("Home net", "pass phrase 1");
    wlan::with_service([](wlan::service_state& s) { s.never_active = true; });
    EXPECT_FALSE(run(false));
    EXPECT_EQ(trace, "Starting Virtual Wi-Fi.\nVirtual Wi-Fi started.\nVirtual Wi-Fi not active. Waiting...\n"
                     "Virtual Wi-Fi started again.\nVirtual Wi-Fi still not active.\n");
    EXPECT_EQ(service().starts, 2u);
}

// No settings are stored: with the network active, the autostart returns before it reads any.
TEST_F(vwifi_fixture, an_active_network_is_left_alone_at_a_service_start)
{
    already_running();
    EXPECT_TRUE(run(false));
    EXPECT_EQ(trace, "Starting Virtual Wi-Fi.\nVirtual Wi-Fi already active.\n");
    EXPECT_EQ(service().starts, 0u);
}

TEST_F(vwifi_fixture, a_wake_up_waits_for_the_drop_then_starts)
{
    store_settings("Home net", "pass phrase 1");
    already_running();
    // The network drops once, at 5 s; dropping it at every later move of the
    // clock would also stop the network the autostart has just started again.
    bool dropped = false;
    EXPECT_TRUE(run(true, [&](uint64_t ms) {
        // The poll after the fifth second finds the network down and ends the wait, long before
        // its limit of 60 s.
        if (ms < 5000 || dropped) return;
        dropped = true;
        wlan::with_service([](wlan::service_state& s) { s.started = false; });
    }));
    EXPECT_EQ(trace, "Starting Virtual Wi-Fi (wake-up call).\nVirtual Wi-Fi already active.\n"
                     "Virtual Wi-Fi has been detected as inactive.\nVirtual Wi-Fi started.\n");
    // already_running() had set "old", so the new start used the stored settings.
    EXPECT_EQ(service().ssid, "Home net");
}

// The network never drops, so after 60 s of polling the autostart leaves it as it is and reports
// success.
TEST_F(vwifi_fixture, a_wake_up_gives_up_waiting_for_a_drop)
{
    already_running();
    EXPECT_TRUE(run(true));
    EXPECT_EQ(trace, "Starting Virtual Wi-Fi (wake-up call).\nVirtual Wi-Fi already active.\n"
                     "Virtual Wi-Fi: stopped waiting to become inactive.\n");
    EXPECT_EQ(service().starts, 0u);
}

TEST_F(vwifi_fixture, no_support_waits_a_minute_then_fails)
{
    store_settings("Home net", "pass phrase 1");
    wlan::with_service([](wlan::service_state& s) { s.supported = false; });
    uint64_t last = 0;
    EXPECT_FALSE(run(false, [&](uint64_t ms) { last = ms; }));
    // Running out of time does not end the autostart. It still tries the start, whose error gives
    // the second message.
    EXPECT_EQ(trace, "Starting Virtual Wi-Fi.\nVirtual Wi-Fi not available.\n"
                     "Starting Virtual Wi-Fi failed: Network is unavailable.\n");
    EXPECT_GE(last, 60000u);
}

TEST_F(vwifi_fixture, an_unreadable_pass_phrase_goes_on_empty)
{
    store_settings("Home net", "pass phrase 1");
    // Two hex digits have an even length, unlike the u"abc" used earlier, but are no protected
    // data. The pass phrase comes back empty, and the start gets as far as setting the key.
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, cl::vwifi_key, cl::vwifi_password_value, u"00"));
    EXPECT_FALSE(run(false));
    EXPECT_EQ(trace, "Starting Virtual Wi-Fi.\nStarting Virtual Wi-Fi failed: Error 87 setting secondary key: "
                     "Bad parameters.\n");
}

// State 0 stands for a missing library as well as for missing support, so the same minute passes
// first and only the reason at the end differs.
TEST_F(vwifi_fixture, without_the_library_the_start_fails)
{
    wlan::remove_wlanapi_library();
    EXPECT_FALSE(run(false));
    EXPECT_EQ(trace, "Starting Virtual Wi-Fi.\nVirtual Wi-Fi not available.\n"
                     "Starting Virtual Wi-Fi failed: Could not load functions from WLANAPI.DLL.\n");
}

}  // namespace
