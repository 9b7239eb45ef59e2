// program_access.cpp: what the connection analysis asks of the program table
// (declared in driver/classify/lists/program_access.h): the owner of a connection's
// local endpoint, a program's name, and the request to user mode for a new
// snapshot when an owner is not found.
#include "driver/classify/lists/program_access.h"

#include <atomic>
#include <cstring>

#include "driver/classify/lists/prog_table.h"
#include "driver/common/xcb_base.h"
#include "driver/control/sh_event.h"

namespace {
// Bit 0 of a connection's program flags: its owner was found in the table.
constexpr uint8_t prog_flag_seen = 0x01;
// A connection whose owner is not found.
constexpr int32_t pid_not_found = -3;

// The table keeps ports as the snapshot records carry them: the two bytes in
// network order, read as a 16-bit value.
uint16_t wire_port(uint16_t port)
{
    const uint8_t bytes[2] = {uint8_t(port >> 8), uint8_t(port)};
    uint16_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

cl::dual_ip_adr dual(const ip16& a)
{
    return cl::dual_ip_adr{a};
}

// Counts one request for the connection owners and signals user mode to
// send them.
void count_and_signal(std::atomic<uint32_t>& counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
    if (cl::sh_event* e = the_prog_table().snapshot_event)
        e->set();
}

}  // namespace

void con_program_update(xcb_base& con)
{
    prog_table& t = the_prog_table();
    prog_owner owner;
    if (con.is_tcp()) {
        prog_con_key key;
        key.remote = dual(con.remote);
        key.local = dual(con.local);
        key.remote_port = wire_port(con.remote_port);
        key.local_port = wire_port(con.local_port);
        owner = t.find_tcp(key);
    } else {
        owner = t.find_udp(dual(con.local), wire_port(con.local_port));
    }
    if (owner.prog_id == prog_id_unknown) {
        con.program = prog_id_unknown;
        con.pid = pid_not_found;
        return;
    }
    con.program = uint16_t(owner.prog_id);
    con.pid = int32_t(owner.pid);
    con.prog_flags |= prog_flag_seen;
}

uint32_t program_table_version()
{
    return the_prog_table().deliveries_applied.load(std::memory_order_acquire);
}

std::u16string analysis_program_name(uint32_t id)
{
    return program_name_by_id(id);
}

void owner_request_signal() { count_and_signal(the_prog_table().udp_query_events); }

void established_local_signal() { count_and_signal(the_prog_table().tcp_query_events); }

uint64_t established_local_count()
{
    return the_prog_table().tcp_query_events.load(std::memory_order_relaxed);
}

uint64_t owner_requests()
{
    return the_prog_table().udp_query_events.load(std::memory_order_relaxed);
}
