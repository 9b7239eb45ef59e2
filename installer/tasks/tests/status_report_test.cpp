// status_report_test.cpp: the installation status report against a local
// HTTPS server that the machine root trusts: the installation's and the
// uninstallation's request as sent, the optional parameters, the URL
// encoding, and the wait for the network against a local name server.
#include "installer/tasks/status_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <thread>

#include "common/format/format.h"
#include "common/lang/language_tags.h"
#include "common/sysinfo/os_info.h"
#include "common/text/utf8.h"
#include "common/http_client/tests/loopback_server.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/machine_hash.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/machine/root.h"
#include "platform/net/dns_query.h"
#include "platform/net/tests/test_name_server.h"
#include "platform/nt/clock.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sysinfo/power_status.h"

namespace {

// The tests send status reports to a local TLS server and compare the request lines it received
// with the expected query, then check the status words and the URL encoding alone, and last the
// wait for the network. The fixture points the process-wide report service, settings and machine
// hash at test values before a report is sent, and its destructor puts them back so that no later
// test sees them. The network tests use a fake clock, which moves only when a test moves it.
struct status_report : setup_fixture {
    http_test::tls_server server;
    setup::install_settings saved = setup::settings();

    status_report()
    {
        setup::settings().product = u"Korvalune";
        setup::settings().registry_product = u"Korvalune";
        const std::filesystem::path store = machine::trusted_roots_path();
        std::filesystem::create_directories(store.parent_path());
        // The server's own CA certificate becomes the trusted root store of this machine root, so
        // the client's certificate check can succeed.
        std::ofstream(store, std::ios::binary) << server.ca_pem();
        setup::status_report_service().host = cl::from_utf8("127.0.0.1:" + std::to_string(server.port()));
        setup::process_machine_hash().hash = u"0123456789abcdef";
    }
    ~status_report() override
    {
        setup::settings() = saved;
        setup::status_report_service() = {};
        setup::status_report_inputs() = {};
        setup::process_machine_hash() = {};
    }
    void SetUp() override
    {
        // The skip is here because a fixture constructor cannot skip its test.
        if (!server.running()) GTEST_SKIP() << "no TLS server (openssl tool or TLS in the server library missing)";
    }
    // The part of the query every report has, from the product to bscount.
    static std::string system_part()
    {
        const cl::os_info& os = cl::os_record();
        win::system_power_status power;
        // Flag 128 means no system battery and 255 an unknown state; neither counts as a laptop.
        // The values come from the running system, so the expected text follows the machine.
        const bool battery = win::get_system_power_status(&power) && power.battery_flag != 128 &&
                             power.battery_flag != 255;
        // Minor version and build are padded to two and four digits, so a minor version 0 is sent
        // as "00".
        return cl::format("product=Korvalune&version=13.10.3004&geoid=244&lang=%?&osver=%?.%02?.%04?&arch=x64"
                          "&tablet=%?&laptop=%?",
                          cl::to_utf8(cl::language_table().current()), os.major, os.minor, os.build,
                          os.tablet ? 1 : 0, battery ? 1 : 0);
    }
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (const http_test::received_request& r : server.requests()) out.push_back(r.method + " " + r.uri);
        return out;
    }
};

TEST_F(status_report, a_successful_installation_sends_one_get_with_the_system_and_the_outcome)
{
    // Neither a start tick nor a trail is set, so the query must carry no time and no progress
    // parameter.
    setup::report_install_status(setup::status_ok, "", 1);
    const std::string expected = "GET /installation_status.txt?" + system_part() +
                                 "&stat=OK&code=0&text=OK&bscount=0&hash4=0123456789abcdef&meta_dump=1"
                                 "&agent=Korvalune%20v13.10.3004%20installer";
    EXPECT_EQ(sent(), std::vector<std::string>{expected});
    EXPECT_EQ(trace.find("progress="), std::string::npos);
}

TEST_F(status_report, the_time_since_the_start_and_the_crash_dumps_seen)
{
    // Pretends that setup began 2000 ms ago, which must be reported as at least 2 seconds.
    setup::status_report_inputs().start_tick = win::get_tick_count() - 2000;
    put("ProgramData/Tumo/Korvalune/global.ini", "[seen_dumps]\ncount=7\n");
    // An empty hash leaves out the hash4 parameter altogether, just as -1 for the metadata leaves
    // out meta_dump.
    setup::process_machine_hash().hash.clear();
    setup::report_install_status(setup::status_ok, "", -1);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& uri = requests[0];
    EXPECT_NE(uri.find("&text=OK&bscount=7&time="), std::string::npos) << "no hash4, no meta_dump: " << uri;
    // 6 is the length of "&time=", so this is the position of the first digit.
    const size_t time_at = uri.find("&time=") + 6;
    // A lower bound only, since the clock may run on before the report is built.
    EXPECT_GE(std::stoul(uri.substr(time_at)), 2u) << uri;
    // From the "&" after the digits to the end only the agent may follow, so a success adds no
    // error or progress.
    EXPECT_EQ(uri.substr(uri.find('&', time_at)), "&agent=Korvalune%20v13.10.3004%20installer");
}

TEST_F(status_report, an_uninstallation_reports_without_metadata_and_with_its_trail)
{
    // The trail "a-b-" loses its closing dash, in the request and in the trace line. With no
    // separate error, code is the status number itself, 8.
    setup::report_uninstall_status(setup::status_uninstalling_driver, "a-b-");
    const std::string expected = "GET /uninstallation_status.txt?" + system_part() +
                                 "&stat=FAIL&code=8&text=UNINSTALLING_DRIVER&bscount=0&hash4=0123456789abcdef"
                                 "&progress=a-b&agent=Korvalune%20v13.10.3004%20installer";
    EXPECT_EQ(sent(), std::vector<std::string>{expected});
    EXPECT_EQ(trace, "progress=a-b\n");
}

TEST_F(status_report, a_failure_sends_its_error_encoded)
{
    // A given error replaces the status number in code, while text still names the step: code=5
    // with COPYING_FILES. The same 5 is sent again as lasterror, with its description beside it.
    setup::do_report_installation_status(setup::status_copying_files, 5, u"Zugriff \u00e4 C:\\x", "ipp-copy-", 0,
                                         true);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("&stat=FAIL&code=5&text=COPYING_FILES&"), std::string::npos) << requests[0];
    // The umlaut goes out as its two UTF-8 bytes, the colon is escaped and the backslash becomes a
    // slash.
    EXPECT_NE(requests[0].find("&meta_dump=0&lasterror=5&errordesc=Zugriff%20%c3%a4%20C%3a/x&progress=ipp-copy"
                               "&agent="),
              std::string::npos)
        << requests[0];
}

TEST(status_report_words, codes_and_their_words)
{
    // Words exist for 0 to 11; a number on either side of that range gives an empty string, not
    // null.
    EXPECT_STREQ(setup::report_status_word(0), "OK");
    EXPECT_STREQ(setup::report_status_word(9), "INITIALIZING");
    EXPECT_STREQ(setup::report_status_word(11), "UNINSTALLING_SERVICE");
    EXPECT_STREQ(setup::report_status_word(12), "");
    EXPECT_STREQ(setup::report_status_word(-1), "");
}

TEST(url_encode, bytes_as_the_service_reads_them)
{
    struct row {
        std::string in, out;
    };
    const row rows[] = {
        {"a b", "a%20b"},
        {"\\", "/"},
        {"C:\\dir\\file.txt", "C%3a/dir/file.txt"},
        {"\xc3\xa4", "%c3%a4"},
        {"https://h/a b", "https://h/a%20b"},
        {"http://h", "http://h"},
        {"x https://h", "x%20https%3a//h"},
        {"AZaz09-._~/", "AZaz09-._~/"},
        {"&=?%+", "%26%3d%3f%25%2b"},
        {std::string("\0\x7f\xff", 3), "%00%7f%ff"},
        {"", ""},
    };
    for (const row& r : rows) EXPECT_EQ(setup::url_encode(r.in), r.out) << r.in;
}

// The name server answers only the service's host; the fake clock moves
// while the wait pauses.
struct network_wait : setup_fixture {
    net_test::name_server names{"status.korvalune.invalid"};
    nt::fake_clock clock;

    // Sends lookups to the local name server; zeros in the destructor take that redirection back.
    network_wait() { win::dns_set_test_server(htonl(INADDR_LOOPBACK), names.port); }
    ~network_wait() override
    {
        win::dns_set_test_server(0, 0);
        setup::status_report_service() = {};
    }
    // Runs the wait on a thread while this one moves the clock, and tells
    // how far the clock moved.
    int64_t wait_moving_the_clock(uint32_t budget)
    {
        std::atomic<bool> done{false};
        const uint32_t start = win::get_tick_count();
        // The wait blocks in pauses that end only when the fake clock moves, so it needs a thread
        // of its own while this one moves the clock.
        std::thread waiter([&] {
            setup::wait_until_network_up(budget);
            done = true;
        });
        // Steps of 10 ms, at most 200000 of them, bound the fake time to 2000 seconds. The yield
        // gives the waiting thread its turn.
        for (int i = 0; i < 200000 && !done; ++i) {
            clock.advance_ms(10);
            std::this_thread::yield();
        }
        // The thread uses the local flag by reference, so it must have ended before this function
        // returns.
        waiter.join();
        return int64_t(win::get_tick_count() - start);
    }
};

TEST_F(network_wait, an_answering_name_server_ends_the_wait_at_once)
{
    const uint32_t start = win::get_tick_count();
    setup::wait_until_network_up(15000);   // the clock stands: a pause would never end
    EXPECT_EQ(win::get_tick_count(), start);
    EXPECT_EQ(trace, "Waiting for network to be up.\nNetwork is up (ret=0).\n");
    EXPECT_EQ(setup::dns_query_host(u"status.korvalune.invalid"), 0);
}

TEST_F(network_wait, three_failed_lookups_end_it_after_two_pauses)
{
    setup::status_report_service().host = u"other.korvalune.invalid";
    // Confirms the setup first: a name the server does not know gives the name error, the 9003
    // seen in the traces below.
    EXPECT_EQ(setup::dns_query_host(u"other.korvalune.invalid"), win::dns_error_rcode_name_error);
    // After three failures the wait gives up although much of the budget is left, and says "might
    // be up" because the lookups may fail for another reason than the network.
    wait_moving_the_clock(15000);
    EXPECT_EQ(trace, "Waiting for network to be up.\nNetwork might be up (ret=9003).\n");
    // A budget of one pause runs out before the third lookup.
    trace.clear();
    wait_moving_the_clock(1000);
    EXPECT_EQ(trace, "Waiting for network to be up.\nTimed out waiting for network to be up (ret=9003).\n");
    // Two pauses fit into 1001 ms (1000 and 1).
    trace.clear();
    wait_moving_the_clock(1001);
    EXPECT_EQ(trace, "Waiting for network to be up.\nNetwork might be up (ret=9003).\n");
    trace.clear();
    // Even without a budget one lookup is made, as the 9003 in the message shows.
    wait_moving_the_clock(0);
    EXPECT_EQ(trace, "Waiting for network to be up.\nTimed out waiting for network to be up (ret=9003).\n");
}

}  // namespace
