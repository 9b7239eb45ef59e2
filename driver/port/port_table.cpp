// port_table.cpp: the port table: the port of a packet with ARP learning and
// chain building on first use, WAN ports by MAC, lookups by port number,
// walks over an adapter's ports, unlinking a departing adapter, and the
// release of every port at unload.
#include "driver/port/port_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "common/format/tformat.h"
#include "common/packet/dump.h"
#include "common/timer/passive_timer.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_start_standin.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/port/ndis_client.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/control/standin_observer.h"
#include "driver/port/packet_trace.h"
#include "driver/port/port_chain.h"
#include "driver/ndis/port_side.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/kernel_user_sharer.h"
#include "platform/nt/dispatcher.h"

// Owns the list of ports and finds the port a frame belongs to, building that port's chain on the
// first frame it accepts. The table's lock guards the list, the links between layers, the ARP
// cache and the closed numbers; some lookups take it themselves, others expect the caller to hold
// it. References keep a port alive once the lock is dropped. A departing adapter is cut out of the
// links under the lock and then waited for, and unload empties the table before it stops the slow
// timer.
client_table port_table;
// Holds one entry per MAC, written by arp_learn and thinned out by arp_cache_expire, under the
// table's lock.
std::deque<arp_entry> arp_cache;

namespace {
// From start until every port is released.
std::atomic<bool> unwatch_enabled{true};
cl::timer_handle arp_expire_job{nullptr};
// Chain numbers of ports that left the table lately, oldest first; under
// the table's lock.
std::deque<uint32_t> closed_numbers;
}  // namespace

namespace {

// The order of the tests matters: the record is read only once it is known to exist.
bool open_port(const ndis_client* p) { return p->chain && p->info && p->info->is_port_open; }

// A LAN port belongs to the adapter whose MAC it was made for (any adapter
// for a raw-IP port) and, once its chain is built, to that chain's adapter
// only.
bool lan_port_of_adapter(const ndis_client* p, const ndis_connection* adapter, const cl::eth_adr& adapter_mac)
{
    if (!p->info || p->info->is_wan_adapter)
        return false;
    if (!p->info->is_raw_ip && !same_mac(p->info->interface_mac, adapter_mac))
        return false;
    // A later adapter may be built at the address of a gone one, so an equal pointer is not enough
    // and the serial must match too. A null adapter fails the pointer test before its serial would
    // be read.
    return !p->adapter || (p->adapter == adapter && p->adapter_serial == adapter->serial);
}

// A negative time is relative, in units of 100 ns: 500 * 10000 is 5,000,000 units, or half a
// second. The calling thread sleeps, so it must be allowed to block.
void wait_500ms() { nt::delay_execution(-int64_t(500) * 10000); }

// ARP packets are rare: the clock is read fresh for them.
uint32_t now_ms()
{
    clock_update(global_driver_clock);
    // Only the low 32 bits are kept, so the value wraps after about 49.7 days; compare two of them
    // through their signed difference.
    return uint32_t(global_driver_clock.milliseconds.load());
}

std::u16string router_name(const cl::eth_adr& mac)
{
    std::string text;
    char buf[32];
    std::snprintf(buf, sizeof buf, "Router-%02x-%02x-%02x-%02x-%02x-%02x", mac.b[0], mac.b[1], mac.b[2], mac.b[3],
                  mac.b[4], mac.b[5]);
    text = buf;
    return std::u16string(text.begin(), text.end());
}

std::string mac_text(const cl::eth_adr& mac)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02x-%02x-%02x-%02x-%02x-%02x", mac.b[0], mac.b[1], mac.b[2], mac.b[3],
                  mac.b[4], mac.b[5]);
    return buf;
}

// Copies the 28 bytes of an Ethernet/IPv4 ARP packet out of spans that may be split anywhere, then
// puts the reader back so the port lookup sees the frame unchanged. The caller holds the table's
// lock, which arp_learn relies on.
void arp_from_packet(cl::mem_block_rd_base& rd, ndis_connection* adapter)
{
    const uint32_t at = rd.position();
    uint8_t arp[28];
    uint32_t got = 0;
    while (got < 28) {
        cl::mem_span s = rd.next_span(28 - got);
        // Gives up as soon as this span and the bytes after it cannot complete the 28; got then
        // stays short and the packet is dropped below.
        if (!s.length || rd.remaining() + s.length < 28 - got + 0)
            break;
        std::memcpy(arp + got, s.data, s.length);
        got += uint32_t(s.length);
    }
    rd.set_pos(at);
    // Accepts only hardware type 1 (Ethernet), protocol 0x0800 (IPv4) and address lengths 6 and 4,
    // since the fixed offsets used below hold for that layout alone.
    if (got < 28 || arp[0] != 0 || arp[1] != 1 || arp[2] != 0x08 || arp[3] != 0 || arp[4] != 6 || arp[5] != 4)
        return;
    const uint16_t op = uint16_t(arp[6] << 8 | arp[7]);
    // The offset names a MAC with its IPv4 address right behind it: 8 is the sender's pair (MAC at
    // 8 to 13, address at 14 to 17), 18 the target's.
    auto learn = [&](int off) {
        cl::eth_adr mac;
        cl::ip_adr ip;
        std::memcpy(mac.b.data(), arp + off, 6);
        std::memcpy(ip.b.data(), arp + off + 6, 4);
        arp_learn(ip, mac, adapter);
    };
    if (op == 1 || op == 2)
        learn(8);
    // Only a reply carries a usable target MAC; in a request it is the very thing being asked for.
    if (op == 2)
        learn(18);
}

// Builds the port's chain (or joins a WAN port to a sibling's). Lock held.
void chain_for_port(ndis_client* port, ndis_connection* adapter)
{
    // The count goes to the adapter the frame came through, even if the port then takes over a
    // sibling's adapter.
    ndis_connection::port_count_add(adapter, 1);
    if (port->is_wan) {
        ndis_client* sibling = nullptr;
        for (ndis_client* other : port_table.ports)
            if (other != port && other->chain && other->mac != port->mac &&
                std::equal(other->mac.b.begin() + 2, other->mac.b.begin() + 5, port->mac.b.begin() + 2)) {
                sibling = other;
                break;
            }
        if (sibling) {
            // The joined port takes its own counted reference, so the shared chain lives until the
            // last of its ports lets go. The links and the adapter identity are copied because no
            // chain is built for this port.
            port_chain_ref_assign(port->chain, sibling->chain);
            port->first_link = sibling->first_link;
            port->second_link = sibling->second_link;
            port->adapter = sibling->adapter;
            port->adapter_serial = sibling->adapter_serial;
            cl::trace_format(&cl::msg_tracer, "added WAN client %p, MAC=%? to existing client MAC=%?\n",
                             static_cast<void*>(port), mac_text(port->mac), mac_text(sibling->mac));
        } else {
            cl::trace_format(&cl::msg_tracer, "new WAN client %p, MAC=%?\n", static_cast<void*>(port),
                             mac_text(port->mac));
        }
        wan_mx_add_reference(wan_mx, port->mac, adapter);
    }
    // A WAN port that joined a sibling is complete here; everything below is for a port that needs
    // a chain of its own.
    if (port->chain)
        return;
    port->adapter = adapter;
    port->adapter_serial = adapter ? adapter->serial : 0;
    auto* chain = new port_chain(port, adapter, port->info, the_layer_switches);
    // A new chain starts with a count of 0, so this assignment takes its first reference.
    port_chain_ref_assign(port->chain, chain);
    port->connect(nullptr);
    // Without a registration id the router's MAC serves as the connection name. The IPv4 router is
    // preferred, the IPv6 one is the fallback, and an all-zero MAC means not known yet.
    if (!port->is_wan && chain->reg_id().empty()) {
        cl::eth_adr mac = port->info->router_mac;
        if (mac == cl::eth_adr{})
            mac = port->info->router_mac_v6;
        if (mac != cl::eth_adr{})
            chain->set_conn_name(router_name(mac));
    }
}

}  // namespace

// Returns the accepting port with a reference added, which the caller has to drop, or null with
// the reader back at its start. The Ethernet header must be readable for 14 bytes. The search, the
// reference and the chain building happen under one hold of the table's lock, so two first frames
// cannot both build a chain.
ndis_client* client_for_packet(ndis_connection* adapter, const uint8_t* eth, cl::mem_block_rd_base& rd, bool receive,
                               bool is_wan, cl::packet_info& info, uint32_t& flags)
{
    const uint16_t ether_type = uint16_t(eth[12] << 8 | eth[13]);
    // The lookup's packet dump: the frame as it comes, with what became of it.
    std::string dump_text;
    const global_settings* settings = the_global_settings();
    // ARP frames are dumped only if dump_arp is set as well. The text is made before the lock is
    // taken and written after the search, when the outcome can be added.
    if (settings && (receive ? settings->dump_lookup_rx : settings->dump_lookup_tx) &&
        (ether_type != 0x0806 || settings->dump_arp))
        dump_text = dump_frame(eth, rd, 0, receive ? cl::dump_rx : 0, receive ? "Rx " : "Tx ");
    cl::mutex_auto g(&port_table.lock);
    // Learning comes before the search, so the port's router MAC is already up to date when the
    // port examines this frame.
    if (!is_wan && ether_type == 0x0806)
        arp_from_packet(rd, adapter);
    const cl::eth_adr* adapter_mac = adapter ? adapter->adapter_info() : &cl::empty_adapter_info;
    const uint32_t start = rd.position();
    ndis_client* found = nullptr;
    bool asked = false;
    for (ndis_client* p : port_table.ports) {
        if (!p->info || bool(p->info->is_wan_adapter) != is_wan)
            continue;
        if (is_wan) {
            // A WAN port is matched by the source MAC of a received frame and by the destination
            // MAC of a sent one.
            if (std::memcmp(p->mac.b.data(), receive ? eth + 6 : eth, 6) != 0)
                continue;
        } else if (!lan_port_of_adapter(p, adapter, *adapter_mac)) {
            // A port of a gone adapter takes no frame of a later one, even
            // one built at the same address.
            continue;
        }
        // A port that refused the frame may have moved the reader, so each candidate starts from
        // the same position.
        rd.set_pos(start);
        // Separates the two failures in the dump: "(ignored)" when some port examined the frame
        // and refused it, "(never checked)" when no port matched by adapter or MAC.
        asked = true;
        if (client_accepts_packet(p, eth, rd, receive, info, flags)) {
            found = p;
            break;
        }
    }
    if (!dump_text.empty()) {
        if (!found && !settings->dump_wshark)
            dump_text += asked ? "(ignored)\n" : "(never checked)\n";
        cl::trace_write(&the_global_settings()->dump_list, dump_text);
    }
    if (!found) {
        rd.set_pos(start);
        return nullptr;
    }
    found->refs.fetch_add(1);
    if (!found->chain)
        chain_for_port(found, adapter);
    return found;
}

ndis_client* client_table_add(std::string_view name, bool is_wan)
{
    cl::mutex_auto g(&port_table.lock);
    auto* port = new ndis_client(name, is_wan);
    // This reference belongs to the table and is dropped by client_table_remove or
    // release_all_ports; the caller gets none of its own.
    port->refs.fetch_add(1);
    port_table.ports.push_back(port);
    return port;
}

void client_table_remove(ndis_client* port)
{
    cl::mutex_auto g(&port_table.lock);
    auto it = std::find(port_table.ports.begin(), port_table.ports.end(), port);
    // A port that is no longer listed is left alone, so a repeated call does not release it twice.
    if (it == port_table.ports.end())
        return;
    port_table.ports.erase(it);
    client_release(port);
}

// The caller holds the table's lock. A number already listed keeps its place, and a full list
// loses its oldest number first.
void client_number_closed_add(uint32_t number)
{
    if (client_number_closed(number))
        return;
    if (closed_numbers.size() == closed_numbers_kept)
        closed_numbers.pop_front();
    closed_numbers.push_back(number);
}

// Takes no lock, so the caller must hold the table's for as long as it uses the result. Closed
// ports still in the table are found too.
ndis_client* client_find_numbered(uint32_t number)
{
    for (ndis_client* p : port_table.ports)
        if (p->chain && p->chain->number == number)
            return p;
    return nullptr;
}

bool client_number_closed(uint32_t number)
{
    return std::find(closed_numbers.begin(), closed_numbers.end(), number) != closed_numbers.end();
}

// The number is a preference, not a condition. If no open port has it, the first open port with a
// registration id is taken, then one without traffic, then any open one, so asking for 7 may
// return port 3. -1 skips the first step; the 64-bit type keeps it apart from every 32-bit number.
// The caller holds the table's lock.
ndis_client* client_find_by_port(int64_t number)
{
    if (number != -1)
        for (ndis_client* p : port_table.ports)
            if (open_port(p) && p->chain->number == number)
                return p;
    for (ndis_client* p : port_table.ports)
        if (open_port(p) && !p->chain->reg_id().empty())
            return p;
    for (ndis_client* p : port_table.ports)
        if (open_port(p) && !p->chain->has_traffic())
            return p;
    for (ndis_client* p : port_table.ports)
        if (open_port(p))
            return p;
    return nullptr;
}

// The port to start from may be closed, but the one returned must be open and have a registration
// id. With ports 3, 5 and 8 in the table and 5 closed, 3 leads to 8. There is no wrap-around: the
// last port and an unknown number both give -1.
int32_t client_next_port(uint32_t number)
{
    cl::mutex_auto g(&port_table.lock);
    auto it = std::find_if(port_table.ports.begin(), port_table.ports.end(),
                           [number](ndis_client* p) { return p->chain && p->chain->number == number; });
    if (it == port_table.ports.end())
        return -1;
    for (++it; it != port_table.ports.end(); ++it)
        if (open_port(*it) && !(*it)->chain->reg_id().empty())
            return int32_t((*it)->chain->number);
    return -1;
}

int32_t client_next_active_port(uint32_t chain_number)
{
    cl::mutex_auto g(&port_table.lock);
    auto it = std::find_if(port_table.ports.begin(), port_table.ports.end(),
                           [chain_number](ndis_client* p) { return p->chain && p->chain->number == chain_number; });
    if (it == port_table.ports.end())
        return -1;
    // The analysis layer is tested first because only a port that has one can count as active
    // here.
    for (++it; it != port_table.ports.end(); ++it)
        if (open_port(*it) && (*it)->chain->analyze && !(*it)->chain->analyze_idle())
            return int32_t((*it)->chain->number);
    return -1;
}

// Searching and adding happen under one hold of the lock, so two calls with the same MAC end up
// with the same port. The returned pointer carries no reference for the caller.
cl::old_connection* wan_client_for_mac(ndis_connection*, const uint8_t* mac, shared_stat_info** stat)
{
    cl::mutex_auto g(&port_table.lock);
    cl::eth_adr key;
    std::memcpy(key.b.data(), mac, 6);
    for (ndis_client* p : port_table.ports)
        if (p->is_wan && p->mac == key) {
            if (stat)
                *stat = p->get();
            return p;
        }
    auto* port = new ndis_client("NDISWANIP-" + mac_text(key), true);
    port->mac = key;
    port->refs.fetch_add(1);
    port_table.ports.push_back(port);
    // Checks the new port once, 180,000 ms (three minutes) after it was made.
    cl::add_timer(slow_timer(), &port->timeout_job, [port] { client_timeout_check(port); }, 180'000,
                  cl::timer_one_shot);
    if (stat)
        *stat = port->get();
    return port;
}

void clients_for_connection(ndis_connection* adapter,
                            const std::function<void(cl::old_connection*, shared_stat_info*)>& work)
{
    // The links are walked under the table's lock, the one rule under which
    // chain_unlink_connection cuts them; the work runs outside it.
    std::vector<ndis_client*> ports;
    {
        cl::mutex_auto g(&port_table.lock);
        for (ndis_client* p : port_table.ports)
            for (cl::old_connection* l = p->first_link; l; l = l->first_link)
                if (l == adapter) {
                    // The reference keeps the port alive while the work runs without the lock.
                    p->refs.fetch_add(1);
                    ports.push_back(p);
                    break;
                }
    }
    for (ndis_client* p : ports)
        work(p, p->get());
    cl::mutex_auto g(&port_table.lock);
    for (ndis_client* p : ports)
        client_release(p);
}

// Cuts the adapter out of every chain, then waits so that calls which had read a link before the
// cut can finish. It can block for half a second, so it must not be called with the table's lock
// held.
void chain_unlink_connection(ndis_connection* adapter, bool wait_for_mx)
{
    bool cleared = false;
    {
        cl::mutex_auto g(&port_table.lock);
        for (ndis_client* p : port_table.ports) {
            // The walk starts at the port itself and looks one link ahead, because the layer
            // before the adapter holds the pointer to clear. The two link directions are searched
            // separately.
            for (cl::old_connection* l = p; l && l->first_link; l = l->first_link)
                if (l->first_link == adapter) {
                    l->first_link = nullptr;
                    cleared = true;
                    break;
                }
            for (cl::old_connection* l = p; l && l->second_link; l = l->second_link)
                if (l->second_link == adapter) {
                    l->second_link = nullptr;
                    cleared = true;
                    break;
                }
        }
    }
    if (wait_for_mx) {
        std::vector<wan_mx_entry> gone;
        {
            cl::mutex_auto g(&wan_mx.lock);
            auto it = std::find_if(wan_mx.entries.begin(), wan_mx.entries.end(),
                                   [adapter](const wan_mx_entry& e) { return e.adapter == adapter; });
            if (it != wan_mx.entries.end()) {
                // The entry is copied and erased under the lock, but its references are released
                // only after the lock is dropped.
                gone.push_back(*it);
                wan_mx.entries.erase(it);
            }
        }
        if (!gone.empty()) {
            port_chain_refs_release(gone.data(), gone.data() + 1);
            cl::trace_format(&cl::msg_tracer, "wan_mx: reference to %p removed\n", static_cast<void*>(adapter));
            wait_500ms();
            return;
        }
    }
    // The wait is needed only if a link was really cut.
    if (cleared)
        wait_500ms();
    else
        cl::trace_format(&cl::msg_tracer, "could not find end of chain connection %p\n", static_cast<void*>(adapter));
}

// The caller holds the table's lock. Zero and broadcast values are dropped at once, since they
// identify no single host.
void arp_learn(const cl::ip_adr& address, const cl::eth_adr& mac, ndis_connection* adapter)
{
    const cl::eth_adr ones{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    if (mac == cl::eth_adr{} || mac == ones || address == cl::ip_adr{} || address == cl::ip_adr{{255, 255, 255, 255}})
        return;
    const cl::eth_adr& adapter_mac = *(adapter ? adapter->adapter_info() : &cl::empty_adapter_info);
    for (ndis_client* p : port_table.ports)
        if (p->info && p->info->router_ip == address && lan_port_of_adapter(p, adapter, adapter_mac)) {
            p->info->router_mac = mac;
            // A port without a registration id is named after its router, so the name follows a
            // change of the router's MAC.
            if (p->chain && p->chain->reg_id().empty())
                p->chain->set_conn_name(router_name(mac));
            break;
        }
    const uint32_t expiry = now_ms() + arp_entry_lifetime_ms;
    // The MAC is the key: a host seen with a second address keeps only the newer one, with a fresh
    // lifetime.
    for (arp_entry& e : arp_cache)
        if (e.mac == mac) {
            e.address = address;
            e.expiry_ms = expiry;
            return;
        }
    arp_cache.push_back({mac, address, expiry});
}

void arp_cache_expire()
{
    cl::mutex_auto g(&port_table.lock);
    const uint32_t now = now_ms();
    // The signed difference survives the clock's wrap: with expiry 0x00000010 and now 0xFFFFFFF0
    // it is 32, so the entry stays, although expiry is the smaller number.
    std::erase_if(arp_cache, [now](const arp_entry& e) { return int32_t(e.expiry_ms - now) <= 0; });
}

void arp_cache_start()
{
    // The port table starts with the cache: a driver started again in the
    // same image unwatches its records again when the user interface closes.
    unwatch_enabled = true;
    {
        cl::mutex_auto g(&port_table.lock);
        closed_numbers.clear();
    }
    cl::add_timer(slow_timer(), &arp_expire_job, arp_cache_expire, arp_expire_period_ms, 0);
}

// The expiry job is cancelled first and the slow timer shut down last, because the statistics
// blocks are queued on that timer in between.
void release_all_ports()
{
    cl::cancel_timer(&arp_expire_job);
    if (standin_observer* o = current_standin_observer())
        o->called(standin_family::driver_start, "release_all_ports");
    {
        cl::mutex_auto g(&port_table.lock);
        // The list is moved out first, so the table is already empty while the ports are being
        // released.
        std::vector<ndis_client*> ports = std::move(port_table.ports);
        port_table.ports.clear();
        for (ndis_client* p : ports)
            client_release(p);
        for (shared_stat_info* s : port_table.stat_blocks)
            cl::add_timer(slow_timer(), &s->free_job, [s] { delete s; }, 0, cl::timer_one_shot);
        port_table.stat_blocks.clear();
        arp_cache.clear();
        closed_numbers.clear();
        // From here on stat_info_unwatch_all returns without touching any record.
        unwatch_enabled = false;
    }
    if (cl::passive_timer* t = slow_timer())
        t->shutdown(0xFFFFFFFF);
}

void clients_post_notify()
{
    if (standin_observer* o = current_standin_observer())
        o->post_notified();
    // The lock keeps ports and their chains in place during the walk. A chain shared by several
    // WAN ports is notified once for each of them.
    cl::mutex_auto g(&port_table.lock);
    for (ndis_client* p : port_table.ports)
        if (p->chain)
            p->chain->post_notify();
}

// Clears the window mark in every statistics block, including blocks whose port has no chain.
void stat_info_unwatch_all(void*)
{
    if (!unwatch_enabled)
        return;
    cl::mutex_auto g(&port_table.lock);
    for (shared_stat_info* s : port_table.stat_blocks)
        s->record->window_opened = 0;
}
