// ndis_client.cpp: the port: construction on a statistics slot, the connect
// and disconnect indications, the head layer's send and receive, reference
// release with deferred deletion, the WAN timeout, the settings broadcast
// and the WAN multiplexer table.
#include "driver/port/ndis_client.h"

#include <algorithm>

#include "common/format/tformat.h"
#include "common/packet/dump.h"
#include "common/timer/passive_timer.h"
#include "common/ini/cached_ini.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/kernel_user_sharer.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/control/standin_observer.h"
#include "driver/common/packet_entry_info.h"
#include "driver/port/packet_trace.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/version_text.h"

// Counts creations, not live ports: the destructor does not lower it, so a creation number is not
// handed out again until the counter wraps.
std::atomic<uint32_t> client_counter{0};
// Has a lock of its own, which client_release takes while its caller holds the port table's lock;
// code that needs both must take them in that order.
wan_mx_table wan_mx;

namespace {

// Each char becomes one UTF-16 unit without any decoding, so this is meant for ASCII text.
std::u16string widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Strips blanks and tabs at both ends and lowers A to Z only; " Ab\t" becomes "ab", while inner
// blanks and letters outside ASCII stay as they are.
std::u16string trimmed_lower(std::u16string_view text)
{
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t'))
        text.remove_suffix(1);
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c + 32);
    return out;
}

bool private_v4(const cl::ip_adr& a)
{
    // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xF0
    // is 16, but 32 & 0xF0 is 32.
    return a.b[0] == 10 || (a.b[0] == 172 && (a.b[1] & 0xF0) == 16) || (a.b[0] == 192 && a.b[1] == 168);
}

const char* kind_text(const ndis_client* port) { return port->is_wan ? "WAN" : "LAN"; }

uint32_t chain_number_of(const ndis_client* port) { return port->chain ? port->chain->number : 0; }

// The first link of each layer from the port on, until the adapter end.
template <typename Next>
ndis_connection* cut_at_adapter(ndis_client* port, Next next)
{
    // next() returns a reference to the layer's link, so the link can be cleared in place. The
    // result is the adapter that was cut off, or null when the links end without one, for instance
    // because they were cut before. The cast relies on adapter_end being set only on an
    // ndis_connection.
    cl::old_connection* layer = port;
    while (layer) {
        cl::old_connection*& link = next(layer);
        if (!link)
            return nullptr;
        if (link->adapter_end) {
            auto* adapter = static_cast<ndis_connection*>(link);
            link = nullptr;
            return adapter;
        }
        layer = link;
    }
    return nullptr;
}

// Runs on the slow timer, queued by the last client_release. The destructor disconnects again,
// which does nothing by then because the port is already marked closed.
void delete_deferred(ndis_client* port)
{
    port->disconnect(nullptr);
    cl::cancel_timer(&port->delete_job, false);
    delete port;
}

}  // namespace

bool client_compatibility_mode(std::u16string_view name)
{
    // The built-in name is compared exactly and before the settings are read, so it works without
    // a global.ini as well.
    if (name == u"KEN!")
        return true;
    cl::cached_ini* ini = global_ini();
    std::u16string value;
    if (!ini || !cl::cached_ini_get_value(*ini, global_settings_section, u"compatibility", value, false))
        return false;
    return trimmed_lower(value) == trimmed_lower(name);
}

ndis_client::ndis_client(std::string_view port_name, bool wan) : name(port_name), is_wan(wan)
{
    cl::trace_format(&cl::msg_tracer, "create ndis_client(%?) %? %p\n", name, wan ? "WAN" : "LAN",
                     static_cast<void*>(this));
    creation_number = client_counter.fetch_add(1);
    block = stat_info_take(port_table.stat_blocks, global_sharer());
    const bool compatible = client_compatibility_mode(widen(name));
    // Without a free statistics slot, block and info stay null. The port still exists, but
    // connect() and disconnect() then only release their message.
    if (block) {
        block->take_for_port(wan, compatible);
        info = block->record;
    }
    if (compatible)
        cl::trace_format(&cl::msg_tracer, "compatibility mode activated for %?\n", widen(name));
}

ndis_client::~ndis_client()
{
    // Comes first because it writes to the statistics record, which the port gives up a few lines
    // below; info must not be used after that.
    disconnect(nullptr);
    cl::cancel_timer(&delete_job, false);
    if (block)
        block->release_later(slow_timer());
    cl::cancel_timer(&timeout_job, false);
    // The port's own counted reference is the last one when the count is 1, so the shutdown is
    // requested while the chain is still certain to exist. Only then is the reference dropped.
    if (chain) {
        // The last release has cut the chain's link to the adapter (and a
        // WAN port's multiplexer entry) already, so the adapter comes from
        // the port itself: every port that built or joined a chain counted
        // itself on it.
        if (chain->refs.load() == 1)
            chain->request_shutdown();
        port_chain_ref_assign(chain, nullptr);
        ndis_connection::port_count_release(adapter, adapter_serial);
    }
    cl::trace_format(&cl::msg_tracer, "deleted ndis_client %p\n", static_cast<void*>(this));
}

void ndis_client::connect(cl::message* msg)
{
    // A second connect without a disconnect in between changes nothing and is not passed on. Each
    // path of this method gives up the one message reference it was called with; msg may be null.
    if (!info || info->is_port_open) {
        if (msg)
            msg->release();
        return;
    }
    info->is_port_open = 1;
    info->disp_ping_time = 1;
    // A port in compatibility mode or one that is not routed is always bridged. A routed one is
    // bridged only when its own and its router's IPv4 address are known, its own address is not
    // private, and its chain does not object. A routed port with a 192.168 address is therefore
    // not bridged.
    if (info->compatibility || !info->is_routed)
        info->is_bridged = 1;
    else
        info->is_bridged = info->ip_addr != cl::ip_adr{} && info->router_ip != cl::ip_adr{} &&
                           !private_v4(info->ip_addr) && !(chain && chain->inhibit_bridged());
    info->window_open = 1;
    global_settings* g = the_global_settings();
    cl::basic_tformat line(&cl::msg_tracer);
    line.set_format("CONNECT_IND %? %p; ifindex %#x; port %?")
        .add(kind_text(this), static_cast<void*>(this), ifindex, chain_number_of(this));
    if (!is_wan)
        line.set_format(" (ifindex=%#x; router: v4: ip=%?/%? mac=%?, v6: ip=%?/%? mac=%?; bridged=%?)")
            .add(ifindex, info->router_ip, info->subnet_mask, info->router_mac, info->router_ip_v6, info->prefix_len,
                 info->router_mac_v6, uint32_t(info->is_bridged));
    line.set_format("\n%? (tw=%? tf=%? latency=%? maxqtime=%? talker=%?)\n%?\n")
        .add("Korvalune (x64) v" + product_version_text(), uint32_t(the_layer_switches.ts_wlimit),
             uint32_t(the_layer_switches.ts_tcpfast), g ? g->latency : 0u, g ? g->max_queue_time : 0u,
             g ? g->net_talk_sender : 0u, "Linux");
    if (second_link) {
        // The next layer uses up one reference and this method releases its own below, so one more
        // is needed: a count of 1 goes to 2, back to 1 after the next layer, and to 0 at the end.
        if (msg)
            msg->add_ref();
        second_link->connect(msg);
    }
    if (msg)
        msg->release();
}

void ndis_client::disconnect(cl::message* msg)
{
    // Makes repeated calls harmless: after the first one the port counts as closed. The deferred
    // deletion followed by the destructor depends on this.
    if (!info || !info->is_port_open) {
        if (msg)
            msg->release();
        return;
    }
    info->is_port_open = 0;
    info->window_open = 0;
    info->ts_state = 0;
    cl::trace_format(&cl::msg_tracer, "DISCONNECT_IND %? %p\n", kind_text(this), static_cast<void*>(this));
    if (second_link) {
        if (msg)
            msg->add_ref();
        second_link->disconnect(msg);
    }
    if (msg)
        msg->release();
}

void client_release(ndis_client* port)
{
    // fetch_sub returns the count before the drop, so 1 means that this was the last reference and
    // the teardown below runs once.
    if (port->refs.fetch_sub(1) != 1)
        return;
    // The number stays known, so that a command naming it is told the port
    // is closed instead of reaching no port or another one.
    if (port->chain)
        client_number_closed_add(port->chain->number);
    if (port->is_wan) {
        cl::mutex_auto g(&wan_mx.lock);
        auto it = std::find_if(wan_mx.entries.begin(), wan_mx.entries.end(),
                               [port](const wan_mx_entry& e) { return e.mac == port->mac; });
        if (it != wan_mx.entries.end()) {
            cl::trace_format(&cl::msg_tracer, "wan_mx: reference to %p removed\n", static_cast<void*>(it->adapter));
            // The entry holds its chain as a plain pointer, so erasing it would not give the
            // reference back; it has to be released first.
            port_chain_refs_release(&*it, &*it + 1);
            wan_mx.entries.erase(it);
        }
    }
    // A WAN link shares its chain with its siblings: the chain stays linked
    // to the adapter while another port in the table still uses it.
    const bool shared = port->chain && std::any_of(port_table.ports.begin(), port_table.ports.end(),
                                                   [port](ndis_client* p) { return p != port && p->chain == port->chain; });
    if (shared) {
        cl::trace_format(&cl::msg_tracer, "chain of %p kept at its adapter: another port uses it\n",
                         static_cast<void*>(port));
    } else {
        // The two directions are linked separately, sending through first_link and receiving
        // through second_link, so the adapter must be cut from both. Otherwise one direction could
        // still reach it.
        ndis_connection* sent = cut_at_adapter(port, [](cl::old_connection* l) -> cl::old_connection*& {
            return l->first_link;
        });
        ndis_connection* received = cut_at_adapter(port, [](cl::old_connection* l) -> cl::old_connection*& {
            return l->second_link;
        });
        if (ndis_connection* found = received ? received : sent)
            cl::trace_format(&cl::msg_tracer, "connection %p zeroed at end of chain\n", static_cast<void*>(found));
        else
            cl::trace_msg_sz("no connection to zero at end of chain\n");
    }
    // The count goes from 0 to 2, so a reference taken and dropped before the timer job runs ends
    // at 2 again, not at 0, and does not queue a second deletion.
    port->refs.fetch_add(2);
    // The job is queued instead of deleting here because the caller holds the port table's lock
    // and may still be using the port.
    cl::add_timer(slow_timer(), &port->delete_job, [port] { delete_deferred(port); }, 0, cl::timer_one_shot);
}

// Takes the port table's lock itself when needed, so code that already holds the lock calls
// client_release instead.
void client_release_locked(ndis_client* port)
{
    // A reference that is not the last is dropped without the table lock
    // (every packet drops one); only the last, which cuts the chain and
    // schedules the delete, needs it.
    int32_t n = port->refs.load(std::memory_order_relaxed);
    // A failed exchange loads the current count into n and the loop tries again. A count of 3
    // becomes 2 and the call is done; at 1 the loop ends without a change and client_release does
    // the drop under the lock, where it finds out anew whether it is the last.
    while (n > 1)
        if (port->refs.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            return;
    cl::mutex_auto g(&port_table.lock);
    client_release(port);
}

void client_timeout_check(ndis_client* port)
{
    cl::mutex_auto g(&port_table.lock);
    // A single known address, IPv4 or IPv6, is enough to keep the port.
    if (!port->info || port->info->ip_addr != cl::ip_adr{} || port->info->ip_addr_v6 != cl::ipv6_adr{})
        return;
    // Only a port still in the table has the table's reference left to drop; releasing one that
    // was removed before would take away a reference held by somebody else.
    auto it = std::find(port_table.ports.begin(), port_table.ports.end(), port);
    if (it == port_table.ports.end())
        return;
    cl::trace_format(&cl::msg_tracer, "delete client %p because of timeout\n", static_cast<void*>(port));
    port_table.ports.erase(it);
    client_release(port);
}

void clients_notify_all(int type, int value)
{
    if (standin_observer* o = current_standin_observer())
        o->notified_all(type, value);
    std::vector<ndis_client*> ports;
    {
        // The ports are copied and each gets a reference under the lock, then notified without it.
        // So a layer may take the lock during notify, and a port dropped from the table meanwhile
        // stays alive until its reference is released below.
        cl::mutex_auto g(&port_table.lock);
        ports = port_table.ports;
        for (ndis_client* p : ports)
            p->refs.fetch_add(1);
    }
    for (ndis_client* p : ports)
        p->notify(uint64_t(type), uint64_t(value));
    // client_release needs the lock, and any of these releases may be the last one for a port.
    cl::mutex_auto g(&port_table.lock);
    for (ndis_client* p : ports)
        client_release(p);
}

void wan_mx_add_reference(wan_mx_table& table, const cl::eth_adr& mac, ndis_connection* adapter)
{
    cl::mutex_auto g(&table.lock);
    // The first adapter recorded for a MAC stays: a later call with the same MAC adds nothing,
    // even for another adapter. client_release can therefore find the entry by the MAC alone.
    for (const wan_mx_entry& e : table.entries)
        if (e.mac == mac && e.adapter)
            return;
    // A new entry starts without a chain.
    table.entries.push_back({mac, adapter, nullptr});
    cl::trace_format(&cl::msg_tracer, "wan_mx: reference to %p added\n", static_cast<void*>(adapter));
}

void port_chain_refs_release(wan_mx_entry* first, wan_mx_entry* last)
{
    // Clears the chain pointers but leaves the entries in place; erasing them and holding the
    // table's lock is up to the caller.
    for (; first != last; ++first)
        port_chain_ref_assign(first->chain, nullptr);
}

namespace {
// The port's own dump points: "tx N: " and "rx N: " with the chain number.
void trace_at_port(const ndis_client* port, cl::transfer_block* pkt, bool received)
{
    // The longest prefix, with a ten-digit chain number, takes 16 bytes including the terminator.
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, received ? "rx %u: " : "tx %u: ", chain_number_of(port));
    trace_packet(*pkt, received ? cl::dump_rx : 0, prefix, entry_info(pkt)->offload_flags);
}
}  // namespace

void ndis_client::send(cl::transfer_block* pkt)
{
    if (const global_settings* g = the_global_settings(); g && g->dump_port_tx)
        trace_at_port(this, pkt, false);
    if (global_counters_on())
        global_packet_counters.tx_in.fetch_add(1);
    // The packet belongs to this call: it is either handed on or released, never both. The dump
    // comes earlier because the packet must not be touched once it is handed on.
    if (first_link)
        first_link->send(pkt);
    else
        pkt->release();
}

void ndis_client::receive(cl::transfer_block* pkt)
{
    global_settings* g = the_global_settings();
    if (g && g->speed_detect) {
        const uint32_t at = pkt->position();
        // The read moves the position, so it is saved and put back for the layers behind. Bytes 12
        // and 13 of the Ethernet header tell IPv4 (0x0800) and IPv6 (0x86DD) from other frames,
        // which are not timed.
        pkt->set_pos(0);
        const uint8_t* head = cl::read_exact(*pkt, 14);
        pkt->set_pos(at);
        if (head && pkt->length() >= 14 && ((head[12] == 0x08 && head[13] == 0x00) || (head[12] == 0x86 && head[13] == 0xDD))) {
            // The clock's last reading, not a fresh one: this runs per packet.
            const uint64_t now = global_driver_clock.last_reading;
            // The exchange stores the new time and fetches the previous one in a single step, so
            // concurrent receives do not use the same earlier time twice. The first frame finds 0
            // and prints nothing; after that a frame of 1514 bytes is shown with the time passed
            // and 1500 bytes.
            const uint64_t before = last_receive_time.exchange(now);
            if (before)
                cl::trace_format(&cl::msg_tracer, "$det$ %? %?\n", now - before, pkt->length() - 14);
        }
    }
    if (g && g->dump_port_rx)
        trace_at_port(this, pkt, true);
    if (global_counters_on())
        global_packet_counters.rx_in.fetch_add(1);
    if (second_link)
        second_link->receive(pkt);
    else
        pkt->release();
}
