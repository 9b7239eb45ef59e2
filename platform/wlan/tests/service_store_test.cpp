// service_store_test.cpp: the WLAN service's state is the machine's: a
// network that another process started shows here, settings survive the
// process that made them, and a damaged record reads as a fresh service.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine/test_root.h"
#include "platform/wlan/wlan_service.h"
#include "platform/wlan/wlanapi.h"

namespace {

// Starts the hosted network through the API as a program would; 0 when done.
int start_network(const char* ssid, const char* key)
{
    uint32_t negotiated = 0;
    wlan::client_handle client = nullptr;
    if (wlan::wlan_open_handle(2, nullptr, &negotiated, &client)) return 1;
    wlan::reason reason = 0;
    wlan::connection_settings settings{};
    // The SSID goes by its length, without a NUL, while the key below counts its NUL: "password1"
    // is passed as 10 bytes.
    settings.ssid.length = uint32_t(std::strlen(ssid));
    std::memcpy(settings.ssid.ssid, ssid, settings.ssid.length);
    settings.max_number_of_peers = 5;
    uint32_t on = 1;
    std::string key_text(key);
    // The chain stops at the first call that returns an error and turns that error into 1, which
    // fits an exit status. The order matters: the start is refused until the network is enabled,
    // configured and has a key.
    int failed = wlan::wlan_hosted_network_set_property(client, wlan::opcode_enable, sizeof on, &on, &reason, nullptr) ||
                 wlan::wlan_hosted_network_set_property(client, wlan::opcode_connection_settings, sizeof settings,
                                                        &settings, &reason, nullptr) ||
                 wlan::wlan_hosted_network_set_secondary_key(client, uint32_t(key_text.size() + 1),
                                                             reinterpret_cast<uint8_t*>(key_text.data()), 1, 1,
                                                             &reason, nullptr) ||
                 wlan::wlan_hosted_network_force_start(client, &reason, nullptr);
    wlan::wlan_close_handle(client, nullptr);
    return failed;
}

TEST(wlan_service_store, a_network_started_by_another_process_is_seen_here)
{
    machine::test_root root;
    wlan::reset_service();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs neither the rest of the test nor the exit
    // handlers it copied from the parent.
    if (child == 0) _exit(start_network("Shared", "password1"));
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    wlan::service_state seen;
    // The child's changes to its own memory do not reach this process, so what is seen here was
    // loaded from the root's record.
    wlan::with_service([&](wlan::service_state& s) { seen = s; });
    EXPECT_TRUE(seen.started);
    EXPECT_EQ(seen.ssid, "Shared");
    EXPECT_EQ(seen.max_peers, 5u);
    EXPECT_EQ(seen.starts, 1u);
    // The child closed its handle, yet the network is still started: closing a handle does not
    // stop it.
    EXPECT_EQ(seen.open_handles, 0u);
    wlan::reset_service();
    wlan::with_service([&](wlan::service_state& s) { seen = s; });
    EXPECT_FALSE(seen.started);
}

TEST(wlan_service_store, interfaces_survive_and_a_damaged_record_is_a_fresh_service)
{
    machine::test_root root;
    wlan::reset_service();
    wlan::with_service([](wlan::service_state& s) {
        wlan::sim_interface i;
        i.info.state = 1;
        i.info.description[0] = u'W';
        // Lists of different lengths, and a value in the second BSS entry, show that the record
        // keeps counts and order.
        i.queries[4] = {1, 2, 3};
        i.bss.resize(2);
        i.bss[1].rssi = -40;
        s.interfaces.push_back(i);
        s.supported = false;
    });
    wlan::service_state seen;
    // Each with_service call loads the record anew, so this checks the file and not the memory
    // left by the call above.
    wlan::with_service([&](wlan::service_state& s) { seen = s; });
    ASSERT_EQ(seen.interfaces.size(), 1u);
    EXPECT_EQ(seen.interfaces[0].info.description[0], u'W');
    EXPECT_EQ(seen.interfaces[0].queries[4], (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(seen.interfaces[0].bss.size(), 2u);
    EXPECT_EQ(seen.interfaces[0].bss[1].rssi, -40);
    EXPECT_FALSE(seen.supported);

    // A truncated record, then random bytes: each reads as a fresh service.
    const std::filesystem::path record = root.path() / "wlan" / "service";
    const auto size = std::filesystem::file_size(record);
    // decode needs the record's full length, so the half that is left runs out in the middle of a
    // field.
    std::filesystem::resize_file(record, size / 2);
    wlan::with_service([&](wlan::service_state& s) { seen = s; });
    // The record said false for supported, so true shows that the defaults took its place.
    EXPECT_TRUE(seen.supported);
    EXPECT_TRUE(seen.interfaces.empty());
    // On a little-endian machine the first four bytes read as version 1, so decoding gets past the
    // version; the four flags use up the 0xff bytes and the SSID's length is then missing. The
    // explicit size of 8 keeps the zero bytes, which would otherwise end the string.
    std::ofstream(record, std::ios::binary | std::ios::trunc) << std::string("\x01\0\0\0\xff\xff\xff\xff", 8);
    wlan::with_service([&](wlan::service_state& s) { seen = s; });
    EXPECT_TRUE(seen.supported);
    wlan::reset_service();
}

}  // namespace
