// ts_schedule.h: the scheduler layer of a port's chain: it classifies every
// packet with the port's two class sets, drops what the drop class takes,
// and holds sent packets in per-class queues that it releases by class
// rates, priorities and delays and by the send credit of the whole port.
#pragma once

#include <cstdint>
#include <vector>

#include "common/timer/base_timer.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/common/old_connection.h"
#include "driver/measure/keeper_history.h"

namespace cl {
class tracer;
}
struct chain_parts;

// Bounds of everything the scheduler holds for one port, both class sets
// together: past them a packet is dropped as a queue overflow whatever it
// is (also a test ping or a reset), so that no input makes the queues grow
// without end. 16,384 full frames: about 24 MB.
inline constexpr uint32_t max_port_queue_packets = 16384;
inline constexpr uint32_t max_port_queue_bytes = 32u << 20;

class ts_schedule final : public cl::old_connection {
public:
    explicit ts_schedule(chain_parts* chain);
    ~ts_schedule();
    ts_schedule(const ts_schedule&) = delete;
    ts_schedule& operator=(const ts_schedule&) = delete;

    void send(cl::transfer_block* pkt) override;
    void receive(cl::transfer_block* pkt) override;
    void connect(cl::message* msg) override;
    void disconnect(cl::message* msg) override;
    void notify(uint64_t type, uint64_t value) override;

    // The layer's command handler (schedule_commands.cpp): false when the
    // line was its own.
    bool command(const char16_t* text, cl::tracer* out);
    // The chain shuts down: no timer work from here on.
    void shutdown();

    // Once per slot from the line statistics keeper: the credit debt (µs)
    // is taken from the port credit, the cap replaced, and the port rate
    // (bytes/s) taken while send shaping is switched on.
    void set_rate(uint32_t credit_debt, uint32_t rate, uint32_t credit_cap);
    // Once per slot from the keeper: what each regular class sent in the
    // slot goes into the histogram by its priority (when add is set), and
    // the classes' slot counts start again.
    void collect_class_prios(prio_histogram& hist, bool add);
    // Releases what the credits allow now; true when it stopped only because
    // the serializer was taken from it while packets may still go.
    bool drain();
    // The 5 ms tick as the serializer runs it.
    void tick();

    chain_parts* chain;
    limit_set lim_set;   // "limit": speed limits enforced strictly
    limit_set reg_set;   // "regular"
    uint32_t port_credit_time = 0;
    int32_t port_credit = 0;          // µs
    int32_t port_credit_max = 15000;  // µs
    int32_t port_credit_min = -1500000;
    uint32_t class_credit_time = 0;
    int32_t class_credit_max = 0;
    int32_t class_credit_min = -1500000;
    uint32_t class_elapsed = 0;       // µs added to every class credit at this drain
    cl::timer_handle tick_timer{nullptr};
    std::vector<traffic_class*> active;
    uint64_t limit_byte_clock = 0;    // wire bytes that entered the limit set
    uint32_t port_rate = 0x7FFFFFFF;  // bytes/s; 0x7FFFFFFF unlimited
    // Packets and bytes held in both sets (recounted at every drain).
    uint32_t queued_packets = 0;
    bool stopping = false;
    bool connected = false;

private:
    // Enqueue into a set: the packet is classified, counted, dropped, sent
    // at once or queued.
    void enqueue(limit_set& set, cl::transfer_block* pkt, ts_info& info);
    void pass_down(cl::transfer_block* pkt);
    bool select(traffic_class*& chosen, uint64_t now);
    void recount();
    void arm_tick();
    uint32_t queue_limit() const;
};

// The class rate from its percentage of the port rate (when it has one).
void class_rate_update(traffic_class& cls, uint32_t port_rate);
// The priority a class competes at while its credit is negative.
int32_t class_fallback_prio(const traffic_class& cls);
// The class markings of a sent packet: DSCP or TOS byte of an IPv4 header
// (checksum patched unless the adapter computes it), VLAN tag bits.
void class_mark_packet(const traffic_class& cls, cl::transfer_block* pkt, ts_info& info);
// Scales a 32-bit counter by a factor in millionths.
uint32_t scale_count_ppm(uint32_t value, uint32_t factor);
