// network_entries_test.cpp: the network links through the utility commands.
#include <gtest/gtest.h>

#include "dll/web/tests/web_fixture.h"

using namespace web_test;

namespace {

// The tests here check how network links pass between the ini files and the utility commands. One
// starts the server on prepared files and compares the listing; the other sends changes and reads
// the files back. A link's values live in a section of data.ini, named after the WAN entry or the
// router's MAC, while the state of a LAN entry is kept in global.ini.
class network_entries : public web_fixture {};

}  // namespace

TEST_F(network_entries, links_with_traffic_are_listed_with_their_values)
{
    std::filesystem::create_directories(data_dir());
    // The first two sections have both volumes and are expected in the listing. The zero MAC has a
    // TotalRxVolume of 0 and the last section lacks TotalTxVolumeRaw; neither is listed.
    write_file("data.ini",
               "[WAN-ras_test_name]\nTotalRxVolume=5\nTotalTxVolumeRaw=6\nreg_id=2\nvari_fixed=1\nmaxrx=700\nother=1\n"
               "[Router-00-11-22-33-44-55]\nTotalRxVolume=1\nTotalTxVolumeRaw=2\nreg_id=3\nnet_talk=a\"b\n"
               "[Router-00-00-00-00-00-00]\nTotalRxVolume=0\nTotalTxVolumeRaw=2\n"
               "[Router-aa-bb-cc-dd-ee-ff]\nTotalRxVolume=3\n");
    // Home and Hidden share one MAC, but only Home, with state 2, is listed; Hidden has state 6.
    // Plain carries no MAC that could lead to a router section.
    start_server("[LAN_connections]\nHome $#MAC 00-11-22-33-44-55, IP 192.168.1.1=2\n"
                 "Hidden $#MAC 00-11-22-33-44-55, IP 10.0.0.1=6\nPlain=0\n"
                 "Half $#MAC aa-bb-cc-dd-ee-ff, IP 10.0.0.2=1\n");
    // Two stored values change form: reg_id=2 reads as cooperative 1 and reg_id=3 as 0, and
    // vari_fixed=1 is the inverse, use_variance 0. Keys such as "other" are left out.
    EXPECT_EQ(get("/util?f=get_network_entries&test=1").body,
              "[{\"name\":\"ras_test_name\",\"entry_name\":\"ras_test_name\",\"section\":\"WANras_test_name\","
              "\"st\":\"0\",\"is_wan\":true,\"TotalRxVolume\":\"5\",\"cooperative\":1,\"use_variance\":0,"
              "\"maxrx\":\"700\"},"
              "{\"name\":\"Home\",\"entry_name\":\"Home $#MAC 00-11-22-33-44-55, IP 192.168.1.1\","
              "\"section\":\"Router-00-11-22-33-44-55\",\"st\":2,\"mac\":\"00-11-22-33-44-55\","
              "\"ip\":\"192.168.1.1\",\"TotalRxVolume\":\"1\",\"cooperative\":0,\"net_talk\":\"a\\\"b\"}]");
    EXPECT_EQ(get("/util?f=get_network_entries").body.find("ras_test_name"), std::string::npos);
}

TEST_F(network_entries, set_network_entry_writes_the_state_and_the_values)
{
    start_server();
    // The double space in the name is reduced to one, which gives the section "WAN-My DSL".
    EXPECT_EQ(get("/util?f=set_network_entry&is_wan=true&entry_name=My%20%20DSL&cooperative=1&MaxRx=5000").body, "");
    const std::string data = read_file("data.ini");
    EXPECT_NE(data.find("[WAN-My DSL]"), std::string::npos) << data;
    EXPECT_NE(data.find("reg_id=2"), std::string::npos) << data;
    EXPECT_NE(data.find("cooperative=1"), std::string::npos) << data;
    EXPECT_NE(data.find("MaxRx=5000"), std::string::npos) << data;
    EXPECT_EQ(data.find("is_wan"), std::string::npos) << data;
    // No st was sent, so no WAN state is written.
    EXPECT_EQ(read_file("global.ini").find("WAN_connections"), std::string::npos);
    EXPECT_EQ(get("/util?f=set_network_entry&entry_name=Home&st=2&use_variance=1").body, "");
    EXPECT_NE(read_file("global.ini").find("Home=2"), std::string::npos);
    // Without a mac there is no router section to take use_variance; the same request with one
    // stores it inverted, as vari_fixed=0.
    EXPECT_EQ(read_file("data.ini").find("vari_fixed"), std::string::npos);
    get("/util?f=set_network_entry&entry_name=Home&mac=00-11-22-33-44-55&use_variance=1");
    EXPECT_NE(read_file("data.ini").find("vari_fixed=0"), std::string::npos);
}
