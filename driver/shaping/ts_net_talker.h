// ts_net_talker.h: the LAN peer exchange layer of a port's chain: it takes
// the peers' records (UDP broadcasts with TTL 1) out of the flow in both
// directions, keeps the table of peers heard, sends this machine's record
// and answers "talkstat".
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/timer/base_timer.h"
#include "driver/common/old_connection.h"
#include "driver/shaping/talk_clients.h"

namespace cl {
class tracer;
}
struct chain_parts;
struct keeper_history;
struct ts_info;

// The keeper's priority histogram: (priority, amount) pairs by descending
// priority.
using prio_pairs = std::vector<std::pair<int32_t, int32_t>>;

// The driver's instance identifier (constant while it runs) and the
// driver-wide generator x = (4096·x + 150889) mod 714025.
uint64_t driver_instance_id();
uint32_t driver_random_next();

class ts_net_talker final : public cl::old_connection {
public:
    explicit ts_net_talker(chain_parts* chain);
    ~ts_net_talker();
    ts_net_talker(const ts_net_talker&) = delete;
    ts_net_talker& operator=(const ts_net_talker&) = delete;

    void send(cl::transfer_block* pkt) override;
    void receive(cl::transfer_block* pkt) override;
    void connect(cl::message* msg) override;
    void disconnect(cl::message* msg) override;

    // "talkstat" ("ts") and "help"; false when the line was its own.
    bool command(const char16_t* text, cl::tracer* out);
    void shutdown();

    // Fills and sends this machine's record (once per slot and from the
    // 200 ms job).
    void send_status();
    // The pairs this machine's record carries: the first eight of the
    // histogram with an amount (the scheduler's own of the slot).
    void set_own_prios(const prio_pairs& hist);
    // The histogram's amounts become the sum of every live client's pairs.
    void collect_peer_prios(prio_pairs& hist) const;
    // The keeper's LAN history afresh: every live client's slots (this
    // machine's own among them) moved onto this machine's slot grid.
    void add_peer_load(keeper_history& history) const;
    // Every client must send a valid record again before it counts.
    void reset_peers();
    // Machines sharing the line: the talk clients (0: none heard).
    uint32_t share_count() const { return uint32_t(table.clients.size()); }

    // Where the layer's own datagrams enter the chain (its serializer);
    // null: the layer below.
    cl::old_connection* top = nullptr;
    uint32_t port_number = 0;   // the port's number in the command language
    talk_table table;
    uint32_t sent_blocks = 0;
    uint32_t idle_sends = 0;
    uint32_t no_reply = 0;
    bool sender_switched = false;
    cl::tracer* trace = nullptr;   // the driver's main trace (null: the message trace)

private:
    talk_port_view port_view() const;
    bool fill_record();
    void build_udp(uint32_t destination);
    // True when the packet was a record that goes no further.
    bool take_record(cl::transfer_block* pkt, bool sending);
    void check_job();
    void arm_timers();

    chain_parts* chain;
    uint8_t record[net_talk_record_size] = {};
    int32_t own_prios[16] = {};   // eight (priority, amount) pairs; amount 0 ends them
    cl::timer_handle check_timer{nullptr};
    cl::timer_handle send_timer{nullptr};
    bool stopping = false;
};
