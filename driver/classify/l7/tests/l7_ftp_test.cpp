// l7_ftp_test.cpp: the FTP command channel after detection: PORT commands
// and passive-mode replies announce data connections to the owner.
#include <gtest/gtest.h>

#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/l7/tests/l7_script.h"

using namespace l7_test;

namespace {
// Plays command-channel dialogues through the TCP detector and checks which data-connection
// endpoints land in the owner's two tables, indexed by these constants. A PORT command fills the
// client table and a 227 reply the server table, whichever end of the connection is the local one.
// The mapped value is an expiry time, 10000 past the owner's clock when the line was read. The
// last test leaves the detector out and feeds the number parser directly.
constexpr int server = int(ftp_side::server), client = int(ftp_side::client);
}

TEST(l7_ftp, port_and_passive_replies_register_expected_connections)
{
    owner_fixture owner;
    l7_tcp_detector detector(&owner);
    const outcome o = play(detector, {
                                         {in, "220 ftp ready\r\n"},
                                         {out, "USER anna\r\n"},
                                         {in, "331 password please\r\n"},
                                         {out, "PORT 10,0,0,2,4,1\r\n"},
                                         {in, "200 PORT ok\r\n"},
                                         {out, "PASV\r\n"},
                                         {in, "227 Entering Passive Mode (10,0,0,3,200,10).\r\n"},
                                     });
    EXPECT_EQ(o.id, l7_ftpcmd_c);
    EXPECT_FALSE(o.finished);   // the command channel is watched for its whole life
    EXPECT_EQ(o.true_results, 1);
    // The last two numbers are the port's high and low byte: 4 * 256 + 1 = 1025 here, and 200 *
    // 256 + 10 = 51210 for the passive reply.
    EXPECT_EQ(owner.tables[client], (std::map<ftp_endpoint, uint64_t>{{endpoint(10, 0, 0, 2, 1025), 15000}}));
    EXPECT_EQ(owner.tables[server], (std::map<ftp_endpoint, uint64_t>{{endpoint(10, 0, 0, 3, 51210), 15000}}));
}

TEST(l7_ftp, server_side_reads_port_from_received_data)
{
    owner_fixture owner;
    l7_tcp_detector detector(&owner);
    // The mirrored role: the greeting goes out and commands come in. Lower-case "port" is
    // accepted, and the 227 reply needs only its parentheses, not the usual wording.
    play(detector, {{out, "220 ready\r\n"}, {in, "USER x\r\n"}, {in, "port 192,168,1,9,0,21\r\n"}, {out, "227 x (1,2,3,4,0,1)\r\n"}});
    EXPECT_EQ(detector.protocol_id(), l7_ftpcmd_s);
    EXPECT_EQ(owner.tables[client], (std::map<ftp_endpoint, uint64_t>{{endpoint(192, 168, 1, 9, 21), 15000}}));
    EXPECT_EQ(owner.tables[server], (std::map<ftp_endpoint, uint64_t>{{endpoint(1, 2, 3, 4, 1), 15000}}));
}

TEST(l7_ftp, lines_split_over_segments_and_odd_lines)
{
    owner_fixture owner;
    l7_tcp_detector detector(&owner);
    play(detector, {{in, "220 ftp\r\n"}, {out, "USER a\r\n"}});
    // The clock moves only after detection, so the entries below must expire at 100000 + 10000 =
    // 110000, which shows that the time is taken when the PORT line is read.
    owner.now = 100000;
    play(detector, {
                       {out, "POR"},
                       {out, "T 10,1,"},
                       {out, "2,3,"},
                       {out, "1,2\r\n"},
                       {out, "PORT 1,2,3\r\n"},                              // numbers missing
                       {out, "PORT 1,2,3,4, 5,6\r\n"},                         // a blank between them
                       {out, "PORT " + std::string(70, '1') + "\r\n"},       // too long for the buffer
                       {out, "PORT 300,2,3,260,255,255\r\n"},                // low bytes kept
                       {in, "227 no parentheses 1,2,3,4,5,6\r\n"},
                       // The rest of the call after a 227 line is not read, its
                       // line feed included: the next line counts as skipped.
                       {out, "PORT 9,9,9,9,9,9\r\n"},
                       {out, "PORT 8,8,8,8,0,80\r\n"},
                   });
    EXPECT_EQ(owner.tables[client], (std::map<ftp_endpoint, uint64_t>{{endpoint(10, 1, 2, 3, 258), 110000},
                                                                      {endpoint(44, 2, 3, 4, 65535), 110000},
                                                                      {endpoint(8, 8, 8, 8, 80), 110000}}));
    EXPECT_TRUE(owner.tables[server].empty());
}

TEST(l7_ftp, expect_data_connection_reads_six_numbers)
{
    struct row {
        const char* text;
        bool registered;
        ftp_endpoint expected;
    };
    // Leading blanks are skipped and text after the sixth number is ignored, while a missing or
    // empty number registers nothing.
    const row rows[] = {
        {" \t10,0,0,2,4,1", true, endpoint(10, 0, 0, 2, 1025)},
        {"10,0,0,2,4,1)", true, endpoint(10, 0, 0, 2, 1025)},
        {"10,0,0,2,4", false, {}},
        {"10,0,0,2,4,", false, {}},
        {"10,,0,2,4,1", false, {}},
        {"", false, {}},
        {"1,2,3,4,256,1", true, endpoint(1, 2, 3, 4, 1)},   // (256 * 256 + 1) mod 65536
    };
    for (const row& r : rows) {
        owner_fixture owner;
        ftp_expect_data_connection(&owner, ftp_side::client, r.text);
        if (r.registered)
            EXPECT_EQ(owner.tables[client], (std::map<ftp_endpoint, uint64_t>{{r.expected, 15000}})) << r.text;
        else
            EXPECT_TRUE(owner.tables[client].empty()) << r.text;
    }
}
