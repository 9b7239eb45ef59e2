// pinger_fixture.h: a port's chain parts with its keeper and pinger; the
// pinger's port hooks build real frames and keep what the pinger sends, so
// tests read the pings as they would leave the chain.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/packet/transfer_block.h"
#include "driver/common/ts_info.h"
#include "driver/measure/pinger.h"
#include "driver/measure/tests/keeper_fixture.h"

namespace pinger_test {

using bytes = std::vector<uint8_t>;

// Frames as the port chain builds them: Ethernet, IPv4 or IPv6, then the
// payload area the pinger fills.
class fake_port final : public pinger_port {
public:
    // Builds the whole frame in one block and points payload just behind the IP header for the
    // pinger to fill. The caller owns the block until send_from_head releases it. Checksums stay
    // zero, so a test that feeds the frame to a real layer must fill them in first.
    cl::transfer_block* build_packet(const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination,
                                     uint8_t protocol, uint8_t hop_limit, uint32_t payload_length,
                                     uint8_t** payload) override
    {
        const bool v4 = destination.is_ipv4();
        // 14 bytes of Ethernet plus 20 of IPv4 give 34; plus 40 of IPv6 they give 54.
        const uint32_t header = v4 ? 34 : 54;
        cl::transfer_block* b = cl::transfer_block_new(payload_length + header, 1, ts_info_area_size, 0);
        if (!b)
            return nullptr;
        uint8_t* p = b->own_data();
        std::memset(p, 0, payload_length + header);
        p[12] = v4 ? 0x08 : 0x86;
        p[13] = v4 ? 0x00 : 0xDD;
        uint8_t* ip = p + 14;
        if (v4) {
            // The IPv4 length field includes the header and the IPv6 one does not: a payload of 8
            // bytes is written as 28 here but as 8 below.
            const uint32_t total = payload_length + 20;
            ip[0] = 0x45;
            ip[2] = uint8_t(total >> 8);
            ip[3] = uint8_t(total);
            ip[8] = hop_limit;
            ip[9] = protocol;
            // An IPv4 address sits in the last 4 of the 16 bytes of a dual address, hence the
            // offset of 12.
            std::memcpy(ip + 12, source.b.data() + 12, 4);
            std::memcpy(ip + 16, destination.b.data() + 12, 4);
        } else {
            ip[0] = 0x60;
            ip[4] = uint8_t(payload_length >> 8);
            ip[5] = uint8_t(payload_length);
            ip[6] = protocol;
            ip[7] = hop_limit;
            std::memcpy(ip + 8, source.b.data(), 16);
            std::memcpy(ip + 24, destination.b.data(), 16);
        }
        b->set_fill_length(payload_length + header);
        // The single span must cover the complete frame, because send_from_head copies span 0 and
        // nothing else.
        b->spans()[0] = {p, payload_length + header};
        b->set_length(payload_length + header);
        *payload = p + header;
        return b;
    }
    bool send_from_head(cl::transfer_block* pkt) override
    {
        const cl::tb_span& s = pkt->spans()[0];
        // The bytes are copied before the release, after which the block may no longer be read.
        // sent and built_marks grow together, so the same index in both belongs to one ping.
        sent.emplace_back(s.data, s.data + s.length);
        built_marks.push_back(pkt->pkt.ping_kind);
        pkt->release();
        return true;
    }
    // Jobs are stored and not run, which lets a test look at the state before and after them.
    void post(void (*job)(void*, uintptr_t), void* data) override { posted.push_back({job, data}); }
    void post_command(const std::u16string& text) override { commands.push_back(text); }
    uint32_t port_number() const override { return 7; }
    bool connected() const override { return true; }

    std::vector<bytes> sent;
    std::vector<uint16_t> built_marks;
    std::vector<std::pair<void (*)(void*, uintptr_t), void*>> posted;
    std::vector<std::u16string> commands;
};

inline cl::dual_ip_adr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return cl::dual_ip_adr::from(cl::ip_adr{{a, b, c, d}});
}

// A running port that shapes: its own address 192.168.1.10, the IPv4 ping
// destination 8.8.8.8, no IPv6.
struct pinger_chain : keeper_test::test_chain {
    // Points into the hooks owned by the pinger, so it is valid only as long as owned_pinger is.
    fake_port* port = nullptr;
    std::unique_ptr<meta_pinger> owned_pinger;
    meta_pinger* pinger = nullptr;
    keeper_test::trace_capture trace;

    pinger_chain()
    {
        // These settings are global and shared by all tests in the process, so they are reset both
        // here and in the destructor.
        pinger_vars = pinger_globals{};
        block.ip_addr = cl::ip_adr{{192, 168, 1, 10}};
        block.ping_dest = cl::ip_adr{{8, 8, 8, 8}};
        block.is_port_open = 1;
        block.ts_state = 2;
        auto hooks = std::make_unique<fake_port>();
        port = hooks.get();
        owned_pinger = std::make_unique<meta_pinger>(this, std::move(hooks));
        pinger = owned_pinger.get();
        keeper->pinger = pinger;
        pinger->running = true;
    }
    ~pinger_chain()
    {
        // The keeper belongs to the base class and outlives the pinger, so its pointer is cleared
        // first and never dangles.
        keeper->pinger = nullptr;
        owned_pinger.reset();
        // A test may have registered a port or identifier; left in place, it would make further
        // pingers usable in the next test.
        umode_icmp_id = 1;
        umode_udp4_port = 0;
        umode_udp6_port = 0;
        pinger_vars = pinger_globals{};
    }
    // Drops the return value of command; a test that needs it calls command directly.
    std::string pinger_command(const std::string& line)
    {
        var_test::reply r;
        const std::u16string text = keeper_test::wide(line);
        pinger->command(text.c_str(), r.out());
        return r.take();
    }
    // The result is dereferenced unchecked, so kind must be 0 to 7 and ttl 0 to 24, the 200
    // entries of the table. Kind 0 is icmp_km, 2 is udp_km and 4 is icmpv6_km; the odd number
    // after each is its um twin.
    one_ping_base& at(int kind, int ttl) { return *pinger->pinger_at(kind, ttl); }
};

}  // namespace pinger_test
