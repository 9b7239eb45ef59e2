// router_requests.cpp: the router information request of the control
// device (the line data the user-mode UPnP client reads from the Internet
// router, stored in the port of its interface and announced down the
// chain), the router statistics size check and the binary commands handed
// to a port's chain.
#include "driver/port/router_requests.h"

#include <cstring>

#include "common/format/tformat.h"
#include "common/sync/mutex_auto.h"
#include "common/trace/tracer.h"
#include "driver/port/command_routing.h"
#include "driver/control/global_settings.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_table.h"
#include "driver/control/shared_stat_info.h"

namespace {
// One 45-byte record that begins with its size.
constexpr uint32_t router_record_size = 45;
// The chain notification "link data changed".
constexpr uint64_t notify_link_data_changed = 7;
// A router statistics record is 24 bytes, beginning with its size.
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

struct router_record {
    uint32_t ifindex = 0;
    uint64_t upstream_rate = 0, downstream_rate = 0, upstream_max_rate = 0, downstream_max_rate = 0;
    uint32_t medium = 0;
    uint8_t link_up = 0;
};

template <typename T>
T field(const uint8_t* base, uint32_t offset)
{
    T value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}
}  // namespace

nt::status router_info_ioctl(nt::irp* request)
{
    // The length is checked before a byte is read: exactly one record that
    // says it is 45 bytes long.
    if (request->input_length != router_record_size || request->system_buffer.size() < router_record_size)
        return nt::status::unsuccessful;
    const uint8_t* in = request->system_buffer.data();
    if (field<uint32_t>(in, 0) != router_record_size)
        return nt::status::unsuccessful;
    router_record r;
    r.ifindex = field<uint32_t>(in, 4);
    r.upstream_rate = field<uint64_t>(in, 8);
    r.downstream_rate = field<uint64_t>(in, 16);
    r.upstream_max_rate = field<uint64_t>(in, 24);
    r.downstream_max_rate = field<uint64_t>(in, 32);
    r.medium = field<uint32_t>(in, 40);
    r.link_up = in[44];

    ndis_client* port = nullptr;
    {
        cl::mutex_auto g(&port_table.lock);
        for (ndis_client* p : port_table.ports)
            if (p->ifindex == r.ifindex) {
                port = p;
                break;
            }
        if (!port)
            return nt::status::success;   // no port for the interface: nothing to store
        if (stat_info* info = port->info) {
            info->upstream_rate = r.upstream_rate;
            info->downstream_rate = r.downstream_rate;
            info->upstream_max_rate = r.upstream_max_rate;
            info->downstream_max_rate = r.downstream_max_rate;
            info->router_medium = r.medium;
            info->router_link_up = r.link_up;
        }
        // The port stays alive while the chain is told outside the lock,
        // even when a request removes it from the table meanwhile.
        port->refs.fetch_add(1);
    }
    cl::trace_format(&cl::msg_tracer,
                     "router_info: link_up=%? medium=%? upstream_rate: curr=%? max=%? downstream_rate: curr=%? "
                     "max=%?\n",
                     int32_t(r.link_up), int32_t(r.medium), r.upstream_rate, r.upstream_max_rate, r.downstream_rate,
                     r.downstream_max_rate);
    global_settings* g = the_global_settings();
    if ((!g || g->router_info) && port->first_link)
        port->first_link->notify(notify_link_data_changed, 0);
    cl::mutex_auto g2(&port_table.lock);
    client_release(port);
    return nt::status::success;
}

nt::status size_probe_ioctl(nt::irp* request)
{
    uint32_t first = 0;
    if (request->input_length != router_stats_size || request->system_buffer.size() < router_stats_size)
        return nt::status::unsuccessful;
    std::memcpy(&first, request->system_buffer.data(), sizeof first);
    return first == router_stats_size ? nt::status::success : nt::status::unsuccessful;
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
