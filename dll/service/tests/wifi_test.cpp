// wifi_test.cpp: the wireless LAN description, the channel recommendation and
// the frequency use over the simulated WLAN service, with the library absent,
// without adapter, with failing calls and with the networks a test lays out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/dll/tests/fresh_static_bindings.h"
#include "common/text/convert.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "common/wlan/tests/failed_loads.h"
#include "dll/service/wlan_info.h"
#include "platform/machine/test_root.h"
#include "platform/wlan/wlan_service.h"

namespace {

// interface_no indexes the interfaces that lay_out creates, so it must be below the count passed
// there. The frequency is in MHz here and becomes kHz in bss().
struct network {
    size_t interface_no;
    std::string ssid;
    uint32_t mhz;
    int32_t rssi;
};

// Builds one entry of a BSS list. The name is copied with its own length and no terminator, so it
// has to fit the entry's fixed array.
wlan::bss_entry bss(const std::string& ssid, uint32_t mhz, int32_t rssi)
{
    // The zeroed start matters: info_describes_interfaces_settings_and_networks expects zero
    // values, such as an all-zero MAC address, for the fields that are not set here.
    wlan::bss_entry b{};
    b.ssid.length = uint32_t(ssid.size());
    std::memcpy(b.ssid.ssid, ssid.data(), ssid.size());
    // The service reports kHz, so 2437 MHz is stored as 2437000.
    b.center_frequency = mhz * 1000;
    b.rssi = rssi;
    return b;
}

// The id goes into both the GUID and the description, which keeps several adapters
// distinguishable. It has to stay within 0 to 9, because the description gets it as a single
// digit: id 0 gives "Wireless 0".
wlan::sim_interface adapter(uint8_t id)
{
    wlan::sim_interface i;
    i.info.interface_guid = {0x12345678u + id, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, id}};
    const std::u16string d = u"Wireless " + std::u16string(1, char16_t(u'0' + id));
    std::copy(d.begin(), d.end(), i.info.description);
    i.info.state = 1;
    i.capability_fails = true;
    return i;
}

// Gives every test a freshly reset simulated service with its library present, and collects what
// is traced in a string. trace is declared before sink because sink is built with its address and
// must be destroyed first.
struct wifi_fixture : ::testing::Test {
    machine::test_root root;
    dll_test::fresh_static_bindings bindings;
    std::string trace;
    cl::string_trace sink{&trace};

    wifi_fixture()
    {
        wlan_test::forget_failed_loads();
        wlan::reset_service();
        wlan::add_wlanapi_library();
        cl::tracer_add(&cl::msg_tracer, &sink);
    }
    ~wifi_fixture() override
    {
        // The tracer was given a pointer to sink, and members are destroyed after this body, so
        // the sink has to be taken out here.
        cl::tracer_remove(&cl::msg_tracer, &sink);
        wlan::set_service_faults(nullptr);
        wlan::reset_service();
        wlan::remove_wlanapi_library();
        wlan_test::forget_failed_loads();
    }
    // Replaces the service's whole interface list, so a row of a table never sees the networks of
    // the row before it. Networks are appended in the order given, which
    // frequency_use_lists_each_name_once depends on.
    static void lay_out(const std::vector<network>& networks, size_t interfaces = 1)
    {
        wlan::with_service([&](wlan::service_state& s) {
            s.interfaces.clear();
            for (size_t i = 0; i < interfaces; ++i) s.interfaces.push_back(adapter(uint8_t(i)));
            for (const network& n : networks) s.interfaces[n.interface_no].bss.push_back(bss(n.ssid, n.mhz, n.rssi));
        });
    }
    // Starts from an empty list, so an empty result means that the call delivered nothing, which
    // differs from the one-element answers {0} and {999}.
    static std::vector<uint32_t> recommendation()
    {
        std::vector<uint32_t> out;
        velkond::wifi_channel_recommendation(out);
        return out;
    }
    // Drops the call's return value; a test that cares about success calls wifi_info_json itself.
    static std::string info()
    {
        std::u16string out;
        velkond::wifi_info_json(out);
        return cl::to_utf8(out);
    }
};

constexpr int32_t p = -60;   // one power for every network of a row

TEST_F(wifi_fixture, channels_are_ranked_by_the_power_around_them)
{
    struct row {
        const char* what;
        std::vector<network> networks;
        size_t interfaces;
        std::vector<uint32_t> expected;
    };
    // With channel 1 occupying 2401 to 2423 MHz and channels 22 MHz wide, channel 6 (from 2426) is
    // the first one clear of it, while channel 5 (from 2421) still overlaps. So 6 to 14 come
    // first, then 5 down to 1 as the overlap grows.
    const std::vector<uint32_t> after_channel_1 = {6, 7, 8, 9, 10, 11, 12, 13, 14, 5, 4, 3, 2, 1};
    // {0} is the answer for no network or a single one, {999} when several networks are seen but
    // none has a signal in the 2.4 GHz band; an rssi of 0 counts as no signal. A repeated name
    // counts once, with its first entry: channel 11 of the second "a" stays in the free group. In
    // the last row the neighbours of the weak channel 1 rank ahead of those of the strong channel
    // 14.
    const row rows[] = {
        {"one network", {{0, "a", 2412, p}}, 1, {0}},
        {"no network", {}, 1, {0}},
        {"one name on channels 1 and 11", {{0, "a", 2412, p}, {0, "a", 2462, p}}, 1, after_channel_1},
        {"5 GHz only", {{0, "a", 5180, p}, {0, "b", 5200, p}}, 1, {999}},
        {"no signal", {{0, "a", 2412, 0}, {0, "b", 2437, 0}}, 1, {999}},
        {"channels 1, 6 and 11", {{0, "a", 2412, p}, {0, "b", 2437, p}, {0, "c", 2462, p}}, 1,
         {14, 13, 12, 2, 3, 4, 5, 7, 8, 9, 10, 1, 6, 11}},
        {"one network seen by two interfaces", {{0, "a", 2412, p}, {1, "a", 2412, p}}, 2, after_channel_1},
        {"stronger network weighs more", {{0, "a", 2412, -80}, {0, "b", 2484, -40}}, 1,
         {6, 7, 8, 9, 10, 5, 4, 3, 2, 1, 11, 12, 13, 14}},
    };
    for (const row& r : rows) {
        lay_out(r.networks, r.interfaces);
        EXPECT_EQ(recommendation(), r.expected) << r.what;
    }
}

TEST_F(wifi_fixture, frequency_use_lists_each_name_once)
{
    // "home" is seen by both interfaces and the first sighting stays, although the second is
    // stronger. The strength in the answer is 100 plus the rssi, so -71 becomes 29. The empty name
    // is listed like any other, and the byte e9 comes out as an escaped code point.
    lay_out({{0, "home", 2437, -50}, {0, "", 5180, -71}, {1, "home", 2412, -30}, {1, "caf\xe9", 2484, -90}}, 2);
    EXPECT_EQ(velkond::wifi_freq_usage_json(),
              "[{\"n\":\"home\",\"f\":2437000,\"s\":50},{\"n\":\"\",\"f\":5180000,\"s\":29},"
              "{\"n\":\"caf\\u00E9\",\"f\":2484000,\"s\":10}]");
}

TEST_F(wifi_fixture, without_library_or_adapter_the_answers_are_empty)
{
    // No wireless adapter: the WLAN service answers an empty interface list.
    std::u16string out;
    EXPECT_TRUE(velkond::wlan_api_available());
    EXPECT_TRUE(velkond::wifi_info_json(out));
    EXPECT_EQ(out, u"[]");
    EXPECT_EQ(recommendation(), std::vector<uint32_t>{0});
    EXPECT_EQ(velkond::wifi_freq_usage_json(), "[]");

    // The calls above have already bound the library's functions, so removing it is not enough:
    // the bindings are released too, and the next call has to look for the library again.
    wlan::remove_wlanapi_library();
    cl::release_static_dll_funcs();
    wlan_test::forget_failed_loads();
    // A marker text shows whether the call touches its output. Without the library it stays,
    // whereas an empty interface list overwrites it with "[]".
    out = u"kept";
    EXPECT_FALSE(velkond::wlan_api_available());
    EXPECT_FALSE(velkond::wifi_info_json(out));
    EXPECT_EQ(out, u"kept");
    EXPECT_EQ(recommendation(), std::vector<uint32_t>{0});
    EXPECT_EQ(velkond::wifi_freq_usage_json(), "[]");
    // An absent library is no error worth a trace line, unlike the failing calls of the next test.
    EXPECT_EQ(trace, "");
}

// Lets one chosen call fail with error 1062 (service not active) while the others succeed. The
// service is handed only a pointer to it, so the object must live until the faults are set back to
// null.
struct fail_call : wlan::service_faults {
    wlan::call which;
    explicit fail_call(wlan::call c) : which(c) {}
    uint32_t on_call(wlan::call c, wlan::hosted_network_opcode, wlan::reason&) override
    {
        return c == which ? wlan::error_service_not_active : wlan::error_success;
    }
};

TEST_F(wifi_fixture, failed_client_or_interface_list_is_traced)
{
    // Two networks with a signal would normally yield a ranking, so an empty recommendation below
    // can only come from the fault.
    lay_out({{0, "a", 2412, p}, {0, "b", 2437, p}});
    struct row {
        wlan::call which;
        std::string line;
        bool info_ok;
        std::string info;
    };
    // The output is reset between the two calls: when opening the handle fails it is still "kept",
    // when the enumeration fails it is already "[]".
    const row rows[] = {
        {wlan::call::open_handle, "WlanOpenHandle error 1062\n", false, "kept"},
        {wlan::call::enum_interfaces, "WlanEnumInterfaces error 1062\n", false, "[]"},
    };
    for (const row& r : rows) {
        fail_call fault(r.which);
        wlan::set_service_faults(&fault);
        trace.clear();
        EXPECT_TRUE(recommendation().empty());
        EXPECT_EQ(velkond::wifi_freq_usage_json(), "[]");
        // The line appears twice because the recommendation and the frequency use each open their
        // own client. The comparison comes before wifi_info_json, which would otherwise add to the
        // trace.
        EXPECT_EQ(trace, r.line + r.line);
        std::u16string out = u"kept";
        EXPECT_EQ(velkond::wifi_info_json(out), r.info_ok);
        EXPECT_EQ(cl::to_utf8(out), r.info);
        wlan::set_service_faults(nullptr);
        // Starts at 1 so that the check fails if the callback does not run. Zero handles after a
        // failed enumeration means that the opened client was closed again.
        uint32_t open = 1;
        wlan::with_service([&](wlan::service_state& s) { open = s.open_handles; });
        EXPECT_EQ(open, 0u);
    }
}

// Gives the raw bytes of a value as a query result. A size above that of T leaves zeros at the
// end, a smaller one cuts the value off; T must be trivially copyable.
template <typename T>
std::vector<uint8_t> bytes_of(const T& v, size_t size = sizeof(T))
{
    std::vector<uint8_t> b(size);
    std::memcpy(b.data(), &v, std::min(size, sizeof(T)));
    return b;
}

TEST_F(wifi_fixture, info_describes_interfaces_settings_and_networks)
{
    wlan::sim_interface i = adapter(0);
    i.capability_fails = false;
    i.capability.interface_type = 1;
    i.capability.dot11d_supported = 1;
    i.capability.max_desired_ssid_list_size = 4;
    i.capability.max_desired_bssid_list_size = 8;
    i.capability.number_of_supported_phys = 3;
    i.capability.phy_types[0] = 4;
    i.capability.phy_types[1] = 6;
    i.capability.phy_types[2] = 7;
    i.queries[wlan::intf_autoconf_enabled] = bytes_of(uint32_t(1));
    i.queries[wlan::intf_background_scan_enabled] = bytes_of(uint32_t(0));
    wlan::radio_state radio{};
    radio.number_of_phys = 2;
    radio.phy_radio_state[0] = {0, 1, 1};
    // The first number is the PHY's own index and names the key, so the second element appears as
    // "Radio State 3" and not 1. The other two are the software and hardware switch, 1 for on and
    // 2 for off.
    radio.phy_radio_state[1] = {3, 1, 2};
    i.queries[wlan::intf_radio_state] = bytes_of(radio);
    i.queries[wlan::intf_bss_type] = bytes_of(uint32_t(1));
    i.queries[wlan::intf_channel_number] = {6, 0};   // short: left out
    // A little-endian count of 2, then codes of three characters each. The codes keep their
    // trailing blank and are joined by another, hence "DE  US " in the expected text.
    i.queries[wlan::intf_supported_country_or_region_list] = {2, 0, 0, 0, 'D', 'E', ' ', 'U', 'S', ' '};
    i.queries[wlan::intf_media_streaming_mode] = bytes_of(uint32_t(0));
    i.queries[wlan::intf_rssi] = bytes_of(int32_t(-57));
    // Three bits are set: 8 gives EXT_AP, 4 gives EXT_STATION and the top bit gives MONITOR.
    i.queries[wlan::intf_current_operation_mode] = bytes_of(uint32_t(0x8000000c));
    i.queries[wlan::intf_supported_safe_mode] = bytes_of(uint32_t(1));
    wlan::statistics stats{};
    // Each counter has a value of its own, so a mix-up of two fields or of unicast and multicast
    // shows in the text.
    stats.mac_ucast_counters.received_frame_count = 11;
    stats.mac_ucast_counters.transmitted_frame_count = 12;
    stats.mac_ucast_counters.decrypt_success_count = 13;
    stats.mac_ucast_counters.decrypt_failure_count = 14;
    stats.mac_mcast_counters.received_frame_count = 21;
    stats.mac_mcast_counters.transmitted_frame_count = 22;
    stats.mac_mcast_counters.decrypt_success_count = 23;
    stats.mac_mcast_counters.decrypt_failure_count = 24;
    stats.number_of_phys = 2;
    // The structure has room for one PHY's counters only; the extra space holds those of the
    // second PHY that number_of_phys announces.
    std::vector<uint8_t> s = bytes_of(stats, sizeof stats + sizeof(wlan::phy_frame_statistics));
    const uint64_t fcs[2] = {5, 6};
    for (int k = 0; k < 2; ++k)
        std::memcpy(s.data() + offsetof(wlan::statistics, phy_counters) + k * sizeof(wlan::phy_frame_statistics) +
                        offsetof(wlan::phy_frame_statistics, fcs_error_count),
                    &fcs[k], 8);
    i.queries[wlan::intf_statistics] = s;

    wlan::bss_entry b = bss("home", 2437, -50);
    b.phy_id = 1;
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xfe};
    std::memcpy(b.bssid, mac, 6);
    b.bss_type = 1;
    b.phy_type = 7;
    b.link_quality = 90;
    b.in_reg_domain = 1;
    b.beacon_period = 100;
    b.timestamp = 123456789012ull;
    b.host_timestamp = 5;
    b.capability_information = 0x431;
    // The length is in bytes, so 8 stands for four 16-bit rates. The top bit marks a basic rate
    // and the rest counts in steps of 0.5 Mbps: 0x8016 is 22, a basic 11 Mbps, and 108 is an
    // available 54 Mbps.
    b.rates.length = 8;
    b.rates.rates[0] = 0x8002;
    b.rates.rates[1] = 0x8016;
    b.rates.rates[2] = 11;
    b.rates.rates[3] = 108;
    i.bss.push_back(b);
    // The second network covers the gaps: 5180 MHz has no entry in the channel table, so "Channel"
    // is missing, and no available network bears the empty name, so its list is empty.
    i.bss.push_back(bss("", 5180, -70));
    wlan::available_network a{};
    a.ssid = b.ssid;
    a.network_connectable = 1;
    a.number_of_phy_types = 2;
    a.phy_types[0] = 6;
    a.phy_types[1] = 9;
    a.security_enabled = 1;
    a.default_auth_algorithm = 7;
    a.default_cipher_algorithm = 4;
    a.flags = 1;
    // Keeps the name "home", so both entries appear under the same BSS. This one exercises the
    // other branches: a reason is given (0x28002 is 163842), "Flags" disappears at 0, and zero PHY
    // types give an empty text although the copied array is still filled.
    wlan::available_network a2 = a;
    a2.network_connectable = 0;
    a2.not_connectable_reason = 0x28002;
    a2.number_of_phy_types = 0;
    a2.security_enabled = 0;
    a2.default_auth_algorithm = int32_t(0x80000000u);
    a2.default_cipher_algorithm = 3;
    a2.flags = 0;
    i.available = {a, a2};
    wlan::with_service([&](wlan::service_state& st) { st.interfaces = {i}; });

    // Kept apart from the BSS text because the last check expects exactly this part again once the
    // BSS list fails.
    const std::string interface_part =
        "{\"Description\":\"Wireless 0\",\"Guid\":\"12345678-9abc-def0-0102-030405060700\",\"State\":\"Connected\","
        "\"Interface Type\":\"Native 802.11\",\"802.11d\":\"Yes\",\"Max. SSIDs\":4,\"Max. BSSIDs\":8,"
        "\"Supported PHY types\":\"OFDM ERP (7)\",\"Auto Conf\":\"Enabled\",\"Background Scan\":\"Disabled\","
        "\"Radio State 0\":\"SW On HW On\",\"Radio State 3\":\"SW On HW Off\",\"BSS Type\":\"Infrastructure\","
        "\"Regions/Countries\":\"DE  US \",\"Media Streaming Mode\":\"Off\",\"RSSI (dbm)\":-57,"
        "\"Current Operation Mode\":\"EXT_AP, EXT_STATION, MONITOR\",\"Supported Safe Mode\":\"Yes\","
        "\"Frames RX\":11,\"Frames TX\":12,\"Frames decrypted\":13,\"Frames decrypt failed\":14,"
        "\"Mcast Frames RX\":21,\"Mcast Frames TX\":22,\"Mcast Frames decrypted\":23,"
        "\"Mcast Frames decrypt failed\":24,\"PHY Counter 0\":5,\"PHY Counter 1\":6";
    const std::string bss_part =
        ",\"BSS\":[{\"SSID\":\"home\",\"Phy ID\":1,\"MAC Address\":\"00:1a:2b:3c:4d:fe\",\"BSS Type\":\"Infrastructure\","
        "\"BSS PHY Type\":\"(7)\",\"RX Signal Strength\":-50,\"Link Quality\":90,\"Reg. Domain\":\"Yes\","
        "\"Beacon Period\":100,\"Timestamp\":123456789012,\"Host Timestamp\":5,\"Capabilities\":1073,"
        "\"Center Frequency\":2437000,\"Channel\":6,\"Basic Rates\":\"1 Mbps, 11 Mbps\","
        "\"Available Rates\":\"5.5 Mbps, 54 Mbps\",\"Available Network\":["
        "{\"Connectable\":\"yes\",\"PHY types\":\"ERP, (9)\",\"Security\":\"secure\",\"DefaultAuth\":\"RSNA PSK\","
        "\"DefaultCipher\":\"CCMP\",\"Flags\":\"Connected\"},"
        "{\"Connectable\":\"no\",\"Reason\":163842,\"PHY types\":\"\",\"Security\":\"open\","
        "\"DefaultAuth\":\"(-2147483648)\",\"DefaultCipher\":\"(3)\"}]},"
        "{\"SSID\":\"\",\"Phy ID\":0,\"MAC Address\":\"00:00:00:00:00:00\",\"BSS Type\":\"(0)\","
        "\"BSS PHY Type\":\"Unknown\",\"RX Signal Strength\":-70,\"Link Quality\":0,\"Reg. Domain\":\"No\","
        "\"Beacon Period\":0,\"Timestamp\":0,\"Host Timestamp\":0,\"Capabilities\":0,"
        "\"Center Frequency\":5180000,\"Basic Rates\":\"\",\"Available Rates\":\"\",\"Available Network\":[]}]";
    std::u16string out;
    EXPECT_TRUE(velkond::wifi_info_json(out));
    EXPECT_EQ(cl::to_utf8(out), "[" + interface_part + bss_part + "}]");

    // Without the available-network list the BSS objects lose that key only;
    // without the BSS list the interface loses "BSS" and the call says so.
    wlan::with_service([&](wlan::service_state& st) { st.interfaces[0].available_list_fails = true; });
    std::string text = info();
    EXPECT_EQ(text.find("Available Network"), std::string::npos) << text;
    // With the list failing, the second BSS object ends right after its rates; the brackets then
    // close the object, the BSS array, the interface and the outer array.
    EXPECT_NE(text.find("\"Available Rates\":\"\"}]}]"), std::string::npos) << text;
    wlan::with_service([&](wlan::service_state& st) { st.interfaces[0].bss_list_fails = true; });
    // The call returns false but still delivers the complete interface part, so a false result
    // does not mean that the output is unusable.
    EXPECT_FALSE(velkond::wifi_info_json(out));
    EXPECT_EQ(cl::to_utf8(out), "[" + interface_part + "}]");
}

TEST(wifi_tables, names_and_channels)
{
    struct row {
        uint32_t khz;
        int channel;
    };
    // The part below one MHz is dropped, so 2437999 is still channel 6. Otherwise only exact
    // centre frequencies match: 2419 MHz lies between channels 2 and 3 and gives 0, as does
    // anything outside the table.
    const row channels[] = {{2437000, 6}, {2437999, 6}, {5180000, 0}, {2484000, 14}, {2419000, 0}, {2412000, 1},
                            {2472000, 13}, {0, 0}};
    for (const row& r : channels) EXPECT_EQ(velkond::channel_of_frequency(r.khz), r.channel) << r.khz;
    // Values without a name are printed as signed numbers in brackets, so the top bit alone gives
    // the lowest 32-bit integer.
    EXPECT_EQ(velkond::auth_algorithm_name(int32_t(0x80000000u)), "(-2147483648)");
    EXPECT_EQ(velkond::auth_algorithm_name(9), "(9)");
    EXPECT_EQ(velkond::cipher_algorithm_name(3), "(3)");
    EXPECT_EQ(velkond::cipher_algorithm_name(256), "WPA/RSN use group");
    EXPECT_EQ(velkond::phy_type_name(7), "(7)");
    EXPECT_EQ(velkond::bss_type_name(-1), "(-1)");
    // The table is indexed from 0, so entry 13 is channel 14. Its bounds lie 11 MHz either side of
    // the centre: 2412 - 11 = 2401 and 2484 + 11 = 2495.
    EXPECT_EQ(velkond::wifi_channel_table[0].lowest, 2401u);
    EXPECT_EQ(velkond::wifi_channel_table[13].highest, 2495u);
}

}  // namespace
