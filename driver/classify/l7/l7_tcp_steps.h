// l7_tcp_steps.h: the TCP signature steps of SSH, Telnet and the peer-to-peer
// and streaming protocols (BitTorrent, eDonkey, Gnutella, Fasttrack, Direct
// Connect, RTMP). Each detect returns true on a match (id set) and sets
// finished when the step is done either way.
#pragma once

#include <cstdint>
#include <string>

#include "driver/classify/l7/l7_interface.h"

// The BitTorrent handshake start, 0x13 and "BITTORRENT PROTOCOL" without
// regard to case, over a stream whose position the caller keeps: 1 matched,
// -1 mismatch, 0 more bytes needed.
int l7_bittorrent_match(int& position, const uint8_t* data, uint32_t length);

struct l7_ssh_step : l7_step_state {
    int state[2] = {0, 0};   // bytes matched, 7 matched, -1 failed
    bool detect(int direction, const uint8_t* data, uint32_t length);
};

struct l7_telnet_step : l7_step_state {
    int state[2] = {0, 0};   // bytes matched (8 complete), -1 failed, -2 two commands
    bool detect(int direction, const uint8_t* data, uint32_t length);
};

struct l7_bittorrent_step : l7_step_state {
    int position = 0;   // shared by both directions
    bool detect(int direction, const uint8_t* data, uint32_t length);
};

struct l7_edonkey_step : l7_step_state {
    struct side {
        uint8_t protocol = 0xFF;   // 0xFF: none yet
        uint32_t packet_length = 0;
        int length_bytes = 0;
        int64_t skip = 0;          // bytes of a hello still to skip
        bool hello_skipped = false;
    };
    side sides[2];
    bool detect(int direction, const uint8_t* data, uint32_t length);
};

struct l7_gnutella_step : l7_step_state {
    int position[2] = {0, 0};
    int result[2] = {0, 0};   // 1 connect request, 2 response, -1 failed
    bool detect(int direction, const uint8_t* data, uint32_t length);
};

struct l7_fasttrack_step : l7_step_state {
    int state = 0;   // shared by both directions
    bool detect(int direction, const uint8_t* data, uint32_t length);
};

struct l7_direct_connect_step : l7_step_state {
    struct side {
        int state = 0;    // bytes read
        int kind = 0;     // word so far: 1 lock, 2 key, 3 nick, 4 command
        int result = 0;   // the same once the blank came; -1 failed
    };
    side sides[2];
    bool detect(int direction, const uint8_t* data, uint32_t length);
};

struct l7_rtmp_step : l7_step_state {
    int phase = -1;
    int last_direction = -1;
    int initiator = -1;
    int64_t counts[3] = {0, 0, 0};
    std::string first_bytes[3];
    bool detect(int direction, const uint8_t* data, uint32_t length);
};
