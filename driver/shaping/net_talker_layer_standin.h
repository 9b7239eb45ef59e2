// net_talker_layer_standin.h: the LAN peer exchange layer of a port's chain until it is built:
// packets and indications pass unchanged and no command word is its own.
#pragma once

#include "driver/shaping/chain_layer_standin.h"

class ts_net_talker final : public passthrough_layer {
public:
    // Peer priorities of a line-state slot, a peer's load, the status sent.
    void collect_peer_prios() {}
    void add_peer_load(uint32_t) {}
    void send_status() {}
    void reset_peers() {}
    // Machines sharing the line as the peers count them (0: unknown).
    uint32_t share_count() const { return 0; }
};
