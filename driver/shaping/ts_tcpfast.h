// ts_tcpfast.h: the SYN rewriting layer of a port's chain: while the port
// shapes, every SYN and SYN-ACK it passes gets its MSS clamped to the line's
// cell fit (handle_mss) and, without window scaling, its timestamp option
// replaced by NOPs (handle_tsopt).
#pragma once

#include <cstdint>

#include "driver/common/old_connection.h"

struct chain_parts;
struct ts_info;

class ts_tcpfast final : public cl::old_connection {
public:
    explicit ts_tcpfast(chain_parts* chain);

    void send(cl::transfer_block* pkt) override;
    void receive(cl::transfer_block* pkt) override;
    void connect(cl::message* msg) override;
    void disconnect(cl::message* msg) override;

    // Rewrites the options of a SYN or SYN-ACK of a tracked connection.
    void rewrite_syn(cl::transfer_block* pkt);

    chain_parts* chain;
    uint8_t enabled = 1;   // the "module tcpfast" switch

private:
    bool wants(cl::transfer_block* pkt) const;
};
