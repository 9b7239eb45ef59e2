// ics_test.cpp: connection sharing through the sharing manager of a test
// root: the list with its sharing, the four passes and their order and
// wait, failures and a processor exception inside EnableSharing, the list's
// text, the default connection's rank table and the dial-up check.
#include "installer/tasks/ics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/registry/winreg_key.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/tasks/tests/dialup_book.h"
#include "installer/tasks/tests/network_adapters.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/win32/sync/time.h"
#include "platform/wlan/wlan_service.h"

namespace {

using setup::ics_connection;

// Checks how connections are listed, how their sharing is changed and how the default public one
// is picked. The fixture puts a recorder in the path of the sharing manager's calls and collects
// trace output in a string, so a test sees both the order of changes and the exact error lines.
// Changing the sharing contains a five-second wait on the clock, so it runs on a second thread
// while the test moves a fake clock. The last tests need no fixture: they work on hand-made
// connections or a phone book.
const com::guid lan = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const com::guid wifi = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
const com::guid hosted = com::hosted_network_connection_guid;

// Records every sharing change with the tick count, and fails or faults
// where the test says.
struct recorder : com::sharing_faults {
    // One attempted change. The tick is what lets a test measure the pause between disabling and
    // enabling.
    struct change {
        com::sharing_call call;
        com::guid id;
        uint64_t tick;
    };
    // Changes are recorded before the verdict is returned, so an enable that is made to fail still
    // appears in the list. Other calls pass without being recorded.
    com::hresult on_call(com::sharing_call c, const com::guid& id) override
    {
        if (c == com::sharing_call::create && fail_create) return com::e_fail;
        if (c != com::sharing_call::disable_sharing && c != com::sharing_call::enable_sharing) return com::s_ok;
        // The calls arrive on the thread that run_ss starts.
        std::lock_guard g(lock);
        changes.push_back({c, id, win::get_tick_count64()});
        return c == com::sharing_call::enable_sharing && id == fail_enable ? com::e_outofmemory : com::s_ok;
    }
    bool fault_in_enable(const com::guid& id, int32_t) override { return id == fault_enable; }
    std::mutex lock;
    std::vector<change> changes;
    bool fail_create = false;
    // A zero GUID means no connection is picked, since none of the three test connections has it.
    com::guid fail_enable{}, fault_enable{};
};

class ics_fixture : public ::testing::Test {
protected:
    // Members are built before this body runs, so the test root, the recorder and the sink already
    // exist when the service is reset and the hooks are set.
    ics_fixture()
    {
        wlan::reset_service();
        com::set_sharing_faults(&faults);
        cl::tracer_add(&cl::msg_tracer, &sink);
    }
    // The sink and the recorder are unhooked here because they are members and are destroyed right
    // after this body; a hook left behind would point at dead objects.
    ~ics_fixture() override
    {
        cl::tracer_remove(&cl::msg_tracer, &sink);
        com::set_sharing_faults(nullptr);
        wlan::reset_service();
    }
    // Two adapters, the hosted network started, the WLAN shared publicly.
    void three_connections()
    {
        setup_test::add_adapter(u"0000", lan, u"Ethernet");
        setup_test::add_adapter(u"0001", wifi, u"Wi-Fi");
        // The hosted network shows up as a connected third connection once the service is started.
        wlan::with_service([](wlan::service_state& s) { s.started = true; });
        com::set_sharing_state(wifi, com::icssharingtype_public);
    }
    // The three connections listed, wanted: the LAN public (the internet
    // connection), the Wi-Fi shared until now not, the hosted network private.
    void lan_public_hosted_private(setup::ICS& ics, std::vector<ics_connection>& list)
    {
        three_connections();
        ASSERT_TRUE(ics.gc(list));
        ASSERT_EQ(list.size(), 3u);
        // The positions follow the listing order: LAN, Wi-Fi, hosted network. Wi-Fi is public at
        // this point, so it has to lose its sharing.
        list[0].wanted_sharing = setup::sharing_public;
        list[1].wanted_sharing = setup::sharing_disabled;
        list[2].wanted_sharing = setup::sharing_private;
    }
    // ICS::ss on a thread of its own while the fake clock moves on in
    // steps until it returns (its 5 s wait ends only by the clock).
    bool run_ss(setup::ICS& ics, std::vector<ics_connection>& list, int& crashed)
    {
        nt::fake_clock clock;
        // Atomic because one thread sets it while the other polls it. The plain result needs no
        // such care: it is read after the join.
        std::atomic<bool> done{false};
        bool result = false;
        std::thread t([&] {
            result = ics.ss(list, crashed);
            done = true;
        });
        // Bounded by a minute of real time; the wait itself is only the
        // fake clock's.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done && std::chrono::steady_clock::now() < give_up) {
            // Fifty steps of 100 ms cover the 5 s wait, so it costs some hundredths of a second of
            // real time or less, depending on how long each sleep lasts.
            clock.advance_ms(100);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The thread uses locals of this function by reference, so it must have ended before they
        // go out of scope.
        t.join();
        return result;
    }
    std::vector<com::guid> changed(com::sharing_call c)
    {
        std::vector<com::guid> out;
        for (const auto& x : faults.changes)
            if (x.call == c) out.push_back(x.id);
        return out;
    }

    machine::test_root root;
    recorder faults;
    std::string log;
    // Holds a pointer to the log, which is therefore declared first and outlives it.
    cl::string_trace sink{&log};
};

TEST_F(ics_fixture, without_a_manager_nothing_is_listed_or_set)
{
    // Must be set before the ICS object is made, because its constructor creates the manager.
    faults.fail_create = true;
    setup::ICS ics;
    EXPECT_EQ(ics.manager, nullptr);
    EXPECT_FALSE(setup::ics_sharing_installed(ics));
    std::vector<ics_connection> list;
    // Starts at 7 to show that the count is set to 0 even when the call gives up at once.
    int crashed = 7;
    EXPECT_FALSE(ics.gc(list));
    EXPECT_FALSE(ics.ss(list, crashed));
    EXPECT_EQ(crashed, 0);
    EXPECT_EQ(log,
              "ICS: error 80004005 creating NetSharingManager\n"
              "ICS::gc: NetSharingManager not created\n"
              "ICS::ss: NetSharingManager not created\n");
}

TEST_F(ics_fixture, a_machine_without_connections_gives_an_empty_list)
{
    setup::ICS ics;
    EXPECT_TRUE(setup::ics_sharing_installed(ics));
    // Starts with three stale entries, which the listing has to remove.
    std::vector<ics_connection> list(3);
    EXPECT_TRUE(ics.gc(list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(setup::ics_connections_text(list, true), u"No connections.\n");
}

TEST_F(ics_fixture, lists_every_connection_with_its_sharing)
{
    three_connections();
    com::set_sharing_state(lan, com::icssharingtype_private);
    setup::ICS ics;
    std::vector<ics_connection> list;
    ASSERT_TRUE(ics.gc(list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].guid, lan);
    EXPECT_EQ(list[0].name, u"Ethernet");
    EXPECT_EQ(list[0].device_name, u"Ethernet Adapter");
    EXPECT_EQ(list[0].sharing, setup::sharing_private);
    EXPECT_EQ(list[1].sharing, setup::sharing_public);
    // The wanted sharing starts as the current one, so a caller changes just the entries it wants
    // to differ.
    EXPECT_EQ(list[1].wanted_sharing, setup::sharing_public);
    EXPECT_EQ(list[2].guid, hosted);
    EXPECT_EQ(list[2].characteristics, com::nccf_hosted_network);
    EXPECT_EQ(list[2].sharing, setup::sharing_disabled);
    EXPECT_EQ(list[2].status, 2u);
    EXPECT_EQ(list[2].media_type, 3u);
    EXPECT_TRUE(log.empty()) << log;
}

TEST_F(ics_fixture, passes_disable_all_then_wait_then_enable_private_then_public)
{
    setup::ICS ics;
    std::vector<ics_connection> list;
    // An ASSERT inside a helper leaves only the helper; this wrapper ends the test too, before it
    // indexes a list that was not filled.
    ASSERT_NO_FATAL_FAILURE(lan_public_hosted_private(ics, list));
    int crashed = 7;
    EXPECT_TRUE(run_ss(ics, list, crashed));
    EXPECT_EQ(crashed, 0);
    // Three disables and two enables. Disabling is called for every listed connection, even the
    // LAN and the hosted network, which were not shared.
    ASSERT_EQ(faults.changes.size(), 5u);
    EXPECT_EQ(changed(com::sharing_call::disable_sharing), (std::vector<com::guid>{lan, wifi, hosted}));
    EXPECT_EQ(changed(com::sharing_call::enable_sharing), (std::vector<com::guid>{hosted, lan}));
    // Entry 2 is the last disable and entry 3 the first enable, so their ticks enclose the wait.
    EXPECT_GE(faults.changes[3].tick - faults.changes[2].tick, 5000u) << "5 s between disabling and enabling";
    EXPECT_EQ(com::sharing_state(lan), com::icssharingtype_public);
    EXPECT_EQ(com::sharing_state(hosted), com::icssharingtype_private);
    // -1 stands for a connection that is not shared at all.
    EXPECT_EQ(com::sharing_state(wifi), -1);
    EXPECT_TRUE(log.empty()) << log;
}

TEST_F(ics_fixture, a_connection_missing_from_the_list_is_left_alone)
{
    three_connections();
    com::set_sharing_state(wifi, com::icssharingtype_private);
    setup::ICS ics;
    std::vector<ics_connection> list;
    ASSERT_TRUE(ics.gc(list));
    // The list now holds the LAN and the hosted network. The manager still enumerates Wi-Fi, which
    // must be neither disabled nor enabled because no entry speaks for it.
    list.erase(list.begin() + 1);   // the privately shared Wi-Fi
    list[0].wanted_sharing = setup::sharing_public;
    int crashed = 0;
    EXPECT_TRUE(run_ss(ics, list, crashed));
    for (const auto& c : faults.changes) EXPECT_FALSE(c.id == wifi);
    EXPECT_EQ(com::sharing_state(wifi), com::icssharingtype_private);
    EXPECT_EQ(com::sharing_state(lan), com::icssharingtype_public);
}

TEST_F(ics_fixture, a_failed_enable_in_pass_2_still_runs_pass_3)
{
    faults.fail_enable = hosted;
    setup::ICS ics;
    std::vector<ics_connection> list;
    ASSERT_NO_FATAL_FAILURE(lan_public_hosted_private(ics, list));
    int crashed = 7;
    EXPECT_FALSE(run_ss(ics, list, crashed));
    EXPECT_EQ(crashed, 0);
    // The failed private enable is there as an attempt, and the public one follows it.
    EXPECT_EQ(changed(com::sharing_call::enable_sharing), (std::vector<com::guid>{hosted, lan}));
    EXPECT_EQ(com::sharing_state(lan), com::icssharingtype_public) << "pass 3 ran";
    // rfind with position 0 tests for a prefix. 8007000e is the out-of-memory code the recorder
    // returns, and the error line is followed by a dump of the connections, starting with
    // Ethernet.
    EXPECT_EQ(log.rfind("ICS::ss:pass2 error 8007000e enabling sharing as private of connection 3/3 "
                        "(Local Area Connection* 1)\nName: Ethernet\n",
                        0),
              0u)
        << log;
    // The class ID is part of the detailed text alone, so finding it shows that the dump is the
    // detailed one.
    EXPECT_NE(log.find("Class ID: "), std::string::npos);
}

TEST_F(ics_fixture, an_access_violation_in_enable_sharing_is_caught_and_reported)
{
    faults.fault_enable = hosted;
    setup::ICS ics;
    std::vector<ics_connection> list;
    ASSERT_NO_FATAL_FAILURE(lan_public_hosted_private(ics, list));
    int crashed = 0;
    EXPECT_FALSE(run_ss(ics, list, crashed));
    EXPECT_EQ(crashed, 1);
    // The address differs from run to run, so the line is checked in two pieces around it.
    EXPECT_EQ(log.rfind("ICS::ss:pass2 EXCEPTION_ACCESS_VIOLATION at address ", 0), 0u) << log;
    EXPECT_NE(log.find(" enabling sharing as private of connection 3/3 (Local Area Connection* 1)\n"),
              std::string::npos);
    EXPECT_EQ(com::sharing_state(lan), com::icssharingtype_public) << "pass 3 ran";
    // The guard is gone afterwards: a second run works as before.
    faults.fault_enable = {};
    log.clear();
    // The list still carries the wanted sharing from before. The count must go back to 0 rather
    // than keep the 1 of the first run.
    EXPECT_TRUE(run_ss(ics, list, crashed));
    EXPECT_EQ(crashed, 0);
}

// One failing call of the manager at a time: its line, and false.
TEST_F(ics_fixture, every_failing_call_gives_its_line)
{
    struct one_failure : com::sharing_faults {
        com::hresult on_call(com::sharing_call c, const com::guid&) override
        {
            return c == failing ? com::e_outofmemory : com::s_ok;
        }
        // The value create has no effect in this test: the ICS object is made before this hook is
        // installed.
        com::sharing_call failing = com::sharing_call::create;
    } f;
    three_connections();
    // The two functions count differently. The listing names the connection by a zero-based index,
    // 0/3, as it has no name yet; the change counts from one and takes the name from the caller's
    // list, 1/3 (Ethernet).
    const struct {
        com::sharing_call call;
        const char* gc_line;   // null: ICS::gc does not make this call
        const char* ss_line;
    } rows[] = {
        {com::sharing_call::get_enum_every_connection, "ICS::gc: error 8007000e getting connections\n",
         "ICS::ss: error 8007000e getting connections\n"},
        {com::sharing_call::get_count, "ICS::gc: error 8007000e getting connection count\n",
         "ICS::ss: error 8007000e getting connection count\n"},
        {com::sharing_call::get_new_enum, "ICS::gc: error 8007000e getting connection collection enumerator\n",
         "ICS::ss: error 8007000e getting connection collection enumerator\n"},
        {com::sharing_call::query_enumerator, "ICS::gc: error 8007000e querying connection enumerator\n",
         "ICS::ss: error 8007000e querying connection enumerator\n"},
        {com::sharing_call::next, "ICS::gc: error 8007000e enumerating connection 0/3\n",
         "ICS::ss:pass0 error 8007000e enumerating connection 1/3 (Ethernet)\n"},
        {com::sharing_call::get_properties, "ICS::gc: error 8007000e getting properties of connection 0/3\n",
         "ICS::ss:pass0 error 8007000e getting properties of connection 1/3 (Ethernet)\n"},
        {com::sharing_call::reset, nullptr, "ICS::ss: error 8007000e resetting connection enumerator\n"},
    };
    setup::ICS ics;
    std::vector<ics_connection> listed;
    // Listed while the calls still succeed, since the runs below need a complete list to start
    // from.
    ASSERT_TRUE(ics.gc(listed));
    com::set_sharing_faults(&f);
    for (const auto& r : rows) {
        f.failing = r.call;
        std::vector<ics_connection> list;
        if (r.gc_line) {
            log.clear();
            EXPECT_FALSE(ics.gc(list));
            EXPECT_EQ(log, r.gc_line);
        }
        log.clear();
        int crashed = 7;
        // Each row starts from a fresh copy of the good listing, whatever the row's failed listing
        // left behind.
        list = listed;
        EXPECT_FALSE(run_ss(ics, list, crashed));
        // The whole log is compared, so a failure here ends the run: no later pass adds a line,
        // and no dump follows as it does after a failed enable.
        EXPECT_EQ(log, r.ss_line);
        EXPECT_EQ(crashed, 0);
    }
}

TEST(ics_connections_text, shows_every_field_and_the_flag_names)
{
    ics_connection c;
    c.guid = lan;
    c.name = u"Ethernet";
    c.device_name = u"Card";
    c.status = 2;
    c.media_type = 3;
    // Two flags at once: 0x1 for all users and 0x10000 for the hosted network, joined by a bar in
    // the text.
    c.characteristics = 0x10001;
    c.sharing = 2;
    ics_connection odd;
    // Values without a known name: status and media type are then shown as the bare number, and
    // sharing as "unknown (5)".
    odd.status = 13;
    odd.media_type = 10;
    odd.sharing = 5;
    EXPECT_EQ(setup::ics_connections_text({c, odd}, false),
              u"Name: Ethernet\nDevice: Card\nGUID: 11111111-2222-3333-4444-555555555555\n"
              u"Status: 2 (NCS_CONNECTED)\nMedia Type: 3 (NCM_LAN)\n"
              u"Characterstics: 10001 (NCCF_ALL_USERS|NCCF_HOSTED_NETWORK)\nSharing: public\n\n"
              u"Name: \nDevice: \nGUID: 00000000-0000-0000-0000-000000000000\nStatus: 13\nMedia Type: 10\n"
              u"Characterstics: 0 (NCCF_NONE)\nSharing: unknown (5)\n\n");
    // The flag adds the class IDs, which the exact text above does not contain.
    EXPECT_NE(setup::ics_connections_text({c}, true).find(u"Class ID: 00000000-0000-0000-0000-000000000000\n"
                                                          u"UI Class ID: "),
              std::u16string::npos);
}

TEST(choose_public_connection, takes_the_best_rank_and_the_first_of_equals)
{
    auto make = [](uint8_t tag, uint32_t status, uint32_t media, uint32_t flags, uint32_t sharing) {
        ics_connection c;
        // The tag goes into the last GUID byte, so the GUID that comes back tells which entry was
        // chosen.
        c.guid.data4[7] = tag;
        c.status = status;
        c.media_type = media;
        c.characteristics = flags;
        c.sharing = sharing;
        return c;
    };
    // An existing share beats a connected LAN, and connected beats disconnected. A connection
    // whose flags are exactly 0x10000 ranks below the others: tag 3 is connected and still loses
    // to the disconnected tag 4, yet it is taken when it stands alone.
    const struct {
        const char* what;
        std::vector<ics_connection> list;
        uint8_t chosen;   // tag; 0 the zero GUID
    } cases[] = {
        {"empty", {}, 0},
        {"shared beats connected LAN 0x1", {make(1, 2, 3, 0x1, 0), make(2, 2, 9, 0x0, 2)}, 2},
        {"ties keep the first", {make(1, 2, 3, 0x1, 0), make(2, 2, 3, 0x1, 0)}, 1},
        {"only the hosted network", {make(3, 2, 3, 0x10000, 0)}, 3},
        {"hosted first, a disconnected one after", {make(3, 2, 3, 0x10000, 0), make(4, 0, 3, 0x1, 0)}, 4},
        {"hosted with more flags is no hosted-only", {make(5, 7, 3, 0x10001, 0), make(6, 7, 3, 0x10000, 0)}, 5},
        {"LAN connected beats connected other", {make(1, 2, 9, 0x1, 0), make(2, 2, 3, 0x3, 0)}, 2},
        {"connected beats disconnected", {make(1, 0, 3, 0x1, 0), make(2, 2, 9, 0x1, 0)}, 2},
        {"disconnected beats other status", {make(1, 7, 3, 0x1, 0), make(2, 0, 9, 0x1, 0)}, 2},
    };
    for (const auto& c : cases) {
        // Zero except for the tag, so the empty list with tag 0 expects the zero GUID.
        com::guid expected{};
        expected.data4[7] = c.chosen;
        EXPECT_EQ(setup::choose_public_connection(c.list), expected) << c.what;
    }
}

TEST(has_dialup_entries, needs_the_service_and_one_entry)
{
    machine::test_root root;
    EXPECT_FALSE(setup::has_dialup_entries()) << "no RASAPI32.DLL";
    {
        // The inner block ends this empty book before the next one is set up. The service is
        // present here, so the false comes from the missing entries.
        setup_test::dialup_book empty({});
        EXPECT_FALSE(setup::has_dialup_entries());
    }
    setup_test::dialup_book book({u"Office"});
    EXPECT_TRUE(setup::has_dialup_entries());
}

}  // namespace
