// virtual_wifi_settings_test.cpp: the stored virtual Wi-Fi settings with
// velkond's web server on loopback (and without it), the util call's URL,
// the usage counter and the WLAN queries over the simulated service.
#include "installer/tasks/virtual_wifi_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/ini/ini_file.h"
#include "common/file/folders.h"
#include "common/registry/winreg_key.h"
#include "common/security/protected_hex.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "common/wlan/hosted_network.h"
#include "dll/web/tests/web_fixture.h"
#include "installer/main/install_settings.h"
#include "platform/wlan/wlan_service.h"

namespace {

// Checks the virtual Wi-Fi settings from both sides: values go in through the setup functions and
// are read back directly from the registry, and the reverse. Passwords take a round trip through
// the local web server, which encrypts and decrypts them, and the same entropy string serves here
// to decrypt a stored value without that server. A port with no listener stands for a stopped
// server, and a trace sink collects the messages. The WLAN tests use a fixture of their own, whose
// simulated service is reset around each test.
constexpr char entropy[] = "Rq7Tk2Wn9Hb5";

class virtual_wifi_settings : public web_test::web_fixture {
protected:
    virtual_wifi_settings()
    {
        cl::tracer_add(&cl::msg_tracer, &sink);
        setup::settings().registry_product = u"Korvalune";
    }
    // The tracer holds a pointer to the sink, so the sink is removed here, before the members are
    // destroyed.
    ~virtual_wifi_settings() override { cl::tracer_remove(&cl::msg_tracer, &sink); }
    // The write function does not create this key itself, so a test that expects stored values has
    // to call this first.
    void make_key()
    {
        cl::winreg_key key;
        ASSERT_TRUE(cl::winreg_create(key, setup::virtual_wifi_key, nullptr, win::reg_option_non_volatile,
                                      win::key_all_access));
    }
    // The "(missing)" text sets a key that cannot be opened apart from a value that is stored but
    // empty.
    std::string stored(const char16_t* name)
    {
        cl::winreg_key key;
        std::string out = "(missing)";
        if (cl::winreg_open(key, setup::virtual_wifi_key, nullptr, win::key_read))
            cl::winreg_query_narrow_string(key, name, out);
        return out;
    }
    // No buffer is passed, since only the value's presence matters.
    bool has_value(const char16_t* name)
    {
        cl::winreg_key key;
        uint32_t type = 0, size = 0;
        return cl::winreg_open(key, setup::virtual_wifi_key, nullptr, win::key_read) &&
               cl::winreg_query_raw(key, name, nullptr, &size, &type);
    }
    // A global.ini that names a port where nothing listens.
    void server_down() { write_file("global.ini", "[All]\nserver_port=" + std::to_string(down.number) + "\n"); }

    web_test::closed_port down;
    std::string log;
    // Declared after the log it points to, so the string outlives the sink.
    cl::string_trace sink{&log};
};

TEST_F(virtual_wifi_settings, the_stored_password_is_the_servers_encryption_of_the_typed_one)
{
    start_server();
    make_key();
    // Planted to show that the later read deletes it; the write does not need it.
    ASSERT_TRUE(cl::winreg_write_string(nullptr, setup::virtual_wifi_key, u"Virtual Wi-Fi Password", u"clear"));
    // Leading blanks in the name have to survive, and the password holds a blank, "&", "=" and
    // "%", which would break the query string if they were not escaped.
    setup::write_virtual_wifi_settings("  Home net", "pa ss&word=1%", true);
    EXPECT_EQ(stored(u"Virtual Wi-Fi SSID"), "  Home net");
    const std::string encrypted = stored(u"Virtual Wi-Fi Password (Svc)");
    EXPECT_EQ(cl::dpapi_unprotect_hex(encrypted, entropy), "pa ss&word=1%");
    // A backslash reaches the server as a slash.
    setup::write_virtual_wifi_settings("  Home net", "back\\slash", false);
    EXPECT_EQ(cl::dpapi_unprotect_hex(stored(u"Virtual Wi-Fi Password (Svc)"), entropy), "back/slash");

    // Name, password and autostart start with values other than the expected ones, so a read that
    // fills in nothing cannot pass.
    std::string ssid = "x", password = "y";
    bool autostart = true, decrypted = true;
    setup::read_virtual_wifi_settings(ssid, password, autostart, &decrypted);
    EXPECT_EQ(ssid, "  Home net");
    EXPECT_FALSE(autostart);
    EXPECT_FALSE(has_value(u"Virtual Wi-Fi Password")) << "the obsolete value goes";
    // Setup asks from the machine itself, with its own entropy: the server
    // gives the typed password back.
    EXPECT_EQ(password, "back/slash");
    EXPECT_TRUE(decrypted);
    EXPECT_EQ(log.find("could not be encrypted"), std::string::npos) << log;
}

TEST_F(virtual_wifi_settings, with_the_server_down_the_stored_password_stays)
{
    // Written before the first setup call, because the port is taken from global.ini when the URL
    // is built.
    server_down();
    make_key();
    ASSERT_TRUE(cl::winreg_write_string(nullptr, setup::virtual_wifi_key, u"Virtual Wi-Fi Password (Svc)", u"0a0b"));
    setup::write_virtual_wifi_settings("net", "new password", true);
    // The name is updated even though the encryption failed; only the password keeps its old
    // value, so a stopped server does not lose it.
    EXPECT_EQ(stored(u"Virtual Wi-Fi Password (Svc)"), "0a0b");
    EXPECT_EQ(stored(u"Virtual Wi-Fi SSID"), "net");
    EXPECT_EQ(log, "Virtual Wi-Fi: the password could not be encrypted; the stored password is kept.\n");
    std::string ssid, password = "keep";
    bool autostart = false, decrypted = true;
    setup::read_virtual_wifi_settings(ssid, password, autostart, &decrypted);
    EXPECT_EQ(ssid, "net");
    EXPECT_TRUE(autostart);
    // A stored password that cannot be decrypted comes back empty with the flag false, so the
    // caller can tell it from a password that is really empty.
    EXPECT_EQ(password, "");
    EXPECT_FALSE(decrypted);
    // Left out on purpose: the stored value is not touched.
    setup::write_virtual_wifi_settings("net", "", false, false);
    EXPECT_EQ(stored(u"Virtual Wi-Fi Password (Svc)"), "0a0b");
}

TEST_F(virtual_wifi_settings, without_the_key_nothing_is_read_or_written)
{
    std::string ssid = "s", password = "p";
    bool autostart = true, decrypted = false;
    // Without the key the caller's name, password and autostart stay as they were. The flag still
    // turns true, because there was nothing that failed to decrypt.
    setup::read_virtual_wifi_settings(ssid, password, autostart, &decrypted);
    EXPECT_EQ(ssid, "s");
    EXPECT_EQ(password, "p");
    EXPECT_TRUE(autostart);
    EXPECT_TRUE(decrypted);
    setup::write_virtual_wifi_settings("n", "password", true);
    // The write did not create the key, so there is still nothing to open.
    EXPECT_EQ(stored(u"Virtual Wi-Fi SSID"), "(missing)");
    // Only the obsolete value stored: it still goes.
    make_key();
    ASSERT_TRUE(cl::winreg_write_string(nullptr, setup::virtual_wifi_key, u"Virtual Wi-Fi Password", u"clear"));
    setup::read_virtual_wifi_settings(ssid, password, autostart);
    EXPECT_FALSE(has_value(u"Virtual Wi-Fi Password"));
    // With the key present but no name stored, the caller's value again stays.
    EXPECT_EQ(ssid, "s");
}

TEST_F(virtual_wifi_settings, the_url_takes_the_port_from_global_ini)
{
    // The blank becomes %20, the backslash a slash that is left unescaped, and the two UTF-8 bytes
    // c3 a4 become %c3%a4 with lower-case digits.
    const std::u16string tail = u"/korvalune/util?f=decrypt&d=a%20b/c%c3%a4&ent=Rq7Tk2Wn9Hb5";
    std::filesystem::create_directories(data_dir());
    EXPECT_EQ(setup::web_util_url("a b\\c\xc3\xa4", false), u"http://127.0.0.1:1487" + tail) << "no global.ini";
    // The port is cut to 16 bits: 70000 - 65536 = 4464. A blank and a plus sign before the number
    // are accepted, and a file without the entry gives the same 1487 as no file.
    for (const auto& [line, port] : std::vector<std::pair<std::string, std::u16string>>{
             {"server_port=70000", u"4464"}, {"server_port= +8080", u"8080"}, {"other=1", u"1487"}}) {
        write_file("global.ini", "[All]\n" + line + "\n");
        // The file changes on every round, so this also shows that the port is read anew for each
        // URL.
        EXPECT_EQ(setup::web_util_url("a b\\c\xc3\xa4", false), u"http://127.0.0.1:" + port + tail) << line;
    }
    EXPECT_NE(setup::web_util_url("x", true).find(u"/korvalune/util?f=encrypt&d=x&ent="), std::u16string::npos);
}

TEST_F(virtual_wifi_settings, the_use_counter_counts_up)
{
    std::filesystem::create_directories(data_dir());
    setup::count_virtual_wifi_use();
    cl::ini_file ini;
    ini.file_name = cl::program_data_dir(u"Korvalune") + u"global.ini";
    // The default of -1 tells a missing counter from one that is stored as 0.
    EXPECT_EQ(ini.get_int(u"statistics", u"virtual_wifi_use", -1), 1);
    setup::count_virtual_wifi_use();
    EXPECT_EQ(ini.get_int(u"statistics", u"virtual_wifi_use", -1), 2);
}

// The WLAN queries over the simulated service.
class wlan_queries : public ::testing::Test {
protected:
    wlan_queries()
    {
        wlan::reset_service();
        wlan::add_wlanapi_library();
    }
    // Undoes the constructor in reverse order, so neither the library nor any interfaces reach the
    // next test.
    ~wlan_queries() override
    {
        wlan::remove_wlanapi_library();
        wlan::reset_service();
    }
    static void add_interface(int32_t state)
    {
        wlan::with_service([&](wlan::service_state& s) {
            wlan::sim_interface i;
            i.info.state = state;
            s.interfaces.push_back(i);
        });
    }
    machine::test_root root;
};

TEST_F(wlan_queries, an_interface_counts_once_it_is_ready)
{
    {
        cl::wireless_hosted_network hosted;
        EXPECT_FALSE(setup::wlan_interface_present(hosted)) << "no wireless adapter";
        add_interface(0);
        EXPECT_FALSE(setup::wlan_interface_present(hosted)) << "not ready";
        // The first interface stays in the list and is still not ready, so one ready interface
        // among several is enough.
        add_interface(1);
        EXPECT_TRUE(setup::wlan_interface_present(hosted));
    }
    // Starts at a value other than 0, so the check below proves that the count was really read.
    // The block above has ended, so the object's destructor has run by now.
    uint32_t handles = 9;
    wlan::with_service([&](wlan::service_state& s) { handles = s.open_handles; });
    EXPECT_EQ(handles, 0u) << "its own handle closed again";
    wlan::remove_wlanapi_library();
    // Created only after the library is gone, so it cannot find the functions; the answer is then
    // a plain false.
    cl::wireless_hosted_network unbound;
    EXPECT_FALSE(setup::wlan_interface_present(unbound));
}

TEST_F(wlan_queries, the_hosted_network_runs_once_active)
{
    EXPECT_FALSE(setup::hosted_network_running());
    {
        cl::wireless_hosted_network hosted;
        ASSERT_TRUE(hosted.start("net", "password1")) << hosted.last_error;
    }
    // The object that started the network is already destroyed, so the network stays active
    // without it and the query finds it by itself.
    EXPECT_TRUE(setup::hosted_network_running());
}

}  // namespace
