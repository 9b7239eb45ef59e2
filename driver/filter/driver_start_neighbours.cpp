// driver_start_neighbours.cpp: the stand-ins keep nothing but tell an
// installed observer; the requests check their sizes and answer as with no
// port to change. The binary command and the router statistics are whole.
#include "driver/filter/driver_start_neighbours.h"

#include <atomic>
#include <cstring>
#include <string>

#include "common/format/tformat.h"
#include "common/sync/mutex_auto.h"
#include "common/trace/tracer.h"
#include "driver/filter/command_neighbours.h"
#include "driver/filter/command_routing.h"
#include "driver/filter/neighbour_observer.h"

namespace {
void note(std::string_view what)
{
    if (neighbour_observer* o = current_neighbour_observer())
        o->called(neighbour_family::driver_start, what);
}

void note_value(const char* name, uint64_t value, uint32_t aux)
{
    if (current_neighbour_observer())
        note(std::string(name) + " " + std::to_string(value) + " " + std::to_string(aux));
}

// The counts of the last routes request and the last interface list, kept
// only to trace a change once.
std::atomic<uint32_t> last_route_count{0};
std::atomic<uint32_t> last_interface_count{0};

// A route record is 1468 bytes; a router statistics record 24, beginning
// with its size.
constexpr uint32_t route_record_size = 1468;
constexpr uint32_t router_stats_size = 24;

// The header of a binary request.
struct bin_request_header {
    uint32_t magic;
    uint32_t version;
    int32_t port;      // -1: the default port
    uint32_t type;     // odd
};
constexpr uint32_t bin_request_magic = 0x6a09e667;
constexpr nt::status status_shutdown_in_progress = nt::status(int32_t(0xC00002FE));

// The request is exactly one record of that size that says so.
bool one_sized_record(const nt::irp* request, uint32_t size)
{
    uint32_t first = 0;
    if (request->input_length != size || request->system_buffer.size() < sizeof first)
        return false;
    std::memcpy(&first, request->system_buffer.data(), sizeof first);
    return first == size;
}
}  // namespace

void request_counts_reset()
{
    last_route_count.store(0);
    last_interface_count.store(0);
}

nt::status routes_ioctl(nt::irp* request)
{
    if (current_neighbour_observer())
        note("routes_ioctl " + std::to_string(request->input_length));
    if (request->input_length == 0) {
        if (last_route_count.exchange(0) != 0)
            cl::trace_msg_sz("routes: none\n");
        return nt::status::success;
    }
    if (request->input_length < route_record_size)
        return nt::status::unsuccessful;
    // Trailing bytes short of a record are ignored.
    const uint32_t records = request->input_length / route_record_size;
    if (last_route_count.exchange(records) != records)
        cl::trace_format(&cl::msg_tracer, "routes: %?\n", records);
    return nt::status::success;
}

nt::status interfaces_ioctl(nt::irp* request)
{
    if (current_neighbour_observer())
        note("interfaces_ioctl " + std::to_string(request->input_length));
    if (request->input_length == 0)
        return nt::status::success;
    const uint32_t count = request->input_length / 4;
    if (last_interface_count.exchange(count) != count)
        cl::trace_format(&cl::msg_tracer, "Interfaces: %?\n", count);
    return nt::status::success;
}

nt::status bin_command_ioctl(nt::irp* request)
{
    nt::status st = nt::status::success;
    bin_request_header h{};
    if (request->input_length < sizeof h || request->system_buffer.size() < sizeof h)
        st = nt::status::info_length_mismatch;
    else
        std::memcpy(&h, request->system_buffer.data(), sizeof h);
    if (nt::success(st) && (h.magic != bin_request_magic || h.version != 1))
        st = nt::status::invalid_parameter;
    if (nt::success(st) && !(h.type & 1))
        st = nt::status::no_such_file;
    ndis_client* port = nullptr;
    if (nt::success(st)) {
        cl::mutex_auto g(&port_table.lock);
        port = client_find_by_port(h.port);
        if (port && port->chain)
            port->refs.fetch_add(1);
        else
            st = nt::status::no_such_file;
    }
    if (!nt::success(st)) {
        nt::complete_request(request, st, 0);
        return st;
    }
    if (!chain_bin_command(*port->chain, request))
        nt::complete_request(request, status_shutdown_in_progress, 0);
    cl::mutex_auto g(&port_table.lock);
    client_release(port);
    return nt::status::pending;
}

nt::status size_probe_ioctl(nt::irp* request)
{
    return one_sized_record(request, router_stats_size) ? nt::status::success : nt::status::unsuccessful;
}

void umode_icmp_registered(void*, uint64_t value, uint32_t aux) { note_value("umode_icmp_registered", value, aux); }
void umode_udp4_registered(void*, uint64_t value, uint32_t aux) { note_value("umode_udp4_registered", value, aux); }
void umode_udp6_registered(void*, uint64_t value, uint32_t aux) { note_value("umode_udp6_registered", value, aux); }
void new_burst_done(void*) { note("new_burst_done"); }
void meta_dump_timer() { note("meta_dump_timer"); }
void meta_dump_stop_timers() { note("meta_dump_stop_timers"); }
