// packet_dumps_test.cpp: the packet and data dumps of the analysis layer:
// dump switches 6 and 7 set by the "dump" command, the log-line writers, and
// the UDP connections' own dump files with their names, closing lines,
// size limit and keep rule.
#include "driver/analyze/tests/dump_fixture.h"

#include "common/time/packed_time.h"
#include "driver/analyze/packet_dumps.h"
#include "driver/analyze/tests/dns_message.h"

namespace analyze_test {
namespace {

using namespace packet_test;

// The frame as a first fragment (more-fragments set), checksum fixed.
bytes as_fragment(bytes frame)
{
    // Byte 20 is 14 bytes of Ethernet header plus offset 6 of the IP header, where the flags share
    // a byte with the top of the fragment offset. 0x20 is the more-fragments bit, and the offset
    // itself is left alone.
    frame[20] |= 0x20;
    // The header checksum covers the flags, so it has to be recomputed after the bit is set.
    fix_ipv4_checksum(frame);
    return frame;
}

class packet_dumps : public dump_fixture {};

TEST_F(packet_dumps, switches_six_and_seven_dump_ip_packets_and_whole_datagrams)
{
    struct row {
        const char* command;
        size_t fragments;   // times the fragment appears in the dump
        size_t datagrams;   // times the whole datagram appears
    };
    // 192 is 64 + 128, switches 6 and 7 together. The datagram that arrives whole counts for both
    // of them, while the lone fragment never becomes a complete datagram and so shows under switch
    // 6 alone.
    const row rows[] = {
        {"dump ip", 1, 1},
        {"dump ipr", 0, 1},
        {"dump 192", 1, 2},   // both switches: the datagram twice
        {"dump both", 0, 0},
        {"dump off", 0, 0},
    };
    const bytes whole = udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(20, 'a'));
    const bytes fragment = as_fragment(udp_frame({192, 168, 1, 10}, 5001, {1, 2, 3, 4}, 4000, bytes(30, 'b')));
    for (const row& r : rows) {
        // The text is cleared after the command, so that the counts below cover nothing but the
        // two packets of this row.
        command(r.command);
        dump_text.clear();
        send(fragment);
        // Payloads of 20 and 30 bytes give IP lengths of 48 and 58, so neither count can pick up
        // the other packet.
        send(whole);
        // Rendered IP lengths tell the two apart: 20 + 8 + payload.
        EXPECT_EQ(count(dump_text, "(48), prot 0x0800"), r.datagrams) << r.command << "\n" << dump_text;
        EXPECT_EQ(count(dump_text, "(58), prot 0x0800"), r.fragments) << r.command << "\n" << dump_text;
    }
}

TEST_F(packet_dumps, a_dumped_packet_carries_its_direction_prefix_and_an_empty_line_first)
{
    command("dump ip");
    dump_text.clear();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(4, 'a')));
    receive(udp_frame({1, 2, 3, 4}, 4000, {192, 168, 1, 10}, 5000, bytes(4, 'b')));
    // The text was empty before the first packet, so a match that starts with a line end shows
    // that the dump itself wrote the empty line.
    EXPECT_EQ(count(dump_text, "\ntx: "), 1u) << dump_text;
    EXPECT_EQ(count(dump_text, "\nrx: "), 1u) << dump_text;
    EXPECT_LT(dump_text.find("\ntx: "), dump_text.find("\nrx: "));
}

TEST_F(packet_dumps, ipv6_packets_are_dumped_too_and_arp_is_not)
{
    command("dump ip");
    dump_text.clear();
    // The UDP length 12 is the 8-byte header plus the 4 payload bytes appended next. The checksum
    // is filled once the frame is complete, because it also covers the IPv6 addresses.
    bytes t = udp_header(5000, 4000, 12);
    append(t, bytes(4, 'c'));
    bytes f = ethernet(0x86DD, ipv6(17, t));
    fix_transport_checksum(f);
    send(f);
    EXPECT_NE(dump_text.find("prot 0x86dd"), std::string::npos) << dump_text;
    // The size is taken after the IPv6 dump, so even one byte written for the ARP frame would
    // show.
    const size_t before = dump_text.size();
    // An ARP request for IPv4 over Ethernet: 8 fixed bytes, then 20 bytes of addresses left zero.
    bytes arp{0, 1, 8, 0, 6, 4, 0, 1};
    append(arp, bytes(20, 0));
    receive(ethernet(0x0806, arp));
    EXPECT_EQ(dump_text.size(), before);
}

TEST_F(packet_dumps, a_switch_change_takes_effect_with_the_next_packet)
{
    const bytes frame = udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(4, 'a'));
    command("dump ip");
    send(frame);
    command("dump off");
    send(frame);
    command("dump ipr");
    send(frame);
    // Three identical frames were sent and the middle one fell under "dump off", which leaves two.
    // The text is not cleared between the commands, so the count spans all three.
    EXPECT_EQ(count(dump_text, "prot 0x0800"), 2u) << dump_text;
}

TEST_F(packet_dumps, log_lines_follow_switches_zero_and_one_and_stay_out_of_a_wireshark_dump)
{
    std::string error_text, con_text;
    cl::string_trace error_sink(&error_text), con_sink(&con_text);
    cl::tracer_add(&cl::error_tracer, &error_sink);
    tcp_con con;
    cl::tracer_add(con.warn.make(), &con_sink);
    ts_info info{};
    info.tcp = &con;

    // The direction flag picks the switch: false follows switch 0 and true follows switch 1. So
    // "c" is written and "b" is not here, and with switch 1 alone it is the other way round for
    // "g" and "h".
    command("dump apptx");   // switch 0 only
    dump_text.clear();
    dump_log_write("a\n");
    dump_log_write_dir(true, "b\n");
    dump_log_write_dir(false, "c\n");
    tcp_con_log(con, "d\n");
    packet_log(info, "e\n", true);
    packet_log_kind(info, true, "f\n", false);
    EXPECT_EQ(dump_text, "a\nc\nd\ne\n");
    // The connection's own tracer gets its lines whatever the dump switches say: "f" arrives here
    // although the dump left it out.
    EXPECT_EQ(con_text, "d\ne\nf\n");
    // The last argument decides about the error tracer: "e" was logged with true and arrives
    // there, "f" with false and does not.
    EXPECT_NE(error_text.find("e\n"), std::string::npos);
    EXPECT_EQ(error_text.find("f\n"), std::string::npos);

    command("dump netrx");   // switch 1 only
    dump_text.clear();
    dump_log_write_dir(true, "g\n");
    dump_log_write_dir(false, "h\n");
    EXPECT_EQ(dump_text, "g\n");

    // Switch 1 is still on from the command above. The lines now stay out of the dump, but the
    // connection's tracer still receives them.
    settings().dump_wshark = true;
    dump_text.clear();
    con_text.clear();
    tcp_con_log(con, "i\n");
    packet_log_kind(info, true, "j\n", false);
    EXPECT_EQ(dump_text, "");
    EXPECT_EQ(con_text, "i\nj\n");

    // This has to be reset before the last check, or the missing "k" could be due to the Wireshark
    // setting instead of "dump off".
    settings().dump_wshark = false;
    command("dump off");
    dump_text.clear();
    dump_log_write("k\n");
    EXPECT_EQ(dump_text, "");
    // Both sinks are locals, and the error tracer outlives this test, so it must not keep a
    // pointer to one of them.
    cl::tracer_remove(con.warn.get(), &con_sink);
    cl::tracer_remove(&cl::error_tracer, &error_sink);
}

TEST(udp_dump_names, addresses_ports_and_the_local_time_with_dots_for_colons)
{
    // The arguments come in the order in which the file name shows them: remote address and port,
    // then local address and port.
    auto key = [](const ip16& remote, uint16_t rport, const ip16& local, uint16_t lport) {
        con_key k;
        k.remote = remote;
        k.local = local;
        k.remote_port = rport;
        k.local_port = lport;
        return k;
    };
    const ip16 v6_remote{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const ip16 v6_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // Each field is padded to a fixed width: 9:05:02 and 6 milliseconds become 090502006. In the
    // IPv6 name a double colon turns into two dots, as Windows allows no colon in a file name.
    const cl::packed_time t = cl::pack_time(2026, 3, 7, 9, 5, 2, 6);
    EXPECT_EQ(udp_dump_file_name(key(v4(1, 2, 3, 4), 4000, v4(192, 168, 1, 10), 5000), t),
              "udp-1.2.3.4-4000-192.168.1.10-5000@20260307-090502006.txt");
    EXPECT_EQ(udp_dump_file_name(key(v6_remote, 53, v6_local, 65535), t),
              "udp-2001.db8..1-53-fe80..2-65535@20260307-090502006.txt");
}

class udp_dump_files : public dump_fixture {
protected:
    // One flow, unidentified or DNS, then the layer goes (every connection
    // released) and the file's closing job runs.
    void flow(bool dns)
    {
        if (dns) {
            send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 53, dns_message("a.example", false, 256)));
            receive(udp_frame({1, 2, 3, 4}, 53, {192, 168, 1, 10}, 5000, dns_message("a.example", true, 256)));
            // Makes sure the flow was identified, or the DNS rows would test the rule for unknown
            // protocols. A failed ASSERT leaves flow() but not its caller, and then the steps
            // below are skipped.
            ASSERT_EQ(layer->udp.begin()->second->l7_id(), 12);
        } else {
            send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(12, 0x5A)));
            receive(udp_frame({1, 2, 3, 4}, 4000, {192, 168, 1, 10}, 5000, bytes(30, 0x5B)));
        }
        // The release has to come before the timers run, since it leads to the closing job.
        // Afterwards there is no layer, so a caller must create a new one before it sends again.
        layer.reset();
        run_timers();
    }
};

TEST_F(udp_dump_files, the_session_dump_mode_decides_whether_the_file_is_kept)
{
    struct row {
        uint32_t mode;
        bool dns;
        bool kept;
    };
    // Only the protocol differs between the two rows with mode 3: the unidentified flow keeps its
    // file and the DNS flow loses it. Mode 4 keeps the DNS file too.
    const row rows[] = {
        {0, false, false}, {1, false, false}, {2, false, true}, {3, false, true},
        {3, true, false},  {4, true, true},   {5, false, false},
    };
    for (const row& r : rows) {
        // Files kept by an earlier row would be counted again, so the folder is emptied of them
        // first.
        for (const std::string& name : files_starting("udp-"))
            std::filesystem::remove(folder() / name);
        // flow() destroyed the layer of the row before, so each row builds, links and connects its
        // own. The mode is set before the first packet, which is when a connection's file may be
        // made.
        layer.emplace(&status);
        layer->link_to(&sink);
        layer->connect(nullptr);
        the_analysis_vars().dump_sessions = r.mode;
        flow(r.dns);
        EXPECT_EQ(files_starting("udp-").size(), r.kept ? 1u : 0u) << "mode " << r.mode << " dns " << r.dns;
    }
}

TEST_F(udp_dump_files, the_file_holds_each_datagram_and_ends_with_the_protocol_and_program)
{
    the_analysis_vars().dump_sessions = 4;
    flow(false);
    const std::vector<std::string> names = files_starting("udp-1.2.3.4-4000-192.168.1.10-5000@");
    ASSERT_EQ(names.size(), 1u);
    // Comparing lengths checks the shape of the time stamp without depending on the time itself.
    EXPECT_EQ(names[0].size(), std::string("udp-1.2.3.4-4000-192.168.1.10-5000@20260101-000000000.txt").size());
    const std::string text = file_text(names[0]);
    // Each datagram from its IP header on, behind its direction and length
    // line, without a summary; lines end in CR LF.
    EXPECT_EQ(count(text, "\r\n::tx 40 "), 1u) << text;
    // The lengths count from the IP header: 20 + 8 + 12 is 40 for the sent datagram and 20 + 8 +
    // 30 is 58 for the received one.
    EXPECT_EQ(count(text, "\r\n::rx 58 "), 1u) << text;
    EXPECT_NE(text.find(":5a5a5a5a 5a5a5a5a 5a5a5a5a*"), std::string::npos) << text;
    EXPECT_EQ(text.find("dump stopped"), std::string::npos);
    const std::string end = "\r\n\r\nl7-prot=Unknown  program=0 (unknown)";
    // The last match must sit exactly its own length before the end, so nothing may follow the
    // closing line.
    EXPECT_EQ(text.rfind(end), text.size() - end.size()) << text;
}

TEST_F(udp_dump_files, a_file_past_its_size_limit_is_stopped_and_kept)
{
    the_analysis_vars().dump_sessions = 4;
    the_analysis_vars().max_session_dump_size = 300;
    // Twenty datagrams of 68 bytes from the IP header on make 1360 bytes, far beyond the limit of
    // 300 even before they are written out as text.
    for (int i = 0; i < 20; ++i)
        send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(40, uint8_t('a' + i))));
    ASSERT_EQ(layer->udp.size(), 1u);
    // The connection still lives but has no file any more: the limit takes effect while packets
    // flow, not at the release.
    EXPECT_EQ(layer->udp.begin()->second->dump_file, nullptr);
    layer.reset();
    run_timers();
    const std::vector<std::string> names = files_starting("udp-");
    ASSERT_EQ(names.size(), 1u);
    const std::string text = file_text(names[0]);
    const size_t stop = text.find("\r\ndump stopped\r\n\r\nl7-prot=Unknown  program=0 (unknown)");
    ASSERT_NE(stop, std::string::npos) << text;
    EXPECT_LT(count(text, "::tx "), 20u);
    // The protocol line starts 18 characters after stop: 2 for the line end, 12 for the words and
    // 4 for two more line ends. Searching from 20 steps past it, so a hit would be a second one.
    EXPECT_EQ(text.find("l7-prot", stop + 20), std::string::npos) << "the release adds no second closing line";
}

TEST_F(udp_dump_files, without_a_program_data_folder_no_file_is_made)
{
    *program_data_dir() = u"";
    // Mode 4 kept the file of such an unidentified flow above, so the mode is not the reason that
    // none is made here.
    the_analysis_vars().dump_sessions = 4;
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(12, 0x5A)));
    // The datagram still creates its connection; the missing file does not get in its way.
    ASSERT_EQ(layer->udp.size(), 1u);
    EXPECT_EQ(layer->udp.begin()->second->dump_file, nullptr);
}

}  // namespace
}  // namespace analyze_test

namespace analyze_test {
namespace {

TEST_F(packet_dumps, a_saved_metadata_switch_comes_back_at_the_next_start)
{
    // The 3 is switches 0 and 1, whose names the second line of the answer spells out.
    EXPECT_EQ(command("dump in -save"),
              "dump in (3)\ndump data: outgoing before, incoming before.\ndump setting saved.\n");
    // 256 is switch 8 alone. It replaces the value in the settings file, so after loading neither
    // the 3 from above nor switches 6 and 7 may be on.
    settings().ini->set_uint(u"param", u"dump", 256, false);
    trace_files_setup(settings());   // the next start's settings load
    EXPECT_TRUE(dump_switch_meta());
    EXPECT_FALSE(dump_switch_ip_packets());
    EXPECT_EQ(command("dump"), "dump meta (256)\ndump data: packet metadata.\n");
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(12, 0)));
    // The metadata line arrives in the same text as the other dumps, with the local address
    // replaced by the first substitute, 10.0.0.1.
    EXPECT_NE(dump_text.find(" udp_10.0.0.1:5000_1.2.3.4:4000 "), std::string::npos) << dump_text;
}

}  // namespace
}  // namespace analyze_test
