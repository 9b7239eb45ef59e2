// egress_layer_standin.h: the egress layer of a port's chain until it is built:
// packets and indications pass unchanged and no command word is its own; it
// runs the analysis layer's accounting step (budgets, traffic slots) for
// every packet that leaves the chain, as the built layer will, stamps
// the sent-segment records of the TCP tracker and gives received segments
// the option scan of receive-window expansion.
#pragma once

#include "driver/analyze/ts_analyze.h"
#include "driver/common/ts_info.h"
#include "driver/shaping/chain_layer_standin.h"
#include "driver/shaping/tcp_options.h"

class ts_egress final : public passthrough_layer {
public:
    void send(cl::transfer_block* pkt) override
    {
        account(pkt);
        passthrough_layer::send(pkt);
    }
    void receive(cl::transfer_block* pkt) override
    {
        account(pkt);
        passthrough_layer::receive(pkt);
    }

private:
    // Only a packet that the analysis layer stamped on this pass: its record
    // then names the layer and the block.
    static void account(cl::transfer_block* pkt)
    {
        ts_info& info = *ts_info_of(pkt);
        if (info.analyzer && info.packet == pkt) {
            info.analyzer->account_packet(info);
            // A sent segment's record takes its send time and line size;
            // a received one gets the option scan of window expansion.
            if (!info.received())
                tcp_packet_leaves(info, info.wire_total & 0x1FFFF);
            else
                tcp_option_scan_leaving(info);
        }
    }
};
