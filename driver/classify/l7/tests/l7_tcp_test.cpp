// l7_tcp_test.cpp: TCP detection through l7_tcp_detector: the line
// protocols, SSH, Telnet and the peer-to-peer and streaming signatures, as
// tables of two-direction scripts, and when detection ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/l7/tests/l7_script.h"

using namespace l7_test;

namespace {
// Byte scripts for many protocols go through a fresh TCP detector, and the id, the finished flag
// and the reported texts are compared with a table. The shared row runner builds an owner and a
// detector for each row, so no state passes between rows. Tests about when a single recognizer
// gives up call its step object directly, because inside the detector the other steps would still
// be running and hide it. The later tests keep one detector across several plays to show what a
// match, a size limit or a reset leaves behind.
struct row {
    const char* name;
    std::vector<chunk> script;
    int id;
    bool finished;
};

// The owner is declared before the detector that receives its address, so it is destroyed after
// it. EXPECT lets the remaining rows run after a mismatch, and the row name tells which one
// failed.
void run_rows(const std::vector<row>& rows)
{
    for (const row& r : rows) {
        owner_fixture owner;
        l7_tcp_detector detector(&owner);
        const outcome o = play(detector, r.script);
        EXPECT_EQ(o.id, r.id) << r.name;
        EXPECT_EQ(o.finished, r.finished) << r.name;
        // Matches outside HTTP must leave both texts empty. Rows that expect id 0 are left out of
        // this check.
        if (r.id != 0 && r.id != l7_http_c && r.id != l7_http_s) {
            EXPECT_EQ(o.data, "") << r.name;
            EXPECT_EQ(o.host, "") << r.name;
        }
    }
}

// The length is written as given and not computed from the body, so a test can claim more than it
// sends. In a well-formed packet it counts the opcode too: a body of 19 goes with length 20, and
// the packet takes 5 + 20 = 25 bytes.
std::string edonkey_packet(int protocol, uint32_t length, int opcode, size_t body)
{
    return bytes({protocol}) + le32(length) + bytes({opcode}) + std::string(body, 'x');
}
}  // namespace

// A greeting that comes in with a command going out gives the _c id, and the reverse gives the _s
// id. Either side may speak first, as the row with HELO before 220 shows. The FTP rows expect an
// id with finished still false: that match does not end detection, while the other matches here
// do.
TEST(l7_tcp, line_protocols)
{
    run_rows({
        {"ftp: 220 then USER", {{in, "220 ftp.example.org ready\r\n"}, {out, "USER anna\r\n"}}, l7_ftpcmd_c, false},
        {"ftp: 220- continued greeting", {{in, "220-welcome\r\n"}, {out, "user anna\r\n"}}, l7_ftpcmd_c, false},
        {"ftp server side", {{out, "220 ready\r\n"}, {in, "USER anna\r\n"}}, l7_ftpcmd_s, false},
        {"smtp: 220 then EHLO", {{in, "220 mail ESMTP\r\n"}, {out, "EHLO me\r\n"}}, l7_smtp_c, true},
        {"smtp server side", {{in, "HELO peer\r\n"}, {out, "220\tmx\r\n"}}, l7_smtp_s, true},
        {"imap: tagged LOGIN, untagged OK", {{in, "* OK IMAP ready\r\n"}, {out, "a001 LOGIN anna pw\r\n"}},
         l7_imap4_c, true},
        {"imap: PREAUTH with a tab", {{in, "*\tpreauth hi\r\n"}, {out, "b7 select inbox\r\n"}}, l7_imap4_c, true},
        {"imap: a tag without digits", {{in, "* OK IMAP ready\r\n"}, {out, "a LOGIN anna pw\r\n"}}, 0, false},
        {"imap: eight digits", {{in, "* OK\r\n"}, {out, "a12345678 LOGIN x\r\n"}}, 0, false},
        {"pop3: +OK then USER", {{in, "+OK POP3 ready\r\n"}, {out, "USER anna\r\n"}}, l7_pop3_c, true},
        {"pop3: -ERR", {{in, "-err busy\r\n"}, {out, "QUIT \r\n"}}, l7_pop3_c, true},
        {"pop3 server side", {{in, "APOP anna digest\r\n"}, {out, "+OK\r\n"}}, l7_pop3_s, true},
        {"irc: NOTICE with prefix, NICK", {{in, ":irc.example.net NOTICE * :hello\r\n"}, {out, "NICK anna\r\n"}},
         l7_irc_c, true},
        {"irc: NOTICE without prefix", {{in, "NOTICE AUTH :x\r\n"}, {out, "NICK anna\r\n"}}, l7_irc_c, true},
        {"irc: client with prefix", {{in, "NOTICE AUTH :x\r\n"}, {out, ":anna USER a b c :d\r\n"}}, l7_irc_c, true},
        {"nntp: 200 then LISTGROUP", {{in, "200 news ready\r\n"}, {out, "LISTGROUP misc.test\r\n"}}, l7_nntp_c, true},
        {"nntp: 201 then MODE", {{in, "201 no posting\r\n"}, {out, "mode reader\r\n"}}, l7_nntp_c, true},
        // Both sides greet or both command: the directions agree, no match.
        {"two greetings", {{in, "+OK\r\n"}, {out, "+OK\r\n"}}, 0, false},
    });
}

TEST(l7_tcp, line_protocols_split_over_many_segments)
{
    std::vector<chunk> script;
    // Looping over a std::string leaves out the terminating null, which a loop over the bare
    // literal would add as a 16th chunk.
    for (char c : std::string("220 ftp ready\r\n"))
        script.push_back({in, std::string(1, c)});
    for (char c : std::string("USER anna\r\n"))
        script.push_back({out, std::string(1, c)});
    // This takes 26 detect calls, 15 for the greeting and 11 for the command, so a step has to
    // keep partial lines between calls.
    run_rows({{"ftp byte by byte", script, l7_ftpcmd_c, false}});
}

TEST(l7_tcp, quit_without_blank_ends_pop3_without_match)
{
    l7_line_step step(l7_pop3);
    const std::string line = "QUIT\r\n";
    EXPECT_FALSE(step.detect(out, reinterpret_cast<const uint8_t*>(line.data()), uint32_t(line.size())));
    // Finished with id 0 means the step gave up. The pop3 row in line_protocols sends QUIT
    // followed by a blank and does match.
    EXPECT_TRUE(step.finished);
    EXPECT_EQ(step.id, 0);
}

TEST(l7_tcp, smtp_greeting_with_ftp_command_is_ftp)
{
    l7_line_step smtp(l7_smtp);
    const std::string greeting = "220 host\r\n", user = "USER anna\r\n";
    // The answer is ignored here: 220 opens both SMTP and FTP, so only the client's command can
    // decide.
    smtp.detect(in, reinterpret_cast<const uint8_t*>(greeting.data()), uint32_t(greeting.size()));
    EXPECT_FALSE(smtp.detect(out, reinterpret_cast<const uint8_t*>(user.data()), uint32_t(user.size())));
    EXPECT_TRUE(smtp.finished);
    EXPECT_EQ(smtp.id, 0);
}

TEST(l7_tcp, binary_signatures)
{
    // These are 1 + 1536 = 1537 bytes, and the reply below has 1 + 2 * 1536 = 3073. The matching
    // rtmp rows also need one more byte from the first side after the reply.
    const std::string rtmp_c0c1 = bytes({3}) + std::string(1536, 'a');
    const std::string rtmp_s0s1s2 = bytes({3}) + std::string(3072, 'b');
    // The \x13 stands in its own literal because a hex escape takes every hex digit that follows,
    // and the B of BitTorrent is one. The telnet rows mark the edge: 8 bytes against 5 match, but
    // cutting the reply to 4 bytes does not.
    run_rows({
        {"ssh client banner", {{out, "SSH-2.0-OpenSSH_9.2\r\n"}}, l7_ssh, true},
        {"ssh server banner lower case", {{in, "ssh-1.99-x\r\n"}}, l7_ssh, true},
        {"ssh split", {{in, "SS"}, {in, "H-2"}, {in, ".0-x"}}, l7_ssh, true},
        {"ssh 3.0 fails", {{in, "SSH-3.0\r\n"}, {out, "hello\r\n"}}, 0, false},
        {"telnet negotiation",
         {{out, bytes({0xFF, 0xFB, 0x18, 0xFF, 0xFB, 0x1F, 0xFF, 0xFD})}, {in, bytes({0xFF, 0xFD, 0x18, 0xFF, 0xFD})}},
         l7_telnet, true},
        {"telnet too short on the other side",
         {{out, bytes({0xFF, 0xFB, 0x18, 0xFF, 0xFB, 0x1F, 0xFF, 0xFD})}, {in, bytes({0xFF, 0xFD, 0x18, 0xFF})}}, 0,
         false},
        {"telnet two commands each",
         {{out, bytes({0xFF, 0xFB, 0x18, 0xFF, 0xFB, 0x1F, 0x41})}, {in, bytes({0xFF, 0xFD, 0x18, 0xFF, 0xFD, 1, 2})}},
         0, false},
        {"bittorrent handshake", {{out, "\x13" "BitTorrent protocol" + std::string(8, '\0')}}, l7_torrent, true},
        {"bittorrent split over directions", {{out, "\x13" "BitTorrent"}, {in, " protocol"}}, l7_torrent, true},
        {"edonkey hello then server message", {{in, edonkey_packet(0xE3, 20, 0x01, 19) + edonkey_packet(0xE3, 5, 0x38, 4)}},
         l7_e2k_c, true},
        {"edonkey sent server message", {{out, edonkey_packet(0xE3, 5, 0x34, 4)}}, l7_e2k_s, true},
        {"edonkey client to client", {{out, edonkey_packet(0xC5, 5, 0x60, 4)}}, l7_e2k_cc, true},
        {"edonkey Y opcode", {{in, edonkey_packet(0xD4, 5, 0x4F, 4)}}, l7_e2k_cc, true},
        {"edonkey 0x5A is not in Y", {{in, edonkey_packet(0xE3, 5, 0x5A, 4)}, {out, "zz"}}, 0, false},
        {"gnutella connect and response", {{out, "GNUTELLA CONNECT/0.6\r\n"}, {in, "GNUTELLA/0.6 200 OK\r\n"}},
         l7_gnutella, true},
        {"gnutella two responses", {{out, "gnutella/0.6 200\r\n"}, {in, "GNUTELLA/0.6 200 OK\r\n"}}, 0, false},
        {"fasttrack give", {{out, "GIVE 12345\r\n"}}, l7_fasttrack, true},
        {"fasttrack eleven digits", {{out, "GIVE 12345678901\r\n"}, {in, "x"}}, 0, false},
        {"direct connect client", {{in, "$Lock EXTENDEDPROTOCOL Pk=x|"}, {out, "$Key abc|"}}, l7_dc_c, true},
        {"direct connect server", {{out, "$Lock abc|"}, {in, "$Supports x|"}}, l7_dc_s, true},
        {"direct connect nicks", {{out, "$MyNick anna|"}, {in, "$MyNick bert|"}}, l7_dc_cc, true},
        {"direct connect bad L word", {{out, "$Login x|"}, {in, "$MyNick bert|"}}, 0, false},
        {"rtmp client", {{out, rtmp_c0c1}, {in, rtmp_s0s1s2}, {out, bytes({0})}}, l7_rtmp_c, true},
        {"rtmp server", {{in, rtmp_c0c1}, {out, rtmp_s0s1s2}, {in, bytes({0})}}, l7_rtmp_s, true},
        // Every step has given up by the third call: detection ends.
        {"rtmp first phase too long", {{out, rtmp_c0c1 + "x"}, {in, rtmp_s0s1s2}, {out, bytes({0})}}, 0, true},
    });
}

TEST(l7_tcp, edonkey_hello_over_8192_ends_the_step)
{
    l7_edonkey_step step;
    // Only 106 bytes are sent, but the header claims 9000. The step must therefore judge the
    // claimed length at once instead of waiting for the bytes to arrive.
    const std::string hello = edonkey_packet(0xE3, 9000, 0x01, 100);
    EXPECT_FALSE(step.detect(out, reinterpret_cast<const uint8_t*>(hello.data()), uint32_t(hello.size())));
    EXPECT_TRUE(step.finished);
}

TEST(l7_tcp, rtmp_first_phase_of_1538_bytes_ends_the_step)
{
    l7_rtmp_step step;
    // One byte more than the 1537 that the rtmp rows accept.
    const std::string c0c1 = bytes({3}) + std::string(1537, 'a');
    step.detect(out, reinterpret_cast<const uint8_t*>(c0c1.data()), uint32_t(c0c1.size()));
    EXPECT_TRUE(step.finished);
}

TEST(l7_tcp, a_match_ends_detection_and_later_data_is_not_examined)
{
    // The owner serves the FTP follow-up, which an SSH banner does not reach, so null is enough.
    l7_tcp_detector detector(nullptr);
    const outcome o = play(detector, {{out, "SSH-2.0-x\r\n"}});
    EXPECT_TRUE(o.finished);
    EXPECT_TRUE(o.last_result);
    // An HTTP request line, so the unchanged SSH id below shows that a finished detector does not
    // start over on another protocol.
    const std::string more = "GET / HTTP/1.1\r\n";
    EXPECT_FALSE(detector.detect(out, reinterpret_cast<const uint8_t*>(more.data()), uint32_t(more.size())));
    EXPECT_EQ(detector.protocol_id(), l7_ssh);
}

TEST(l7_tcp, detection_ends_when_every_step_has_finished)
{
    l7_tcp_detector detector(nullptr);
    // Bytes that no step can take: each step finishes on the first call or
    // once both directions have spoken.
    outcome o = play(detector, {{out, bytes({0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9})}});
    // Only one direction has spoken, and some step still waits for the other.
    EXPECT_FALSE(o.finished);
    // play keeps nothing of its own between calls, so this continues the same conversation with
    // two incoming chunks.
    o = play(detector, {{in, bytes({0x41, 1, 2, 3, 4, 5, 6, 7, 8, 9})}, {in, "x"}});
    EXPECT_TRUE(o.finished);
    EXPECT_EQ(o.id, 0);
}

TEST(l7_tcp, get_without_a_space_ends_after_32768_bytes_with_id_0)
{
    l7_tcp_detector detector(nullptr);
    std::vector<chunk> script{{out, "GET "}};
    // The script sends 4 + 40 * 1000 = 40004 bytes. The total is 32004 after 32 of these chunks
    // and passes 32768 with the 33rd, so the rest reach a finished detector.
    for (int i = 0; i < 40; ++i)
        script.push_back({out, std::string(1000, 'a')});
    const outcome o = play(detector, script);
    EXPECT_TRUE(o.finished);
    EXPECT_EQ(o.id, 0);
    // Counted over all 41 calls, so a match that was later withdrawn would show here too.
    EXPECT_EQ(o.true_results, 0);
}

TEST(l7_tcp, get_without_a_space_keeps_running_below_the_limit)
{
    l7_tcp_detector detector(nullptr);
    // 4 + 32764 is exactly 32768 bytes, which is still allowed. The single byte played next makes
    // 32769 and ends detection.
    const outcome o = play(detector, {{out, "GET " + std::string(32764, 'a')}});
    EXPECT_FALSE(o.finished);
    const outcome p = play(detector, {{out, "a"}});
    EXPECT_TRUE(p.finished);
}

TEST(l7_tcp, finished_detector_answers_false_and_changes_nothing)
{
    l7_tcp_detector detector(nullptr);
    play(detector, {{out, "\x13" "BitTorrent protocol"}});
    ASSERT_TRUE(detector.is_finished());
    // A complete SSH banner, which matches on a fresh detector, must neither be answered with true
    // nor replace the torrent id.
    const outcome o = play(detector, {{in, "SSH-2.0-x\r\n"}});
    EXPECT_FALSE(o.last_result);
    EXPECT_EQ(o.id, l7_torrent);
    // Only reset clears the id and the finished flag; more data does not.
    detector.reset();
    EXPECT_FALSE(detector.is_finished());
    EXPECT_EQ(detector.protocol_id(), 0);
}

TEST(l7_tcp, new_detectors_start_reset)
{
    std::unique_ptr<l7_interface> tcp(new_l7_tcp_detector(nullptr));
    std::unique_ptr<l7_interface> udp(new_l7_udp_detector());
    // ASSERT stops the test here, before a null pointer is used below.
    ASSERT_TRUE(tcp && udp);
    EXPECT_EQ(tcp->protocol_id(), 0);
    EXPECT_FALSE(tcp->is_finished());
    EXPECT_EQ(udp->protocol_id(), 0);
    EXPECT_FALSE(udp->is_finished());
}
