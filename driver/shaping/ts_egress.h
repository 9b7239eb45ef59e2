// ts_egress.h: the last layer of a port's chain: it counts what really leaves
// the driver in the port's statistics record, stamps sent segments for
// round-trip samples, runs the budget and slot accounting, writes the
// "after" packet dumps and hands each packet to its adapter connection.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/common/old_connection.h"

struct chain_parts;
struct ts_info;

// What the egress layer asks of the port side, which this folder does not
// include: the adapter connection of a WAN link by its MAC address (null
// when the table holds none), and the dump text of a packet written with a
// prefix to the packet dump (or, with to_main, to the driver's main trace).
struct egress_links {
    cl::old_connection* (*wan_link)(const uint8_t* mac) = nullptr;
    void (*trace)(cl::transfer_block* pkt, bool received, const char* prefix, bool to_main) = nullptr;
};

class ts_egress final : public cl::old_connection {
public:
    // Without a chain (tests of single layers): no port counters, packets
    // are accounted through their records and go to the next link.
    ts_egress() = default;
    ts_egress(chain_parts* chain, uint32_t port_number, const egress_links& links);

    void send(cl::transfer_block* pkt) override;
    void receive(cl::transfer_block* pkt) override;
    void connect(cl::message* msg) override;
    void disconnect(cl::message* msg) override;

    // The adapter connection for the packet: on a WAN adapter the link of
    // its MAC at the offset (0 destination, 6 source), else the next link.
    cl::old_connection* find_connection(cl::transfer_block* pkt, uint32_t mac_offset);
    // The counters and accounting of a sent packet.
    void class_stats(ts_info& info);

    chain_parts* chain = nullptr;
    uint32_t port_number = 0;
    egress_links links;
    // Limit byte clock position at which the last sent packet with a limit
    // stamp ended.
    uint64_t limit_stamp_end = 0;

private:
    // The "after" dump point, then the hand-over to the adapter connection
    // (a packet without one is traced to the main trace and released).
    void leave(cl::transfer_block* pkt, bool received);
    void hand_on(cl::transfer_block* pkt, bool received);
    void pass_indication(cl::message* msg, bool connecting);

    // Packets on their way to an adapter connection, in the order the
    // serializer ran them. The serializer is given up before a packet is
    // handed on, so that the port's other work goes on while the adapter
    // has it; a packet is queued here before that, and one thread at a time
    // hands on whatever waits, so that the next packet of a flow, run by
    // another thread meanwhile, never gets to the adapter first.
    // One word holds it all: 0 while no thread hands on; else bit 0 (a
    // thread hands on) with the packets that wait for it, newest first,
    // linked through their leave_next. Queueing is one compare-and-swap, and
    // so is the passing thread's last look that finds nothing more.
    static constexpr uintptr_t passing = 1;
    // Queues the packet; true when the caller hands it on (nothing waited
    // and no thread handed on), false when the passing thread takes it.
    bool queue_leaving(cl::transfer_block* pkt, bool received);
    // The passing thread's loop over what others queued meanwhile.
    void pass_waiting();
    std::atomic<uintptr_t> leaving{0};
};

// The size of an Ethernet frame around an IP packet of n bytes.
constexpr uint32_t ether_ip_offset(uint32_t n) { return n + 14; }
