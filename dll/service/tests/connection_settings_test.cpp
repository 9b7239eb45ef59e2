// connection_settings_test.cpp: what the connection evaluation takes from
// global.ini and the network: [LAN_connections] values are whole unsigned
// numbers, malformed entries are traced and left as they are, "VPN" counts
// only as a word of its own, a setting is
// found under the suffixed key or the bare name, names from adapter
// descriptions cannot break a key; and the WAN-ARP probe's bytes,
// which the driver's reading of a notification accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/digest/crc32.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "dll/service/connection_eval.h"
#include "dll/service/service_globals.h"
#include "dll/service/wan_arp.h"
#include "driver/port/wanarp_format.h"
#include "platform/machine/test_root.h"

namespace {

TEST(connection_settings, values_are_whole_unsigned_numbers)
{
    struct row { std::u16string text; bool ok; uint32_t value; };
    const row rows[] = {{u"0", true, 0},           {u"2", true, 2},          {u"4294967295", true, 0xFFFFFFFF},
                        {u"4294967296", false, 0}, {u"99999999999", false, 0}, {u"", false, 0},
                        {u"1a", false, 0},         {u"-1", false, 0},        {u" 1", false, 0}};
    for (const row& r : rows) {
        uint32_t v = 12345;
        EXPECT_EQ(velkond::parse_connection_value(r.text, v), r.ok) << std::string(r.text.begin(), r.text.end());
        if (r.ok)
            EXPECT_EQ(v, r.value);
    }
}

TEST(connection_settings, names_from_descriptions_cannot_break_a_key)
{
    struct row { std::u16string description, name; };
    const row rows[] = {
        {u"Intel(R) Ethernet", u"Intel(R) Ethernet"},
        {u"  two  blanks  ", u"two blanks"},
        {u"line\r\nbreak", u"line break"},
        {u"key=value", u"key value"},
        {u"[section]", u"(section)"},
        {std::u16string(300, u'x'), std::u16string(255, u'x')},
    };
    for (const row& r : rows)
        EXPECT_EQ(velkond::connection_name(r.description), r.name);
    // A key that would begin a comment line is written so that it reads back.
    EXPECT_EQ(velkond::connection_key(u";evil"), u"%3Bevil");
    EXPECT_EQ(velkond::connection_key(u"  ;evil "), u"%3Bevil");
    EXPECT_EQ(velkond::connection_key(u"eth;0"), u"eth;0");
}

TEST(connection_settings, vpn_only_as_a_word_of_its_own)
{
    struct row { std::string description; bool vpn; };
    const row rows[] = {
        {"Contoso VPN Adapter", true}, {"VPN", true},          {"(VPN)", true},
        {"VPNclient", false},          {"MyVPN", false},       {"vpn adapter", false},
        {"VPN2 and VPN", false},       {"Tunnel-VPN-1", true}, {"caf\xE9VPN", false},
    };
    for (const row& r : rows)
        EXPECT_EQ(velkond::vpn_word(r.description), r.vpn) << r.description;
}

// A malformed [LAN_connections] entry is traced and stays as it was; the
// others are marked stale (value OR 4) until their connection is seen.
TEST(connection_settings, malformed_entries_are_traced_and_left_alone)
{
    machine::test_root root;
    const std::filesystem::path dir = root.path() / "c/ProgramData/Tumo/korvalune";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "global.ini") << "[LAN_connections]\r\ngood=2\r\nbad=abc\r\nhuge=99999999999\r\n"
                                      << "ctl\x01key=1\r\n";
    cl::cached_ini& ini = velkond::globals().global_ini;
    ini.set_file(u"C:\\ProgramData\\Tumo\\korvalune\\global.ini", true);
    std::string trace;
    cl::string_trace sink(&trace);
    cl::tracer_add(&cl::msg_tracer, &sink);
    velkond::route_table table;
    velkond::evaluate_connections(table);
    cl::tracer_remove(&cl::msg_tracer, &sink);
    ini.flush();
    std::ifstream in(dir / "global.ini");
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    EXPECT_NE(text.find("good=6\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("bad=abc\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("huge=99999999999\r\n"), std::string::npos) << text;
    EXPECT_NE(trace.find("LAN_connections: malformed entry 'bad' skipped\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("LAN_connections: malformed entry 'huge' skipped\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("LAN_connections: malformed entry 'ctl"), std::string::npos) << trace;
    ini.close();
}

// A connection's setting: under its suffixed key, else under the bare name
// (an older entry, which migrates to the suffixed key), else "auto"; the
// write under the suffixed key clears the stale bit.
TEST(connection_settings, the_suffixed_key_then_the_bare_name)
{
    machine::test_root root;
    const std::filesystem::path dir = root.path() / "c/ProgramData/Tumo/korvalune";
    std::filesystem::create_directories(dir);
    cl::cached_ini& ini = velkond::globals().global_ini;
    const std::u16string suffix = u" $#MAC 02:00:00:00:00:01, IP 192.0.2.1";
    struct row {
        std::vector<std::u16string> keys, values;
        std::u16string suffix;
        uint32_t setting;
        std::string written;
    };
    const row rows[] = {
        {{u"eth" + suffix}, {u"6"}, suffix, 2, "eth $#MAC 02:00:00:00:00:01, IP 192.0.2.1=2\r\n"},
        {{u"eth"}, {u"5"}, suffix, 1, "eth $#MAC 02:00:00:00:00:01, IP 192.0.2.1=1\r\n"},
        {{u"eth", u"eth" + suffix}, {u"1", u"3"}, suffix, 3, "eth $#MAC 02:00:00:00:00:01, IP 192.0.2.1=3\r\n"},
        {{u"other"}, {u"1"}, suffix, 0, "eth $#MAC 02:00:00:00:00:01, IP 192.0.2.1=0\r\n"},
        {{u"eth"}, {u"2"}, u"", 2, "eth=2\r\n"},
    };
    for (const row& r : rows) {
        std::filesystem::remove(dir / "global.ini");
        ini.set_file(u"C:\\ProgramData\\Tumo\\korvalune\\global.ini", true);
        EXPECT_EQ(velkond::lookup_connection_setting(u"LAN_connections", u"eth", r.suffix, r.keys, r.values),
                  r.setting);
        ini.flush();
        std::ifstream in(dir / "global.ini");
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find(r.written), std::string::npos) << text.str();
        ini.close();
    }
    EXPECT_EQ(velkond::connection_setting_text(0), u"auto");
    EXPECT_EQ(velkond::connection_setting_text(1), u"no");
    EXPECT_EQ(velkond::connection_setting_text(2), u"yes");
    EXPECT_EQ(velkond::connection_setting_text(3), u"3");
}

TEST(wan_arp, the_probe_carries_index_name_shape_and_check_value)
{
    struct row { bool v6, shape; uint8_t type, word6_low; };
    const row rows[] = {{false, true, 8, 1}, {false, false, 8, 0}, {true, true, 128, 1}};
    for (const row& r : rows) {
        const std::vector<uint8_t> m = velkond::wan_arp_message(r.v6, 0x1234, r.shape, 0x0102, u"dsl");
        ASSERT_EQ(m.size(), 2u * 3 + 26);
        EXPECT_EQ(m[0], r.type);
        EXPECT_EQ(m[1], 0);
        EXPECT_EQ(m[6], 0x80);
        EXPECT_EQ(m[7], r.word6_low);
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + 8, m.begin() + 16),
                  (std::vector<uint8_t>{0x81, 0xC9, 0x83, 0x0E, 0xB7, 0x61, 0xEC, 0xAC}));
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + 16, m.begin() + 28),
                  (std::vector<uint8_t>{2, 1, 0, 0, 'd', 0, 's', 0, 'l', 0, 0, 0}));
        uint32_t crc = 0xFFFFFFFF;
        cl::crc32_update(crc, &m[16], 12);
        crc ^= velkond::wan_arp_check_mask;
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + 28, m.end()),
                  (std::vector<uint8_t>{uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)}));
        // The driver takes it for a notification: its markers, its checksum
        // (the identifier aside, which it does not read).
        std::vector<uint8_t> expected = wanarp::build(0x0102, u"dsl", 4, r.v6, uint16_t(0x8000 | r.word6_low));
        std::vector<uint8_t> probe = m;
        probe[4] = probe[5] = 0;
        EXPECT_EQ(probe, expected);
        EXPECT_EQ(wanarp::checksum(m.data(), uint32_t(m.size())), uint32_t(m[28]) << 24 | m[29] << 16 | m[30] << 8 | m[31]);
    }
}

}  // namespace
