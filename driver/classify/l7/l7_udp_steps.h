// l7_udp_steps.h: the UDP signature steps other than DNS: Gnutella, Direct
// Connect, NTP, eDonkey and Kademlia, DCE/RPC and Teredo (each judging the
// first datagram it sees), uTP and the version-tagged QUIC header.
#pragma once

#include <cstdint>

#include "driver/classify/l7/l7_interface.h"

// The one-datagram steps: finished on their first call, true on a match.
struct l7_udp_gnutella_step : l7_step_state {
    bool detect(int direction, const uint8_t* data, uint32_t length);
};
struct l7_udp_direct_connect_step : l7_step_state {
    bool detect(int direction, const uint8_t* data, uint32_t length);
};
struct l7_ntp_step : l7_step_state {
    bool detect(int direction, const uint8_t* data, uint32_t length);
};
struct l7_udp_edonkey_step : l7_step_state {
    bool detect(int direction, const uint8_t* data, uint32_t length);
};
struct l7_rpc_step : l7_step_state {
    bool detect(int direction, const uint8_t* data, uint32_t length);
};
struct l7_teredo_step : l7_step_state {
    bool detect(int direction, const uint8_t* data, uint32_t length);
};

struct l7_utp_step : l7_step_state {
    int datagrams = 0;            // of 20 bytes or more
    int handshake_position = 0;   // of the BitTorrent handshake
    bool detect(int direction, const uint8_t* data, uint32_t length);
};

struct l7_quic_step : l7_text_step_state {
    bool detect(int direction, const uint8_t* data, uint32_t length);

private:
    void read_server_names(const uint8_t* data, uint32_t length);
};
