// ports_fixture.h: frames for the port tests (Ethernet, ARP, IPv4 with a
// transport header), a LAN port of the simulated Ethernet adapter with its
// addresses, and a layer that watches packets pass.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/packet/checksum.h"
#include "common/packet/mem_block.h"
#include "common/packet/tests/packet_builder.h"
#include "common/packet/transfer_block.h"
#include "common/timer/passive_timer.h"
#include "driver/common/old_connection.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/port/ndis_client.h"
#include "driver/common/packet_entry_info.h"
#include "driver/common/serializer.h"
#include "driver/port/command_routing.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/control/shared_stat_info.h"
#include "driver/ndis/tests/ndis_fixture.h"

namespace ports_test {

using mac = std::array<uint8_t, 6>;
using ip4 = std::array<uint8_t, 4>;

inline const mac own_mac = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};   // the simulated adapter's
inline const mac router_mac = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
inline const mac broadcast_mac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline const ip4 own_ip = {192, 168, 1, 10};
inline const ip4 router_ip = {192, 168, 1, 1};

inline ndis::frame ethernet_frame(const mac& destination, const mac& source, uint16_t type)
{
    ndis::frame f(14);
    std::copy(destination.begin(), destination.end(), f.begin());
    std::copy(source.begin(), source.end(), f.begin() + 6);
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
    return f;
}

// IPv4 with a UDP header and payload bytes.
inline ndis::frame ipv4_frame(const mac& destination, const mac& source, const ip4& from, const ip4& to,
                              uint16_t source_port = 40000, uint16_t destination_port = 443, uint8_t ttl = 64,
                              uint32_t payload = 32)
{
    ndis::frame f = ethernet_frame(destination, source, 0x0800);
    const uint32_t total = 20 + 8 + payload;
    uint8_t ip[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, ttl, 17, 0, 0};
    std::copy(from.begin(), from.end(), ip + 12);
    std::copy(to.begin(), to.end(), ip + 16);
    f.insert(f.end(), ip, ip + 20);
    const uint16_t udp_length = uint16_t(8 + payload);
    uint8_t udp[8] = {uint8_t(source_port >> 8), uint8_t(source_port), uint8_t(destination_port >> 8),
                      uint8_t(destination_port), uint8_t(udp_length >> 8), uint8_t(udp_length), 0, 0};
    f.insert(f.end(), udp, udp + 8);
    for (uint32_t i = 0; i < payload; ++i)
        f.push_back(uint8_t(i));
    return f;
}

// A TCP segment between this host (port 40000) and the remote host given
// (port 80), with payload bytes 'd' and both checksums right; inbound_frame:
// sent by the remote host.
inline ndis::frame tcp_segment_frame(bool inbound_frame, const ip4& remote, uint32_t seq, uint32_t ack, uint8_t flags,
                                     const packet_test::bytes& options = {}, uint32_t payload = 0)
{
    packet_test::bytes t = packet_test::tcp_header(inbound_frame ? 80 : 40000, inbound_frame ? 40000 : 80, seq, ack,
                                                   flags, 65535, options);
    t.resize(t.size() + payload, 'd');
    const std::initializer_list<uint8_t> own{own_ip[0], own_ip[1], own_ip[2], own_ip[3]};
    const std::initializer_list<uint8_t> far{remote[0], remote[1], remote[2], remote[3]};
    packet_test::bytes ip = inbound_frame ? packet_test::ipv4(6, t, far, own) : packet_test::ipv4(6, t, own, far);
    const packet_test::bytes to(inbound_frame ? own_mac.begin() : router_mac.begin(),
                                inbound_frame ? own_mac.end() : router_mac.end());
    const packet_test::bytes from(inbound_frame ? router_mac.begin() : own_mac.begin(),
                                  inbound_frame ? router_mac.end() : own_mac.end());
    ndis::frame f = packet_test::ethernet(0x0800, ip, to, from);
    f[24] = f[25] = 0;
    const uint16_t c = cl::inet_checksum(0, f.data() + 14, 20);
    std::memcpy(f.data() + 24, &c, 2);
    cl::mem_block_rd rd(f.data() + 14, uint32_t(f.size() - 14));
    cl::set_transport_checksum(rd, false);
    return f;
}

inline ndis::frame outbound(const ip4& to, uint16_t destination_port = 443, uint8_t ttl = 64)
{
    return ipv4_frame(router_mac, own_mac, own_ip, to, 40000, destination_port, ttl);
}

inline ndis::frame inbound(const ip4& from, uint16_t source_port = 443)
{
    return ipv4_frame(own_mac, router_mac, from, own_ip, source_port, 40000);
}

inline ndis::frame arp_frame(uint16_t op, const mac& sender, const ip4& sender_ip, const mac& target,
                             const ip4& target_ip, uint8_t protocol_length = 4)
{
    ndis::frame f = ethernet_frame(op == 1 ? broadcast_mac : target, sender, 0x0806);
    uint8_t arp[8] = {0, 1, 8, 0, 6, protocol_length, uint8_t(op >> 8), uint8_t(op)};
    f.insert(f.end(), arp, arp + 8);
    f.insert(f.end(), sender.begin(), sender.end());
    f.insert(f.end(), sender_ip.begin(), sender_ip.end());
    f.insert(f.end(), target.begin(), target.end());
    f.insert(f.end(), target_ip.begin(), target_ip.end());
    f.resize(60, 0);
    return f;
}

// A LAN port of the simulated Ethernet adapter in 192.168.1.0/24 behind the
// router 192.168.1.1; the port table holds it until unload.
inline ndis_client* lan_port(bool with_subnet = true)
{
    ndis_client* p = client_table_add("LAN test", false);
    stat_info& s = *p->info;
    std::copy(own_mac.begin(), own_mac.end(), s.interface_mac.b.begin());
    s.ip_addr.b = own_ip;
    s.subnet_mask.b = {255, 255, 255, 0};
    s.router_ip.b = router_ip;
    s.is_routed = 1;
    if (with_subnet) {
        s.secondary_ip[0].b = own_ip;
        s.secondary_mask[0].b = {255, 255, 255, 0};
        s.secondary_net[0].b = {192, 168, 1, 0};
    }
    return p;
}

// The started driver with the chain layers switched on as the settings
// loader switches them. Going away, it moves the fake clock on while the
// adapters detach, for a detach waits a while for packets still in chains;
// and it checks that the detach and unload found every buffer list of the
// driver's pools back home (a pool freed with lists out is a misuse that
// NDIS would stop the machine on).
class ports_driver : public ndis_test::ndis_driver {
public:
    ports_driver() { load_module_settings(global_ini()); }
    ~ports_driver()
    {
        const uint32_t misuse_before = ndis::misuse_count();
        std::atomic<bool> done{false};
        std::thread pump([this, &done] {
            while (!done.load()) {
                drv.clock.advance_ms(50);
                std::this_thread::yield();
            }
        });
        adapters.clear();
        if (drv.running)
            drv.unload();
        done = true;
        pump.join();
        EXPECT_EQ(ndis::misuse_count(), misuse_before) << "the unload found buffer lists still out";
    }
};

// The port that takes the frame on the adapter (null: none, or a WAN
// lookup), with its reference dropped again; null when no port takes it.
inline ndis_client* port_for_frame(ndis_connection* adapter, const ndis::frame& f, bool receive, bool is_wan)
{
    ndis::frame copy = f;
    cl::mem_block_rd rd(copy.data(), uint32_t(copy.size()));
    rd.set_pos(14);
    cl::packet_info info;
    uint32_t flags = 0;
    ndis_client* p = client_for_packet(adapter, copy.data(), rd, receive, is_wan, info, flags);
    if (p)
        client_release_locked(p);
    return p;
}

// Lets the slow timer run what is due (deferred deletions, slot releases).
inline void run_slow_jobs() { slow_timer()->shutdown(0xFFFFFFFF); }

// A test's layer put right under a port and taken out again; it sees every
// packet (look) before the next layer gets it.
class inserted_layer : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override
    {
        look(pkt);
        first_link->send(pkt);
    }
    void receive(cl::transfer_block* pkt) override
    {
        look(pkt);
        second_link->receive(pkt);
    }
    void connect(cl::message* msg) override { second_link->connect(msg); }
    void disconnect(cl::message* msg) override { second_link->disconnect(msg); }

    void insert_below(cl::old_connection* port)
    {
        first_link = port->first_link;
        second_link = port->second_link;
        port->link_to(this);
        above = port;
    }
    void remove()
    {
        if (above)
            above->link_to(first_link);
        above = nullptr;
    }

protected:
    ~inserted_layer() = default;
    virtual void look(cl::transfer_block* pkt) = 0;

private:
    cl::old_connection* above = nullptr;
};

// Sits between a port and the next layer and notes what passes.
class spy_layer final : public inserted_layer {
public:
    std::vector<uint16_t> vlan_tags;
    std::vector<uint64_t> lengths;
    std::vector<uint8_t> offload_flags;

private:
    void look(cl::transfer_block* pkt) override
    {
        vlan_tags.push_back(pkt->pkt.vlan_tag);
        lengths.push_back(pkt->length());
        offload_flags.push_back(entry_info(pkt)->offload_flags);
    }
};

// A command line run on the port's chain as the dispatcher runs it; the
// reply as narrow text.
inline std::string run(port_chain& chain, std::string_view line)
{
    std::u16string text(line.begin(), line.end());
    std::u16string reply;
    chain_run_command_list(chain, text, reply);
    return std::string(reply.begin(), reply.end());
}

// Waits until the port's serializer has run what was posted before.
inline void drain(port_chain* chain)
{
    std::atomic<bool> done{false};
    cl::serializer_post(
        chain->serializer, cl::serializer_mode::queue_and_wake,
        [](void* data, uintptr_t) { static_cast<std::atomic<bool>*>(data)->store(true); }, &done, 0,
        [](void* data, uintptr_t) { static_cast<std::atomic<bool>*>(data)->store(true); });
    // Bounded by time, not by a count of yields: under load a yield can come
    // back at once a million times before the serializer's thread runs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done.load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    EXPECT_TRUE(done.load());
}

}  // namespace ports_test

