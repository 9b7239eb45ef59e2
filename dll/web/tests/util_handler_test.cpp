// util_handler_test.cpp: the utility commands through HTTP: recognition of
// f, param, the budgets, the block list, the status records, encryption,
// the wireless LAN commands over the simulated WLAN service.
#include <gtest/gtest.h>

#include <cstring>

#include "common/dll/tests/fresh_static_bindings.h"
#include "common/security/protected_hex.h"
#include "common/text/utf8.h"
#include "common/wlan/tests/failed_loads.h"
#include "dll/service/wlan_info.h"
#include "dll/web/tests/web_fixture.h"
#include "platform/wlan/wlan_service.h"

using namespace web_test;

namespace {

// Sends the /util commands to a running server and compares the answers, the status codes and the
// ini files written. The f parameter picks the command and the other parameters are its arguments.
// Many tests are tables of queries run in order against one server, so a row can depend on what an
// earlier row stored. The driver, the WLAN service and the caller's address are simulated or
// chosen by the test, which lets it reach the cases of a missing library and a remote caller.
class util_commands : public web_fixture {};

}  // namespace

TEST_F(util_commands, only_f_with_a_known_name_is_handled)
{
    start_server();
    // Both the parameter name and the command name are matched by case, so F and Param are as
    // unknown as a made-up command.
    const std::string rows[] = {"/util", "/util?F=param", "/util?f=Param", "/util?f=nothing"};
    for (const std::string& path : rows) EXPECT_EQ(get(path).status, 404) << path;
    EXPECT_EQ(get("/util?f=param&k=server_port").body, std::to_string(port));
}

TEST_F(util_commands, param_reads_and_writes_global_ini)
{
    start_server();
    struct row { std::string query, body; };
    // The order of the rows matters. A missing v reads the key and a present one writes it, even
    // when empty: the fourth row clears the value the second stored. The d parameter names the ini
    // section.
    const row rows[] = {
        {"f=param&k=a", ""},
        {"f=param&k=a&v=x%20y", "x y"},
        {"f=param&k=a", "x y"},
        {"f=param&k=a&v=", ""},
        {"f=param&d=Other&k=b&v=2", "2"},
        {"f=param&d=Other&k=b", "2"},
    };
    for (const row& r : rows) EXPECT_EQ(get("/util?" + r.query).body, r.body) << r.query;
    // The answers could come from memory, so the file itself is checked for the section and the
    // value.
    const std::string ini = read_file("global.ini");
    EXPECT_NE(ini.find("[Other]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("b=2"), std::string::npos) << ini;
}

TEST_F(util_commands, budgets_are_read_and_checked_values_written)
{
    start_server();
    const std::string defaults = "{\"time_used\":\"0:00\",\"volume_used\":\"0\",\"hard_limit\":\"0\",\"time_limit\":\"0\","
                                 "\"volume_limit\":\"0\",\"volume_limit_unit\":\"2\",\"reset_day\":\"1\"}";
    struct row { std::string query, body; };
    // Budget numbers run from 1 to 10, and a missing number is refused like 0 and 11. The rejected
    // rows for budget 3 come after a valid write, so the last row shows that none of them changed
    // the stored 90, 5, 2 and 15.
    const row rows[] = {
        {"f=get_budget&d=4", defaults},
        {"f=get_budget&d=11", "invalid budget number"},
        {"f=get_budget&d=0", "invalid budget number"},
        {"f=get_budget", "invalid budget number"},
        {"f=set_budget&d=11", "invalid budget number"},
        {"f=set_budget", "invalid budget number"},
        {"f=set_budget&d=7", "ok"},
        {"f=set_budget&d=3&hard_limit=1&time_limit=90&volume_limit=5&volume_limit_unit=2&reset_day=15", "ok"},
        {"f=set_budget&d=3&time_limit=1%22,%22x", "invalid time_limit"},
        {"f=set_budget&d=3&time_limit=-5", "invalid time_limit"},
        {"f=set_budget&d=3&volume_limit=abc", "invalid volume_limit"},
        {"f=set_budget&d=3&volume_limit_unit=3", "invalid volume_limit_unit"},
        {"f=set_budget&d=3&reset_day=0", "invalid reset_day"},
        {"f=set_budget&d=3&reset_day=32", "invalid reset_day"},
        {"f=get_budget&d=3", "{\"time_used\":\"0:00\",\"volume_used\":\"0\",\"hard_limit\":\"1\",\"time_limit\":\"90\","
                             "\"volume_limit\":\"5\",\"volume_limit_unit\":\"2\",\"reset_day\":\"15\"}"},
    };
    for (const row& r : rows) EXPECT_EQ(get("/util?" + r.query).body, r.body) << r.query;
    const std::string data = read_file("data.ini");
    EXPECT_NE(data.find("[budget7]"), std::string::npos) << data;
    // This 0 comes from the budget 7 request, which gave no values; the only other accepted write
    // stored unit 2. A budget that has not been written reads as unit 2 instead.
    EXPECT_NE(data.find("volume_limit_unit=0"), std::string::npos) << data;
    // A refused number must not leave a section behind.
    EXPECT_EQ(data.find("budget11"), std::string::npos) << data;
}

TEST_F(util_commands, get_budget_escapes_what_the_ini_holds)
{
    // The server has not run yet, so the directory for data.ini has to be made here.
    std::filesystem::create_directories(data_dir());
    // The values hold quotes and a backslash. Copied unescaped, the first would end its JSON
    // string early and add a member named x to the answer.
    write_file("data.ini", "[budget2]\ntime_used=1:00\",\"x\":\"y\nvolume_used=a\\b\n");
    start_server();
    EXPECT_EQ(get("/util?f=get_budget&d=2").body,
              "{\"time_used\":\"1:00\\\",\\\"x\\\":\\\"y\",\"volume_used\":\"a\\\\b\",\"hard_limit\":\"0\","
              "\"time_limit\":\"0\",\"volume_limit\":\"0\",\"volume_limit_unit\":\"2\",\"reset_day\":\"1\"}");
}

TEST_F(util_commands, ip_blocker_switches_the_list_and_tells_the_driver)
{
    auto& drv = driver();
    drv.on_text = [](std::u16string_view) { return drvcall_test::text_answer(u"ok"); };
    start_server();
    const std::string path = "C:\\ProgramData\\Tumo\\korvalune\\blocklist.txt";
    EXPECT_EQ(get("/util?f=ip_blocker&d=1").body, path);
    EXPECT_EQ(get("/util?f=ip_blocker").body, path);
    EXPECT_EQ(get("/util?f=ip_blocker&d=yes").body, path);
    EXPECT_EQ(get("/util?f=ip_blocker&d=false").body, "");
    EXPECT_EQ(get("/util?f=ip_blocker").body, "");
    // Five requests cause two reloads, one for switching on and one for switching off. Asking for
    // the state, or sending d=yes while the list is on, adds none.
    EXPECT_EQ(drv.commands(), (std::vector<std::u16string>{u"@reload -iplist", u"@reload -iplist"}));
    EXPECT_NE(read_file("user.ini").find("[iplist]"), std::string::npos);
}

TEST_F(util_commands, stat_infos_relays_the_drivers_records)
{
    auto& drv = driver();
    drv.on_text = [](std::u16string_view c) {
        // The trailing line break and spaces of the driver's reply are not passed on, as the exact
        // body below shows.
        return drvcall_test::text_answer(c == u"@stat_infos" ? u"[{\"rx_speed\":1}]\n  " : u"?");
    };
    start_server();
    const reply js = get("/util?f=stat_infos");
    EXPECT_EQ(js.body, "[{\"rx_speed\":1}]");
    EXPECT_EQ(js.header("Content-Type"), "text/javascript");
    // The d parameter replaces the default content type.
    EXPECT_EQ(get("/util?f=stat_infos&d=text/plain").header("Content-Type"), "text/plain");
}

TEST_F(util_commands, program_data_dir_and_ras_entries)
{
    start_server();
    EXPECT_EQ(get("/util?f=program_data_dir").body, "C:\\ProgramData\\Tumo\\korvalune\\");
    EXPECT_EQ(get("/util?f=ras_entry_names").body, "[]");
}

TEST_F(util_commands, decrypt_needs_this_machine_or_credentials_and_an_entropy_of_the_callers_own)
{
    // The exclamation mark is not part of the password: the callers below log in with secret
    // alone.
    start_server("server_password=!secret\n");
    const std::string mine = get("/util?f=encrypt&d=hello&ent=mine").body;
    ASSERT_FALSE(mine.empty());
    const std::string builtin = get("/util?f=encrypt&d=hello").body;
    ASSERT_FALSE(builtin.empty());
    // Encrypting without ent uses the built-in entropy, which is why the value opens with it here.
    // The rows below check that decrypt refuses that same entropy.
    EXPECT_EQ(cl::dpapi_unprotect_hex(builtin, "Qm4LwZ8hNc2R"), "hello");

    request creds;
    creds.user_password = "u:secret";
    request remote;   // another host for the server: its address is none of the machine's
    remote.source = "127.0.0.2";
    request remote_creds = remote, remote_wrong = remote;
    remote_creds.user_password = "u:secret";
    remote_wrong.user_password = "u:wrong";
    struct row { std::string query; request req; std::string body; };
    // The rows cover two separate conditions. The caller must be on this machine or have the right
    // password, and must also name an entropy other than the built-in one, which valid credentials
    // do not replace. In the last row both hold but the data cannot be decrypted, which gives an
    // empty body with status 200.
    const row rows[] = {
        // Setup's request: on the machine, without credentials.
        {"f=decrypt&d=" + mine + "&ent=mine", {}, "hello"},
        {"f=decrypt&d=" + mine + "&ent=mine", remote, "You need authentication for this request"},
        {"f=decrypt&d=" + mine + "&ent=mine", remote_wrong, "You need authentication for this request"},
        {"f=decrypt&d=" + mine + "&ent=mine", remote_creds, "hello"},
        {"f=decrypt&d=" + mine + "&ent=mine", creds, "hello"},
        {"f=decrypt&d=" + builtin, {}, "entropy required"},
        {"f=decrypt&d=" + builtin, creds, "entropy required"},
        {"f=decrypt&d=" + builtin + "&ent=Qm4LwZ8hNc2R", creds, "entropy required"},
        {"f=decrypt&d=abc&ent=mine", creds, ""},
    };
    for (const row& r : rows) {
        const reply answer = get("/util?" + r.query, r.req);
        EXPECT_EQ(answer.body, r.body) << r.query;
        // A refusal is an error, so that no caller reads its text as the value.
        const bool refused = r.body == "entropy required";
        const bool unknown = r.body == "You need authentication for this request";
        // 403 stands for a refused entropy and 401 for missing or wrong credentials.
        EXPECT_EQ(answer.status, refused ? 403 : unknown ? 401 : 200) << r.query;
    }
    // The stored server password does not open through decrypt.
    const std::string ini = read_file("global.ini");
    const std::size_t at = ini.find("server_password=");
    ASSERT_NE(at, std::string::npos);
    // The 16 skipped characters are the length of "server_password=", and the value ends at the
    // line break.
    const std::string stored = ini.substr(at + 16, ini.find_first_of("\r\n", at) - at - 16);
    EXPECT_EQ(get("/util?f=decrypt&d=" + stored, creds).body, "entropy required");
    EXPECT_EQ(get("/util?f=decrypt&d=" + stored + "&ent=Qm4LwZ8hNc2R", creds).body, "entropy required");
    // Repeated without credentials, since a caller on this machine needs none for decrypt.
    EXPECT_EQ(get("/util?f=decrypt&d=" + stored + "&ent=Qm4LwZ8hNc2R").body, "entropy required");
}

TEST_F(util_commands, the_password_key_is_a_setting)
{
    start_server("server_password=!secret\nserver_password_key=OtherKey42\n");
    request creds;
    creds.user_password = "u:secret";
    // A remote source makes the password count: the 200 below shows that the login works with the
    // configured key.
    creds.source = "127.0.0.2";
    EXPECT_EQ(get("/util?f=program_data_dir", creds).status, 200);
    const std::string ini = read_file("global.ini");
    // The equals sign in the search text keeps it from matching the server_password_key line.
    const std::size_t at = ini.find("server_password=");
    const std::string stored = ini.substr(at + 16, ini.find_first_of("\r\n", at) - at - 16);
    EXPECT_EQ(cl::dpapi_unprotect_hex(stored, "OtherKey42"), "secret");
    // The refusal follows the setting: the configured key is rejected as a caller's entropy just
    // as the built-in one is.
    EXPECT_EQ(get("/util?f=decrypt&d=" + stored + "&ent=OtherKey42", creds).body, "entropy required");
}

TEST_F(util_commands, usage_commands_check_their_arguments)
{
    start_server();
    struct row { std::string query, body; };
    // A type can be given by name or by number, as programs and 4 show. An empty or missing range
    // is refused like 366, so there is no default range.
    const row rows[] = {
        {"f=get_graph_data&type=2", "missing sel"},
        {"f=get_graph_data&type=x&sel=a", "unknown type"},
        {"f=get_graph_data&sel=a", "unknown type"},
        {"f=get_item_usage&type=programs&range=366", "range must be 1..365"},
        {"f=get_item_usage&type=programs&range=", "range must be 1..365"},
        {"f=get_item_usage&type=programs", "range must be 1..365"},
        {"f=get_item_usage&type=nothing&range=5", "unknown type"},
        {"f=get_item_usage&type=4&range=5", "[]"},
        {"f=get_used&d=x", "unknown set (prot/prog)"},
        {"f=get_used&d=prots", "[]"},
        {"f=read_bdata", "ok"},
        {"f=restore_defaults&d=", "unknown set to restore"},
    };
    for (const row& r : rows) EXPECT_EQ(get("/util?" + r.query).body, r.body) << r.query;
    // Only the first 11 characters are compared, because the months that follow depend on the
    // current date.
    EXPECT_EQ(get("/util?f=get_graph_data&type=totals&sel=total").body.substr(0, 11), "{\n\"month\":[");
}

// The WLAN functions bound anew for the test, with the library present or
// absent as the test says, and the simulated service as it was after.
struct wlan_scope {
    // As a member it is built before the constructor body and destroyed after the destructor body,
    // so both rebind calls run while it exists.
    dll_test::fresh_static_bindings bindings;
    wlan_scope() { rebind(false); }
    ~wlan_scope()
    {
        wlan::reset_service();
        rebind(false);
    }
    static void rebind(bool present)
    {
        if (present)
            wlan::add_wlanapi_library();
        else
            wlan::remove_wlanapi_library();
        // Runs after the library was added or removed. Functions already bound and load failures
        // already remembered both have to go, or the next call would still see the earlier state.
        cl::release_static_dll_funcs();
        wlan_test::forget_failed_loads();
    }
};

TEST_F(util_commands, the_wireless_commands_answer_from_the_wlan_functions)
{
    wlan_scope scope;
    wlan::reset_service();
    start_server();
    struct row { std::string f, body, content_type; };
    const std::string plain = "text/plain; charset=\"utf-8\"";
    // Without the WLAN library.
    const row missing[] = {
        {"wifi_info", "[]", plain},
        {"wifi_channel_recommendation", "0", plain},
        {"wlan_channel_recommendation", "0", plain},
        {"wifi_freq_usage", "[]", "text/javascript"},
    };
    for (const row& r : missing) {
        const reply got = get("/util?f=" + r.f);
        EXPECT_EQ(got.status, 200) << r.f;
        EXPECT_EQ(got.body, r.body) << r.f;
        EXPECT_EQ(got.header("Content-Type"), r.content_type) << r.f;
    }
    // One adapter that sees networks on channels 1, 6 and 11.
    wlan_scope::rebind(true);
    // The service is filled after the library is made present; the server keeps running and picks
    // up the change without a restart.
    wlan::with_service([](wlan::service_state& s) {
        wlan::sim_interface i;
        i.info.interface_guid = {0x12345678u, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
        const std::u16string d = u"Wireless 0";
        std::copy(d.begin(), d.end(), i.info.description);
        i.info.state = 1;
        i.capability_fails = true;
        // In this band channel n is centred at 2407 + 5n MHz, so 2412, 2437 and 2462 are channels
        // 1, 6 and 11.
        for (const auto& [ssid, mhz] : {std::pair<std::string, uint32_t>{"a", 2412}, {"b", 2437}, {"c", 2462}}) {
            wlan::bss_entry b{};
            b.ssid.length = uint32_t(ssid.size());
            std::memcpy(b.ssid.ssid, ssid.data(), ssid.size());
            // The entry holds kHz, so 2412 MHz is stored as 2412000, the number the usage answer
            // reports as f.
            b.center_frequency = mhz * 1000;
            b.rssi = -50;
            i.bss.push_back(b);
        }
        s.interfaces = {i};
    });
    // The channels in use come last. The free ones above 11 lead in falling order, followed by
    // those between the networks in rising order.
    const std::string ranked = "14 13 12 2 3 4 5 7 8 9 10 1 6 11";
    EXPECT_EQ(get("/util?f=wifi_channel_recommendation").body, ranked);
    EXPECT_EQ(get("/util?f=wlan_channel_recommendation").body, ranked);
    const reply usage = get("/util?f=wifi_freq_usage");
    EXPECT_EQ(usage.body, "[{\"n\":\"a\",\"f\":2412000,\"s\":50},{\"n\":\"b\",\"f\":2437000,\"s\":50},"
                          "{\"n\":\"c\",\"f\":2462000,\"s\":50}]");
    EXPECT_EQ(usage.header("Content-Type"), "text/javascript");
    std::u16string info;
    ASSERT_TRUE(velkond::wifi_info_json(info));
    const reply described = get("/util?f=wifi_info");
    // The handler's body must equal the directly called function's text converted to UTF-8. The
    // check after it makes sure that the two are not merely equal because both are empty.
    EXPECT_EQ(described.body, cl::to_utf8(info));
    EXPECT_NE(described.body.find("Wireless 0"), std::string::npos) << described.body;
}
