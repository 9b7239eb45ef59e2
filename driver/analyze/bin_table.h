// bin_table.h: the binary connection table that user-mode programs read
// through the binary command interface: a 64-byte header, one 112-byte
// record per selected connection, then the narrow and wide string tables.
#pragma once

#include <cstdint>

#include "driver/common/tcp_con.h"
#include "driver/common/udp_con.h"

inline constexpr uint32_t snapshot_magic = 0xF3BCC908;
inline constexpr uint32_t snapshot_version = 1;
inline constexpr int32_t snapshot_header_size = 64;
inline constexpr int32_t snapshot_record_size = 112;

// Writes the table into buffer (length bytes offered). Returns the reply
// length, or 0 when it does not fit. The report flags of the connections
// (changed, final delivered) change only when the reply is returned whole,
// so a reply that did not fit loses no final record. An observer's reply
// (a console tool beside the service) changes no report flag at all: it
// shows final records without using them up for the other readers.
int32_t connection_table_reply(uint8_t* buffer, int32_t length, tcp_map& tcp, udp_map& udp, uint32_t max_acked_tx,
                               uint32_t max_rx, bool changed_only, uint32_t port_number, int32_t next_port,
                               bool observer = false);
