// hosted_network_test.cpp: starting, stopping and asking the hosted network
// over the simulated WLAN service, with the library absent and with each
// step failing.
#include "common/wlan/hosted_network.h"

#include <gtest/gtest.h>

#include "common/wlan/tests/failed_loads.h"
#include "platform/machine/test_root.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/wlan/wlan_service.h"

namespace {

// Drives the hosted network object against a simulated WLAN service whose one state is shared by
// every object in a test. A test arranges that state through with_service or installs a fault
// object that makes one service call fail, then compares the returned result, last_error and a
// copy of the service state. The fixture resets the service and adds the library before the test
// body runs, and takes both library and faults away afterwards. Faults are installed by address,
// so they have to be removed before the fault object goes.
struct wlan_fixture : ::testing::Test {
    machine::test_root root;
    wlan_fixture()
    {
        wlan_test::forget_failed_loads();
        wlan::reset_service();
        wlan::add_wlanapi_library();
    }
    ~wlan_fixture() override
    {
        // Fault objects are locals of the test body and are gone by now, so the service must not
        // carry such an address into the next test.
        wlan::set_service_faults(nullptr);
        wlan::remove_wlanapi_library();
        wlan_test::forget_failed_loads();
    }
    // Gives a snapshot taken under with_service. Later changes do not show in it, so a check after
    // another step has to ask again.
    static wlan::service_state service()
    {
        wlan::service_state copy;
        wlan::with_service([&](wlan::service_state& s) { copy = s; });
        return copy;
    }
};

TEST_F(wlan_fixture, starts_with_its_settings_and_stops)
{
    cl::wireless_hosted_network net;
    ASSERT_TRUE(net.bound);
    // The tests meet three states: 0 when the network is unavailable or the library is missing, 1
    // when it is stopped and 2 when it runs.
    EXPECT_EQ(net.state(), 1);
    EXPECT_EQ(service().open_handles, 0u);   // the state's handle was temporary
    ASSERT_TRUE(net.start(std::string(32, 's'), "0123456789")) << net.last_error;
    EXPECT_EQ(net.last_error, "");
    EXPECT_EQ(net.state(), 2);
    wlan::service_state s = service();
    EXPECT_EQ(s.ssid, std::string(32, 's'));           // 32 bytes are accepted
    EXPECT_EQ(s.key, std::string("0123456789\0", 11));  // handed on with its NUL: length 11
    EXPECT_TRUE(s.key_is_pass_phrase && s.enabled);
    // Nothing was configured beforehand, so the start settles on 100 peers. The next test
    // configures 7 and finds that kept.
    EXPECT_EQ(s.max_peers, 100u);
    EXPECT_EQ(s.open_handles, 1u);                      // held after the start

    ASSERT_TRUE(net.start("again", "0123456789"));      // a second start stops and closes first
    EXPECT_EQ(service().open_handles, 1u);
    // The count runs on across stops: one for the first start and one for the second.
    EXPECT_EQ(service().starts, 2u);
    ASSERT_TRUE(net.stop());
    EXPECT_EQ(net.client, cl::wireless_hosted_network::invalid_client);
    EXPECT_EQ(net.state(), 1);
    EXPECT_EQ(service().open_handles, 0u);
}

TEST_F(wlan_fixture, keeps_the_peer_limit_and_refuses_long_names)
{
    // Configures a limit other than 100, so the check for 7 below shows that the start took over
    // the stored value.
    wlan::with_service([](wlan::service_state& s) {
        s.configured = true;
        s.max_peers = 7;
    });
    cl::wireless_hosted_network net;
    ASSERT_TRUE(net.start("net", "0123456789"));
    EXPECT_EQ(service().max_peers, 7u);
    const uint32_t starts = service().starts;
    // One byte over the 32 that the first test gets accepted.
    EXPECT_FALSE(net.start(std::string(33, 's'), "0123456789"));
    EXPECT_EQ(net.last_error, "SSID too long.");
    EXPECT_EQ(service().starts, starts);
    EXPECT_EQ(service().ssid, "net");   // nothing set after the stop
    // The refusal is not without effect: the network running as "net" was stopped before the name
    // was turned down, so the state went from 2 to 1.
    EXPECT_EQ(net.state(), 1);
}

TEST_F(wlan_fixture, without_the_library_nothing_binds)
{
    // Removed before the object is built, because bound is checked straight after construction.
    wlan::remove_wlanapi_library();
    cl::wireless_hosted_network net;
    EXPECT_FALSE(net.bound);
    EXPECT_EQ(net.state(), 0);
    EXPECT_FALSE(net.start("net", "0123456789"));
    EXPECT_EQ(net.last_error, "Could not load functions from WLANAPI.DLL.");
    // Emptied so that the same text below can only come from stop() itself.
    net.last_error.clear();
    EXPECT_FALSE(net.stop());
    EXPECT_EQ(net.last_error, "Could not load functions from WLANAPI.DLL.");
}

TEST_F(wlan_fixture, an_adapter_without_support_is_unavailable)
{
    wlan::with_service([](wlan::service_state& s) { s.supported = false; });
    cl::wireless_hosted_network net;
    // The same 0 as with the library missing; only the text from start() tells the two cases
    // apart.
    EXPECT_EQ(net.state(), 0);
    EXPECT_FALSE(net.start("net", "0123456789"));
    EXPECT_EQ(net.last_error, "Network is unavailable.");
    EXPECT_NE(net.client, cl::wireless_hosted_network::invalid_client);   // held after a failed step
}

// Makes one chosen service call fail with a given error and reason. Every other call gets 0 and
// goes ahead.
struct fail_one : wlan::service_faults {
    wlan::call which;
    wlan::hosted_network_opcode opcode;
    uint32_t error;
    wlan::reason why;
    fail_one(wlan::call c, wlan::hosted_network_opcode o, uint32_t e, wlan::reason r) : which(c), opcode(o), error(e), why(r) {}
    uint32_t on_call(wlan::call c, wlan::hosted_network_opcode o, wlan::reason& r) override
    {
        // The opcode counts only for the two property calls, which are made for more than one
        // setting. A row with query_property and settings lets the enable query pass and fails the
        // later one, while for force_start the opcode in the row is ignored.
        if (c != which || ((c == wlan::call::query_property || c == wlan::call::set_property) && o != opcode)) return 0;
        // Written only on a match, so the reason of a call that goes ahead stays untouched.
        r = why;
        return error;
    }
};

// The text depends on the step as well as on the error: 1610 from the enable query is reported by
// number, but from the settings query as an unconfigured network. A reason can add a sentence, as
// 87 with reason 2 ends in "Bad parameters.", while 31 with reason 0 ends after the step's name.
TEST_F(wlan_fixture, each_failing_step_has_its_text)
{
    using wlan::call;
    constexpr auto enable = wlan::opcode_enable, settings = wlan::opcode_connection_settings;
    struct row {
        call c;
        wlan::hosted_network_opcode opcode;
        uint32_t error;
        wlan::reason reason;
        std::string text;
    };
    const row rows[] = {
        {call::open_handle, enable, 8, 0, "Failed to allocate memory to create the client context."},
        {call::open_handle, enable, 1220, 0, "Too many handles have been issued by the server."},
        {call::open_handle, enable, 50, 0, "Error 50 creating client context."},
        {call::init_settings, enable, 5, 5, "Error 5 initializing network settings: This operation requires elevation."},
        {call::query_status, enable, 1062, 0, "Error querying network status: The service has not been started."},
        {call::query_status, enable, 5023, 0,
         "Error querying network status: The resource is not in the correct state to perform the requested operation."},
        {call::query_status, enable, 31, 0, "Error 31 querying network status."},
        {call::query_property, enable, 14, 0,
         "Error querying network property: Not enough storage is available to complete this operation."},
        {call::query_property, enable, 1062, 0, "Error querying network property: The service has not been started."},
        {call::query_property, enable, 1610, 0, "Error 1610 querying network property."},
        {call::query_property, settings, 1610, 0,
         "Error querying network property: The configuration data for the wireless Hosted Network is unconfigured."},
        {call::query_property, settings, 5023, 0,
         "Error querying network property: The resource is not in the correct state to perform the requested operation."},
        {call::set_property, enable, 5, 23,
         "Error enabling the network: The caller does not have sufficient permissions or the wireless Hosted Network is "
         "disabled by group policy on a domain."},
        {call::set_property, enable, 87, 2, "Error 87 enabling the network: Bad parameters."},
        {call::set_property, settings, 5, 0,
         "Error setting SSID and maximum number of peers: The caller does not have sufficient permissions."},
        {call::set_property, settings, 87, 29,
         "Error 87 setting SSID and maximum number of peers: Wireless Hosted Network Fail Reason Code: 29."},
        {call::set_secondary_key, enable, 87, 2, "Error 87 setting secondary key: Bad parameters."},
        {call::force_start, enable, 5023, 19,
         "Error 5023 starting the network: The driver for the wireless Hosted Network failed to start."},
    };
    for (const row& r : rows) {
        // A failed start may have got through several steps already, so each row begins with a
        // fresh service.
        wlan::reset_service();
        wlan::with_service([](wlan::service_state& s) { s.configured = true; });
        fail_one fault(r.c, r.opcode, r.error, r.reason);
        wlan::set_service_faults(&fault);
        cl::wireless_hosted_network net;
        EXPECT_FALSE(net.start("net", "0123456789"));
        EXPECT_EQ(net.last_error, r.text);
        // Taken out while the fault object still exists. The network object is destroyed after
        // this line and before the fault, with no fault in force.
        wlan::set_service_faults(nullptr);
    }
}

// No network is started here, so the handle found after the failure was opened by stop() itself.
TEST_F(wlan_fixture, stop_failures_keep_the_handle)
{
    using wlan::call;
    struct row {
        uint32_t error;
        wlan::reason reason;
        std::string text;
    };
    const row rows[] = {
        {1062, 24, "Error stopping network: The service has not been started."},
        {5023, 0, "Error stopping network: The resource is not in the correct state to perform the requested operation."},
        {87, 3, "Error 87 stopping network: Service is shutting down."},
    };
    for (const row& r : rows) {
        cl::wireless_hosted_network net;
        fail_one fault(call::force_stop, wlan::opcode_enable, r.error, r.reason);
        wlan::set_service_faults(&fault);
        EXPECT_FALSE(net.stop());
        EXPECT_EQ(net.last_error, r.text);
        EXPECT_NE(net.client, cl::wireless_hosted_network::invalid_client);
        wlan::set_service_faults(nullptr);
        // The same object can try again: with the fault gone the stop succeeds and the earlier
        // error text is cleared.
        EXPECT_TRUE(net.stop());
        EXPECT_EQ(net.last_error, "");
    }
    // Counted once the three objects are gone, so neither the failed nor the repeated stops left a
    // handle behind.
    EXPECT_EQ(service().open_handles, 0u);
}

// Code 28 still has a text of its own, while 29 falls to the numbered form. That form also takes a
// negative code and prints its sign.
TEST(hosted_network_reason, texts_by_code)
{
    EXPECT_EQ(cl::wireless_hosted_network::hosted_network_reason_text(0), "The operation was successful.");
    EXPECT_EQ(cl::wireless_hosted_network::hosted_network_reason_text(28),
              "An identical service is available on a virtual station.");
    EXPECT_EQ(cl::wireless_hosted_network::hosted_network_reason_text(29),
              "Wireless Hosted Network Fail Reason Code: 29.");
    EXPECT_EQ(cl::wireless_hosted_network::hosted_network_reason_text(-1),
              "Wireless Hosted Network Fail Reason Code: -1.");
}

}  // namespace
