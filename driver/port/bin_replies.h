// bin_replies.h: the writers of a port's binary replies (the hello record
// and the connection table) that the command road answers binary requests
// with.
#pragma once

#include <cstdint>

#include "driver/analyze/ts_analyze.h"

// Writers of the binary replies: a byte count, 0 when the buffer is too
// small, negative on failure. The hello reply is whole (8 bytes: magic and
// version); the connection table is written from the analysis layer's
// connection maps (a chain without one answers as a port without
// connections).
inline constexpr uint32_t bin_reply_magic = 0xF3BCC908;
inline constexpr uint32_t bin_reply_version = 1;
inline constexpr int32_t hello_reply_size = 8;
inline constexpr int32_t connection_table_header_size = 64;
int32_t hello_reply(uint8_t* buffer, int32_t length);
int32_t connection_table_reply(uint8_t* buffer, int32_t length, ts_analyze* tables, uint32_t max_acked_tx_speed,
                               uint32_t max_rx_speed, bool selector, uint32_t chain_number, int32_t next_port,
                               bool observer = false);
