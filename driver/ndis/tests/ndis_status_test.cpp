// ndis_status_test.cpp: status indications through the filter (link state
// and speed lines written once, WAN line-ups, offload reports, the trace
// exceptions, indications passed on), PnP events, and the adapter
// diagnostics: offload texts and the filter stack listing.
#include <gtest/gtest.h>

#include "driver/ndis/adapter_diag.h"
#include "driver/control/global_settings.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/tests/ndis_fixture.h"
#include "platform/machine/registry.h"

using namespace ndis_test;

namespace {

// Duplex state and negotiation flags are fixed, so two states from here differ only in the connect
// state and the speeds.
ndis::link_state link(uint32_t connect, uint64_t rx, uint64_t tx)
{
    ndis::link_state ls;
    ls.media_connect_state = connect;
    ls.media_duplex_state = 2;
    ls.rcv_link_speed = rx;
    ls.xmit_link_speed = tx;
    ls.auto_negotiation_flags = 3;
    return ls;
}

// Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

}  // namespace

// A link state is written only when it brings something new, but the indication is passed up each
// time, even when nothing is written or there is no buffer.
TEST(ndis_status, identical_link_states_write_one_line_each)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    d.trace.take();
    ndis::link_state ls = link(1, 100'000'000, 50'000'000);
    a.wire_status(0x40010017, &ls, sizeof ls);
    // The same state again: one line of each kind must remain, while the protocol sees two
    // indications.
    a.wire_status(0x40010017, &ls, sizeof ls);
    std::string t = d.trace.take();
    EXPECT_EQ(count(t, "link state: MediaConnectState=1 MediaDuplexState=2 AutoNegotiationFlags=3\n"), 1u) << t;
    EXPECT_EQ(count(t, "Speed: rx="), 1u) << t;
    EXPECT_EQ(count(t, "FilterStatus"), 0u) << t;   // link states are not traced by name
    ndis_connection* c = adapter_list.at(0);
    EXPECT_EQ(c->link_speed_rx, 100'000'000u);
    EXPECT_EQ(c->link_speed_tx, 50'000'000u);
    EXPECT_EQ(c->media_state, 1u);
    EXPECT_EQ(a.protocol_statuses(), (std::vector<uint32_t>{0x40010017, 0x40010017}));

    // Unknown speeds: no line, no speeds; the connect state still counts.
    ndis::link_state down = link(2, ndis::link_speed_unknown, ndis::link_speed_unknown);
    a.wire_status(0x40010017, &down, sizeof down);
    // The link is down and its speeds are unknown, so nothing is written and the speeds of the
    // first state stay in the connection.
    EXPECT_EQ(d.trace.take(), "");
    EXPECT_EQ(c->media_state, 2u);
    EXPECT_EQ(c->link_speed_rx, 100'000'000u);

    // 60000 on both sides is no speed.
    ndis::link_state odd = link(1, 60000, 60000);
    a.wire_status(0x40010017, &odd, sizeof odd);
    // The connect state of this record is taken over although its speeds are not, so the two are
    // judged separately.
    EXPECT_EQ(c->link_speed_rx, 100'000'000u);
    EXPECT_EQ(c->media_state, 1u);
    // Without a buffer the indication is only passed on.
    a.wire_status(0x40010017, nullptr, 0);
    // Two equal states, the one going down, the odd speeds and the one without a buffer make five.
    EXPECT_EQ(a.protocol_statuses().size(), 5u);
}

// Some statuses are traced by name, the packet filter only when func_trace is on, and the signal
// state not at all. All of them must still reach the protocol.
TEST(ndis_status, other_statuses_are_traced_and_passed_on)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    d.trace.take();
    // The record: its header, the status 2 and the flags 1; a word behind
    // it that is not the record's.
    struct {
        // The word behind the record makes the buffer longer than the record, as the size passed
        // below says. Code that looks for the flags beyond the record's end would print 7 instead
        // of 1.
        ndis::oper_state record;
        uint32_t behind = 7;
    } oper;
    oper.record.header = {0x80, 1, sizeof(ndis::oper_state)};
    oper.record.operational_status = 2;
    oper.record.operational_status_flags = 1;
    a.wire_status(0x40010023, &oper, sizeof oper);
    std::string t = d.trace.take();
    EXPECT_NE(t.find("FilterStatus NDIS_STATUS_OPER_STATUS (0x40010023)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("oper state: "), std::string::npos) << t;
    EXPECT_NE(t.find(" 2 (1)\n"), std::string::npos) << t;
    uint32_t filter = 0xB;
    a.wire_status(0x40010024, &filter, 4);
    // The level is 0 here, so the status leaves no line.
    EXPECT_EQ(d.trace.take(), "");   // packet filter: only with func_trace
    the_global_settings()->func_trace = 1;
    a.wire_status(0x40010024, &filter, 4);
    // Compared as a whole, so a FilterStatus line with the name would fail the test as well.
    EXPECT_EQ(d.trace.take(), "   current filter: b\n");
    the_global_settings()->func_trace = 0;
    a.wire_status(0x4004100A, nullptr, 0);   // WWAN signal state: not traced here
    EXPECT_EQ(d.trace.take(), "");
    // The operational state, the packet filter twice and the signal state were passed on.
    EXPECT_EQ(a.protocol_statuses().size(), 4u);
}

TEST(ndis_status, wan_line_up_sets_the_speed)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet(ndis::medium_wan));
    ndis::wan_line_up up;
    // The line-up record gives its speed in units of 100 bits per second, so 1000 becomes 100000.
    // It has only one speed, which the connection uses for both directions.
    up.link_speed = 1000;
    up.quality = -3;
    up.send_window = 9;
    const uint8_t remote[6] = {0x20, 0x41, 0x53, 0x59, 0x4e, 0xff};
    // The last byte, 0xff, lies next to the 64-bit values, so a wrong offset in the record would
    // show in the printed address.
    std::memcpy(up.remote_address, remote, 6);
    // The 64-bit values behind the address share none of its bytes.
    up.connection_wrapper = 0x1111111111111111;
    up.link_handle = 0x2222222222222222;
    up.context = 0x3333333333333333;
    a.wire_status(0x40010008, &up, sizeof up);
    ndis_connection* c = adapter_list.at(0);
    EXPECT_EQ(c->link_speed_rx, 100000u);
    EXPECT_EQ(c->link_speed_tx, 100000u);
    std::string t = d.trace.take();
    EXPECT_NE(t.find("   Speed: "), std::string::npos) << t;
    EXPECT_NE(t.find("   q=-3, s=9, c="), std::string::npos) << t;
    // The search starts at the digits and leaves open how the number is introduced after "c=".
    EXPECT_NE(t.find("1111111111111111, l="), std::string::npos) << t;
    EXPECT_NE(t.find("2222222222222222, cx="), std::string::npos) << t;
    EXPECT_NE(t.find("3333333333333333, e=20:41:53:59:4e:ff, a="), std::string::npos) << t;
    EXPECT_EQ(a.protocol_statuses(), std::vector<uint32_t>{0x40010008});
}

// An event the driver has no name for is traced with its number but is passed on like the known
// one, which leaves no line.
TEST(ndis_status, pnp_events_pass_on)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    d.trace.take();
    a.device_pnp(7);
    a.device_pnp(3);
    EXPECT_EQ(a.device_pnp_events(), (std::vector<int32_t>{7, 3}));
    EXPECT_EQ(d.trace.take(), "!unknown PNP event: 7\n");
    EXPECT_EQ(a.protocol_net_pnp(1), ndis::status::success);
}

// The offload record is turned into texts twice, at attach and at a later status. The second time
// must replace the offload texts and leave other entries of the same map in place.
TEST(ndis_diag, offload_texts_replace_only_their_keys)
{
    ndis::adapter_description desc = ethernet();
    desc.has_offload = true;
    ndis::offload& o = desc.default_offload;
    // 0xA7 appears as type 167 in the header text.
    o.header = {0xA7, 1, 156};
    // Each checksum is set for receive, transmit, both or neither, which gives the texts rx, tx,
    // on and off: TCP is receive only, UDP transmit only, IP both.
    o.checksum.ipv4_receive.tcp_checksum = ndis::offload_supported;
    o.checksum.ipv4_receive.ip_checksum = ndis::offload_supported;
    o.checksum.ipv4_transmit.ip_checksum = ndis::offload_supported;
    o.checksum.ipv4_transmit.udp_checksum = ndis::offload_supported;
    o.lso_v2.ipv4.max_offload_size = 65536;
    o.lso_v2.ipv4.min_segment_count = 2;
    ndis_driver d;
    ndis::sim_adapter& a = d.add(desc);
    ndis_connection* c = adapter_list.at(0);
    EXPECT_EQ(c->info_maps[0]["Offload Checksum IPv4"], u"IPopt=off, TCPopt=off, TCPchk=rx, UDPchk=tx, IPchk=on");
    EXPECT_EQ(c->info_maps[0]["Offload LSOv2 IPv4"], u"maxoffload=65536, minsegcnt=2");
    EXPECT_EQ(c->info_maps[0]["Offload Header"], u"type=167, rev=1, size=156/156");
    std::string t = d.trace.take();
    EXPECT_NE(t.find("Offload FilterAttach 0x"), std::string::npos) << t;
    EXPECT_NE(t.find("   Offload LSOv2 IPv4: maxoffload=65536, minsegcnt=2\n"), std::string::npos) << t;

    // Adds TCP checksums on transmit to the receive side already set, so TCPchk goes from rx to on
    // and the other entries stay as they were.
    ndis::offload second = o;
    second.checksum.ipv4_transmit.tcp_checksum = ndis::offload_supported;
    a.wire_status(0x40020006, &second, sizeof second);
    EXPECT_EQ(c->info_maps[0]["Offload Checksum IPv4"], u"IPopt=off, TCPopt=off, TCPchk=on, UDPchk=tx, IPchk=on");
    // The medium was stored at attach and must survive the offload update.
    EXPECT_EQ(c->info_maps[0]["Medium"], u"Ethernet");
    EXPECT_NE(d.trace.take().find("Offload FilterStatus 0x"), std::string::npos);
}

// The listing names each filter on the adapter and finds its component through the GUID inside the
// filter's name, with fallbacks for what it cannot resolve.
TEST(ndis_diag, filter_stack_lists_every_filter)
{
    const std::u16string other_guid = u"{B70D6460-3635-4D42-B866-B8AB1A24454C}";
    ndis::adapter_description desc = ethernet();
    // The name is the adapter's GUID, the filter's own GUID and a number, joined by hyphens. The
    // second GUID is the one looked up in the registry.
    desc.other_filters.push_back({u"ms_firewall_lower", desc.net_cfg_instance_id + u"-" + other_guid + u"-0000",
                                  0x2, 2, 1});
    desc.other_filters.push_back({u"custom", u"short name", 0x5, 7, 9});
    ndis_driver d;
    // Must be in place before add(), since the listing is made during the attach.
    start_test::set_value(
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Network\\{4d36e974-e325-11ce-bfc1-08002be10318}\\" +
            other_guid,
        u"ComponentId", machine::reg_sz, machine::reg_sz_bytes(u"ms_wfplwf_lower"));
    d.add(desc);
    std::string t = d.trace.take();
    // The two filters from the description and the driver's own.
    EXPECT_NE(t.find("NDIS driver stack has 3 filters for 0x"), std::string::npos) << t;
    EXPECT_NE(t.find("   class: ms_firewall_lower\n      name: " + std::string(desc.net_cfg_instance_id.begin(),
                                                                             desc.net_cfg_instance_id.end()) +
                     "-{B70D6460-3635-4D42-B866-B8AB1A24454C}-0000\n      component_id: ms_wfplwf_lower\n"
                     "      flags: filter_driver (0x2)\n      type: modifying\n      runtype: mandatory\n"),
              std::string::npos)
        << t;
    // Flags are split into bits: 0x5 is 0x1 and 0x4, which gives two names.
    EXPECT_NE(t.find("   class: custom\n      name: short name\n      component_id: ???\n      flags: "
                     "filter_intermediate_driver send_bypass (0x5)\n      type: 0x7\n      runtype: 0x9\n"),
              std::string::npos)
        << t;
}
