// scheduler_layer_standin.h: the scheduler layer of a port's chain until
// shaping is built: it owns the port's two class sets, classifies every
// packet with them (the drop class drops, every other packet passes on at
// once, nothing is queued) and answers the class set commands.
#pragma once

#include <cstdint>

#include "driver/classify/rules/limit_set.h"
#include "driver/shaping/chain_layer_standin.h"

struct chain_parts;

class ts_schedule final : public passthrough_layer {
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

    // The layer's command handler: false when the line was its own.
    bool command(const char16_t* text, cl::tracer* out);
    void shutdown() { stopping = true; }

    chain_parts* chain;
    limit_set lim_set;      // "limit": speed limits enforced strictly
    limit_set reg_set;      // "regular"
    bool connected = false;
    bool stopping = false;

private:
    // A packet of the drop class: counted in the class and released.
    // True when the packet was dropped.
    bool dropped(traffic_class* cls, cl::transfer_block* pkt, bool received);
};
