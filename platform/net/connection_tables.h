// connection_tables.h: IP Helper's extended TCP and UDP tables with the
// owning process of each endpoint, over the host's socket tables of the
// current network namespace (/proc/net) and the processes' socket handles.
#pragma once

#include <cstdint>

namespace iphlp {

inline constexpr uint32_t tcp_table_owner_pid_all = 5;
inline constexpr uint32_t udp_table_owner_pid = 1;

// TCP states as the tables number them.
enum mib_tcp_state : uint32_t {
    mib_tcp_state_closed = 1, mib_tcp_state_listen = 2, mib_tcp_state_syn_sent = 3, mib_tcp_state_syn_rcvd = 4,
    mib_tcp_state_estab = 5, mib_tcp_state_fin_wait1 = 6, mib_tcp_state_fin_wait2 = 7, mib_tcp_state_close_wait = 8,
    mib_tcp_state_closing = 9, mib_tcp_state_last_ack = 10, mib_tcp_state_time_wait = 11,
    mib_tcp_state_delete_tcb = 12
};

// Addresses as stored in network order; a port in network order in the low
// 16 bits of its 32-bit field.
struct mib_tcprow_owner_pid {
    uint32_t state, local_addr, local_port, remote_addr, remote_port, owning_pid;
};
struct mib_tcp6row_owner_pid {
    uint8_t local_addr[16];
    uint32_t local_scope_id, local_port;
    uint8_t remote_addr[16];
    uint32_t remote_scope_id, remote_port, state, owning_pid;
};
struct mib_udprow_owner_pid {
    uint32_t local_addr, local_port, owning_pid;
};
struct mib_udp6row_owner_pid {
    uint8_t local_addr[16];
    uint32_t local_scope_id, local_port, owning_pid;
};
static_assert(sizeof(mib_tcprow_owner_pid) == 24 && sizeof(mib_tcp6row_owner_pid) == 56 &&
              sizeof(mib_udprow_owner_pid) == 12 && sizeof(mib_udp6row_owner_pid) == 28);

// The table: a 32-bit row count, then the rows. Too small a buffer (or none)
// gives error_insufficient_buffer (122) and the size needed; family 2 (IPv4)
// or 23 (IPv6); another table class gives error_invalid_parameter. Endpoints
// whose process cannot be seen get process id 0.
uint32_t get_extended_tcp_table(void* table, uint32_t* size, bool order, uint32_t family, uint32_t table_class,
                                uint32_t reserved);
uint32_t get_extended_udp_table(void* table, uint32_t* size, bool order, uint32_t family, uint32_t table_class,
                                uint32_t reserved);

}  // namespace iphlp
