// command_neighbours.cpp: the stand-ins of the command road. They know no
// command word and keep nothing; an installed observer is told of each call.
// The binary replies write what a port without connections answers.
#include "driver/filter/command_neighbours.h"

#include "driver/analyze/bin_table.h"

#include <cstring>
#include <string>

#include "common/trace/tracer.h"

#include "driver/filter/command_text.h"
#include "driver/filter/driver_clock.h"
#include "driver/filter/neighbour_observer.h"

namespace {
void note(std::string_view name, std::u16string_view tail = {})
{
    neighbour_observer* o = current_neighbour_observer();
    if (!o)
        return;
    std::string text(name);
    text.append(tail.begin(), tail.end());
    o->called(neighbour_family::command_road, text);
}

std::string narrow(std::u16string_view text)
{
    return std::string(text.begin(), text.end());
}

void put_u32(uint8_t* at, uint32_t value)
{
    std::memcpy(at, &value, sizeof value);   // little-endian, as the readers expect
}

}  // namespace

bool standin_layer::command(const char16_t*, cl::tracer*)
{
    return passed_on;
}

void rtt_tab_command(rtt_tab&, const char16_t* cursor, cl::tracer*, cl::cached_ini*, std::u16string_view section,
                     std::u16string_view name)
{
    if (current_neighbour_observer())
        note("rtt_tab_command " + narrow(name) + " [" + narrow(section) + "]", cursor);
}

void rtt_tab_load(rtt_tab&, cl::cached_ini*, std::u16string_view section, std::u16string_view name)
{
    if (current_neighbour_observer())
        note("rtt_tab_load " + narrow(name) + " [" + narrow(section) + "]");
}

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
                                  chain_number, next_port);
}
