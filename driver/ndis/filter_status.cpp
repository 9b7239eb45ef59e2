// filter_status.cpp: status indications of an adapter: traced, the link's
// speeds and connect state kept and handed to the ports on the adapter,
// WAN line-ups learnt, and every indication passed on unchanged; plus the
// refresh of a WAN link's framing and compression after its line-up.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>

#include "common/format/format.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/timer/passive_timer.h"
#include "common/names/names.h"
#include "common/trace/tracer.h"
#include "driver/common/old_connection.h"
#include "driver/ndis/adapter_diag.h"
#include "driver/control/driver_statics.h"
#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/filter_status.h"
#include "driver/ndis/mb_status.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/oid_names.h"
#include "driver/ndis/port_side.h"
#include "driver/control/shared_stat_info.h"

namespace {

// Takes what the driver needs from an adapter's status indications and passes them on to NDIS. A
// WAN line-up finds its port by the remote MAC address, hands it the speed and leaves the framing
// and compression queries to a timer job. A link state is compared with what the connection last
// kept, and clients_for_connection() then runs the status_* functions over the adapter's ports.
// Speeds and media state are kept in the connection, per-port values in each port's shared record.
constexpr uint32_t status_wan_line_up = 0x40010008;
constexpr uint32_t status_tapi_indication = 0x40010080;
constexpr uint32_t status_link_state = 0x40010017;
constexpr uint32_t status_oper_status = 0x40010023;
constexpr uint32_t status_packet_filter = 0x40010024;
constexpr uint32_t status_offload_current_config = 0x40020006;
constexpr uint32_t status_hd_split_current_config = 0x4002000C;

// Silences only the line that names the indication; the handling is the same. Link state
// (0x40010017) and packet filter (0x40010024) are listed here and trace their own details in
// FilterStatus().
bool untraced(uint32_t code)
{
    switch (code) {
    case 0x40010017: case 0x40010019: case 0x40010024: case 0x4003000C: case 0x40041009:
    case 0x4004100A: case 0x60050010: case 0x60050020: case 0x60050021:
        return true;
    default:
        return false;
    }
}

// Reads a field that may be missing or unaligned: zero comes back for a null buffer or a field
// that does not fit whole. With size 16, a 32-bit read at offset 12 succeeds (12 + 4 = 16) and one
// at 16 gives 0.
template <typename T>
T read_at(const void* buffer, uint32_t size, uint32_t offset)
{
    T v{};
    if (buffer && offset + sizeof(T) <= size)
        std::memcpy(&v, static_cast<const uint8_t*>(buffer) + offset, sizeof(T));
    return v;
}

}  // namespace

// Stores the speeds in the port's shared record and notifies its first link only if one of them
// changed, once even when both did. Without a record, or when the record says to ignore link
// speeds, nothing happens. The port may be null; the record is still updated.
void status_link_speeds(cl::old_connection* port, shared_stat_info* stat, const ndis::link_state& ls)
{
    if (!stat || stat->record->ignore_link_speed)
        return;
    bool changed = false;
    if (stat->record->link_speed_rx != ls.rcv_link_speed) {
        stat->record->link_speed_rx = ls.rcv_link_speed;
        changed = true;
    }
    if (stat->record->link_speed_tx != ls.xmit_link_speed) {
        stat->record->link_speed_tx = ls.xmit_link_speed;
        changed = true;
    }
    if (changed && port && port->first_link)
        port->first_link->notify(7, 0);
}

// The unused second parameter keeps the signature that clients_for_connection() calls with. The
// port must not be null.
void status_media_connected(cl::old_connection* port, shared_stat_info*)
{
    cl::trace_format(&cl::msg_tracer, "MediaConnectState changed to connected %p\n", static_cast<void*>(port));
    port->connect(nullptr);
}

void status_media_disconnected(cl::old_connection* port, shared_stat_info*)
{
    cl::trace_format(&cl::msg_tracer, "MediaConnectState changed to disconnected %p\n", static_cast<void*>(port));
    port->disconnect(nullptr);
}

// Asks the adapter for the framing and the compression of one WAN link and stores the answers in
// the shared record. The two requests are independent: if one fails, its fields keep their old
// values and the other is still stored.
void adapter_state_refresh(ndis_connection* adapter, uint64_t link_handle, shared_stat_info* stat)
{
    uint8_t link[48] = {};
    // The handle in the first 8 bytes tells the adapter which link is meant; the answer is read
    // from the same buffer.
    std::memcpy(link, &link_handle, 8);
    if (ndis::success(oid_request(adapter, true, 0x04010109u, link, uint32_t(sizeof link), static_cast<uint32_t*>(nullptr))) && stat) {
        // The link record: handle, frame sizes, paddings, then framing,
        // compression bits and ACCMs, send before receive.
        stat->record->tx_framing_bits = read_at<uint32_t>(link, 48, 24);
        stat->record->rx_framing_bits = read_at<uint32_t>(link, 48, 28);
        stat->record->tx_ACCM = read_at<uint32_t>(link, 48, 40);
        // The last field of the record: 44 + 4 = 48, exactly the buffer's size.
        stat->record->rx_ACCM = read_at<uint32_t>(link, 48, 44);
    }
    // 8 bytes of handle and two capability blocks of 52 make 112.
    uint8_t comp[112] = {};
    std::memcpy(comp, &link_handle, 8);
    if (ndis::success(oid_request(adapter, true, 0x0401020Cu, comp, uint32_t(sizeof comp), static_cast<uint32_t*>(nullptr))) && stat) {
        // After the handle the send, then the receive capabilities, 52 bytes
        // each, whose compression type byte follows the session key and the
        // 32-bit type.
        stat->record->tx_compr_type = comp[8 + 12];
        stat->record->rx_compr_type = comp[8 + 52 + 12];
    }
}

// The indication goes up once on each way out: the line-up branch passes it on and returns,
// everything else reaches the call at the end. The buffer is only read, and the length is checked
// before fields are taken from it.
void FilterStatus(ndis::handle module, ndis::status_indication* s)
{
    ndis_connection* c = static_cast<ndis_connection*>(module);
    const uint32_t code = s->status_code;
    const void* buffer = s->status_buffer;
    const uint32_t size = s->status_buffer_size;
    if (!untraced(code))
        cl::trace_format(&cl::msg_tracer, "FilterStatus %?\n", cl::ndis_status_name(code));
    if (c->is_wan) {
        if (code == status_wan_line_up) {
            // Read through the record's layout: a short buffer leaves the
            // missing fields zero.
            ndis::wan_line_up up;
            if (buffer)
                std::memcpy(&up, buffer, std::min<size_t>(size, sizeof up));
            // The line-up gives the speed in units of 100 bps: 10000 means 1,000,000 bps. It is
            // widened before the multiplication, as the product can exceed 32 bits.
            uint64_t speed = uint64_t(up.link_speed) * 100;
            c->link_speed_rx = c->link_speed_tx = speed;
            cl::trace_format(&cl::msg_tracer, "   Speed: %'? bps\n", speed);
            const uint8_t* remote = up.remote_address;
            cl::trace_format(&cl::msg_tracer, "   q=%?, s=%?, c=%?, l=%?, cx=%?, e=%?, a=%p\n", up.quality,
                             up.send_window, reinterpret_cast<void*>(up.connection_wrapper),
                             reinterpret_cast<void*>(up.link_handle), reinterpret_cast<void*>(up.context),
                             cl::format("%02x:%02x:%02x:%02x:%02x:%02x", remote[0], remote[1], remote[2], remote[3],
                                        remote[4], remote[5]),
                             static_cast<void*>(c));
            shared_stat_info* stat = nullptr;
            cl::old_connection* port = wan_client_for_mac(c, remote, &stat);
            if (port && stat) {
                ndis::link_state ls;
                // A line-up has a single speed, so it stands for both directions.
                ls.rcv_link_speed = ls.xmit_link_speed = speed;
                status_link_speeds(port, stat, ls);
                const uint64_t link_handle = up.link_handle;
                // The refresh sends OID requests, so it runs from the timer and not inside the
                // indication. The link handle is captured by value because up ends with this
                // block; c and stat are captured as pointers and have to outlive the job.
                cl::add_timer(slow_timer(), &c->status_job,
                              std::function<void()>([c, link_handle, stat] { adapter_state_refresh(c, link_handle, stat); }), uint64_t(0),
                              cl::timer_one_shot, true);
            }
            ndis::f_indicate_status(c->filter_handle, s);
            return;
        }
        if (code == status_tapi_indication)
            cl::trace_format(&cl::msg_tracer, "TAPI EVENT line=%?, call=%?, msg=%?, p1=%?, p2=%?, p3=%?\n",
                             read_at<uint64_t>(buffer, size, 0), read_at<uint64_t>(buffer, size, 8),
                             read_at<uint32_t>(buffer, size, 16), read_at<uint64_t>(buffer, size, 24),
                             read_at<uint64_t>(buffer, size, 32), read_at<uint64_t>(buffer, size, 40));
    } else if (c->is_mobile_broadband) {
        // Runs in addition to the switch below, so a mobile adapter's link state is still handled
        // there.
        handle_mb_status(c, code, buffer, size);
    }
    switch (code) {
    case status_link_state:
        if (buffer && size >= sizeof(ndis::link_state)) {
            ndis::link_state ls;
            std::memcpy(&ls, buffer, sizeof ls);
            // If either speed is unknown, the speeds kept so far stay; the media state below is
            // still looked at.
            if (ls.xmit_link_speed != ndis::link_speed_unknown && ls.rcv_link_speed != ndis::link_speed_unknown) {
                std::string line =
                    cl::format("link state: MediaConnectState=%? MediaDuplexState=%? AutoNegotiationFlags=%?\n",
                               int32_t(ls.media_connect_state), int32_t(ls.media_duplex_state),
                               ls.auto_negotiation_flags);
                // Adapters may repeat the same link state, so the text is traced only when it
                // differs from the last one. Speeds are not part of it and have their own line.
                if (line != c->link_text) {
                    c->link_text = line;
                    cl::trace_msg(line);
                }
                // Speeds reported with a disconnected medium (state 2), or 60000 in both
                // directions, are not taken over.
                if (ls.media_connect_state != 2 && !(ls.rcv_link_speed == 60000 && ls.xmit_link_speed == 60000)) {
                    if (ls.rcv_link_speed != c->link_speed_rx || ls.xmit_link_speed != c->link_speed_tx)
                        cl::trace_format(&cl::msg_tracer, "Speed: rx=%'?, tx=%'? bps\n", ls.rcv_link_speed,
                                         ls.xmit_link_speed);
                    c->link_speed_rx = ls.rcv_link_speed;
                    c->link_speed_tx = ls.xmit_link_speed;
                    // Called even when the adapter's speeds are unchanged: status_link_speeds()
                    // compares with each port's own record, so a port that does not have them yet
                    // gets them now.
                    clients_for_connection(c, [&ls](cl::old_connection* port, shared_stat_info* stat) {
                        status_link_speeds(port, stat, ls);
                    });
                }
            }
            // Acts on transitions only. After a first state 1 the ports are connected and 1 is
            // kept, so a second 1 does nothing until a 2 has come between. An unknown state
            // matches neither branch and leaves the kept state as it is.
            if (ls.media_connect_state != c->media_state) {
                if (ls.media_connect_state == 1) {
                    clients_for_connection(c, status_media_connected);
                    c->media_state = 1;
                } else if (ls.media_connect_state == 2) {
                    clients_for_connection(c, status_media_disconnected);
                    c->media_state = 2;
                }
            }
        }
        break;
    case status_oper_status:
        cl::trace_format(&cl::msg_tracer, "oper state: %x %? (%x)\n", static_cast<void*>(c),
                         read_at<int32_t>(buffer, size, offsetof(ndis::oper_state, operational_status)),
                         read_at<uint32_t>(buffer, size, offsetof(ndis::oper_state, operational_status_flags)));
        break;
    case status_packet_filter:
        if (func_trace_level() != 0)
            cl::trace_format(&cl::msg_tracer, "   current filter: %x\n", read_at<uint32_t>(buffer, size, 0));
        break;
    case status_offload_current_config:
        // The whole structure must be there, because it is read in place and not through
        // read_at().
        if (buffer && size >= sizeof(ndis::offload))
            offload_trace(c, *static_cast<const ndis::offload*>(buffer), "FilterStatus");
        break;
    case status_hd_split_current_config:
        cl::trace_format(&cl::msg_tracer, "   HD_SPLIT flags: %x\n", read_at<uint32_t>(buffer, size, 4));
        break;
    default:
        break;
    }
    // Passed on last, so the ports already have the new speeds and state when the drivers above
    // hear of them.
    ndis::f_indicate_status(c->filter_handle, s);
}
