// automation_process_test.cpp: "Korvalune.Config" from other processes
// through the client tool: the installed tray program started by COM from
// its class registration, one object for every client, the class object's
// interface answers, the member test by property read, and the ini file
// object that the configuration object hands out.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/com/com_register.h"
#include "demon/automation/kezconfig_tlb.h"
#include "demon/main/tests/tray_fixture.h"
#include "platform/com/remote_wire.h"

namespace {

// Waits, by the folder's change notices, until the file is gone or a
// minute passed; true when it is gone.
bool wait_gone(const std::filesystem::path& file)
{
    const int notes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notes < 0) return false;
    ::inotify_add_watch(notes, file.parent_path().c_str(), IN_DELETE | IN_DELETE_SELF);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::filesystem::exists(file) && std::chrono::steady_clock::now() < end) {
        pollfd p{notes, POLLIN, 0};
        ::poll(&p, 1, 1000);
        char drain[4096];
        while (::read(notes, drain, sizeof drain) > 0) {
        }
    }
    ::close(notes);
    return !std::filesystem::exists(file);
}

struct automation_program : tray_test::tray_fixture {
    automation_program()
    {
        install_program();
        // As the installation registers the class.
        cl::com_register_server(install_dir + u"korvalune.exe", demon::iid_ikezconfig, demon::config_prog_id,
                                u"Korvalune Config Interface");
    }
    ~automation_program() override
    {
        // The program started by COM ends, and with it its class object.
        if (std::filesystem::exists(socket())) run_tray({"-d"});
        wait_gone(socket());
    }
    static std::filesystem::path socket() { return com::wire::server_socket_path(demon::iid_ikezconfig); }
    void run_tray(const std::vector<std::string>& words)
    {
        std::string line = "'" + install_file(u"korvalune.exe").string() + "'";
        for (const std::string& w : words) line += " '" + w + "'";
        EXPECT_EQ(std::system((line + " > /dev/null 2>&1").c_str()), 0);
    }
    // The client's answer lines; its output goes to a file, since the
    // server it may start outlives it.
    std::string comcall(const std::string& arguments)
    {
        const std::filesystem::path out = root.path() / "comcall.out";
        std::system((std::string(COMCALL) + " " + arguments + " > '" + out.string() + "' 2>&1").c_str());
        return tray_test::read_file(out);
    }
};

TEST_F(automation_program, com_starts_the_tray_program_and_every_client_shares_its_object)
{
    ASSERT_FALSE(std::filesystem::exists(socket()));
    EXPECT_EQ(comcall("Korvalune.Config put test_mode i:1"), "create 0x00000000\n0x00000000\n");
    ASSERT_TRUE(std::filesystem::exists(socket()));
    // A second client process sees the test mode the first one set.
    EXPECT_EQ(comcall("Korvalune.Config get param s:anything"), "create 0x00000000\n0x00000000 bstr::-)\n");
    const std::string config = "{A56B357E-7D66-474A-8CA1-C909109C88AF}";
    EXPECT_EQ(comcall("--iid " + config + " Korvalune.Config"), "create 0x80004002\n");
    EXPECT_EQ(comcall(config + " qi " + config + " qi {5C2C82BF-12AA-4880-BCDB-B2603808C054} typeinfo 1" +
                      " typeinfocount get action get '#818' call stop_child s:x put test_mode s:abc put test_mode i:0"),
              "create 0x00000000\n"
              "0x00000000 pointer\n"
              "0x80004002 null\n"
              "0x8002000B\n"
              "0x00000000 1\n"
              "0x00000000 bool:true\n"
              "0x8002802B bool:false\n"
              "0x00000000 bool:true\n"
              "0x80070057\n"
              "0x00000000\n");
    EXPECT_EQ(comcall("Korvalune.Config get language call query_info s:WLAN_INFO"),
              "create 0x00000000\n0x00000000 i4:1033\n0x00000000 bstr:Unknown: WLAN_INFO\n");
    run_tray({"-d"});
    EXPECT_TRUE(wait_gone(socket()));
}

TEST_F(automation_program, a_client_reads_and_writes_ini_files_through_the_ini_file_object)
{
    tray_test::write_file(data_file(u"data.ini"), "[s]\n; c\na=1\npath=C:\\x\n");
    tray_test::write_file(data_file(u"..\\outside.ini"), "[s]\nk=outside\n");
    std::filesystem::create_directories(data_file(u"sub"));
    EXPECT_EQ(comcall("Korvalune.Config into ini_file call open s:data.ini s:s get length get key i:1"
                      " get section_as_json call set 'sub\\new.ini' s:t s:k s:v get query '..\\outside.ini' s:s s:k"
                      " call set '..\\outside.ini' s:s s:k s:changed"),
              "create 0x00000000\n"
              "0x00000000 dispatch:object\n"
              "0x00000000 empty:\n"
              "0x00000000 i4:2\n"
              "0x00000000 bstr:path\n"
              "0x00000000 bstr:{\"k\":[\"a\",\"path\"],\"v\":[\"1\",\"C:\\\\x\"]}\n"
              "0x00000000 empty:\n"
              "0x00000000 bstr:\n"
              "0x00000000 empty:\n");
    EXPECT_EQ(tray_test::read_file(data_file(u"sub\\new.ini")), "[t]\r\nk=v\r\n");
    EXPECT_EQ(tray_test::read_file(data_file(u"..\\outside.ini")), "[s]\nk=outside\n");
    run_tray({"-d"});
    EXPECT_TRUE(wait_gone(socket()));
}

TEST_F(automation_program, a_client_lists_the_adapters_and_sets_a_binding_status)
{
    tray_test::write_file(data_file(u"global.ini"),
                          "[LAN_connections]\nEthernet $#MAC 00-11-22-33-44-55, IP 10.0.0.1=0\nOld=4\nWi-Fi=2\n");
    EXPECT_EQ(comcall("Korvalune.Config into netcard_entry get length get name i:1 get router_info i:0"
                      " put status i:1 i:1 get status i:1 get name i:2"),
              "create 0x00000000\n"
              "0x00000000 dispatch:object\n"
              "0x00000000 i4:2\n"
              "0x00000000 bstr:Wi-Fi\n"
              "0x00000000 bstr:MAC 00-11-22-33-44-55, IP 10.0.0.1\n"
              "0x00000000\n"
              "0x00000000 i4:1\n"
              "0x80070057 empty:\n");
    const std::string global_ini = tray_test::read_file(data_file(u"global.ini"));
    EXPECT_NE(global_ini.find("Wi-Fi=1"), std::string::npos) << global_ini;
    run_tray({"-d"});
    EXPECT_TRUE(wait_gone(socket()));
}

}  // namespace
