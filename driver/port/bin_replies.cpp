// bin_replies.cpp: the binary replies; a chain without analysis layer
// answers as a port without connections.
#include "driver/port/bin_replies.h"

#include "driver/analyze/bin_table.h"

#include <cstring>

#include "driver/control/driver_clock.h"

namespace {
void put_u32(uint8_t* at, uint32_t value)
{
    std::memcpy(at, &value, sizeof value);   // little-endian, as the readers expect
}

}  // namespace

int32_t hello_reply(uint8_t* buffer, int32_t length)
{
    if (length < hello_reply_size)
        return 0;
    put_u32(buffer, bin_reply_magic);
    put_u32(buffer + 4, bin_reply_version);
    return hello_reply_size;
}

int32_t connection_table_reply(uint8_t* buffer, int32_t length, ts_analyze* tables, uint32_t max_acked_tx_speed,
                               uint32_t max_rx_speed, bool selector, uint32_t chain_number, int32_t next_port,
                               bool observer)
{
    clock_update(global_driver_clock);
    if (tables)
        return connection_table_reply(buffer, length, tables->tcp, tables->udp, max_acked_tx_speed, max_rx_speed,
                                      selector, chain_number, next_port, observer);
    // A chain without analysis layer answers as a port without connections.
    tcp_map no_tcp;
    udp_map no_udp;
    return connection_table_reply(buffer, length, no_tcp, no_udp, max_acked_tx_speed, max_rx_speed, selector,
                                  chain_number, next_port, observer);
}
