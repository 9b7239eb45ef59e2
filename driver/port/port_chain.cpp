// port_chain.cpp: building a port's chain (numbers, trace prefixes, layers
// linked head to tail), its shutdown on the serializer, its destruction in
// a fixed order, the forwarders to its layers and the test packet builder.
#include "driver/port/port_chain.h"

#include <cstdio>
#include <cstring>

#include "common/format/tformat.h"
#include "common/timer/passive_timer.h"
#include "common/ini/cached_ini.h"
#include "common/packet/checksum.h"
#include "common/packet/dump.h"
#include "common/packet/transfer_block.h"
#include "driver/common/serializer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/dump_command.h"
#include "driver/control/global_settings_standin.h"
#include "driver/measure/pinger.h"
#include "driver/port/pinger_hooks.h"
#include "driver/measure/stat_keeper.h"
#include "driver/port/bin_replies.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/port/wlimit_hooks.h"
#include "driver/shaping/ts_net_talker.h"
#include "driver/shaping/ts_schedule.h"
#include "driver/shaping/ts_wlimit.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_statics.h"
#include "driver/shaping/ts_egress.h"
#include "driver/port/packet_trace.h"
#include "driver/control/global_settings.h"
#include "driver/port/ndis_client.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/nbl_store.h"
#include "driver/shaping/ts_net_talker.h"
#include "driver/common/packet_entry_info.h"
#include "driver/common/record_layouts.h"
#include "driver/control/shared_stat_info.h"
#include "driver/shaping/ts_tcpfast.h"
#include "driver/shaping/ts_wlimit.h"
#include "common/sync/event.h"
#include "platform/nt/irql.h"

// Builds and runs the stack of layers between a port's head and its adapter connection. The
// constructor creates the layers that are switched on and links each below the one before; the
// keeper and the pinger stand beside that line and reach the layers through the chain.
// request_shutdown stops the parts in a job on the serializer and blocks until shutdown_complete
// has run. Most forwarders test for their layer first, since a chain may lack it. Lifetime is by
// reference count: the release that drops the last reference deletes the chain and what it owns.
std::atomic<uint32_t> chain_counter{0};

namespace {

// Links the current layer to the new one, which becomes the current layer.
template <typename L>
L* link_layer(cl::old_connection*& current, L* layer)
{
    // The order of the calls in the constructor is therefore the order of the layers.
    current->link_to(layer);
    current = layer;
    return layer;
}

// A packet the chain's serializer dropped unrun (the port went, or its
// queue was full) is counted where the packet counters expect drops.
void count_dropped_packet(bool sent)
{
    // Relaxed order is enough: these are plain totals, and no other data is published through
    // them.
    if (global_counters_on())
        (sent ? global_packet_counters.tx_drop_queue : global_packet_counters.rx_drop_queue)
            .fetch_add(1, std::memory_order_relaxed);
}

void write_back(cl::cached_ini* ini)
{
    if (ini)
        ini->flush();
}

// The egress layer's way to the port side: the adapter connection of a WAN
// link by its MAC, and a packet's dump text (to the packet dump, or with
// to_main to the driver's main trace).
cl::old_connection* wan_link_of(const uint8_t* mac)
{
    cl::mutex_auto guard(&wan_mx.lock);
    for (const wan_mx_entry& e : wan_mx.entries)
        if (std::memcmp(e.mac.b.data(), mac, 6) == 0)
            return e.adapter;
    return nullptr;
}

// Leaves the packet's position as it found it on both ways out. For the main trace the Ethernet
// header is split off, as dump_frame wants it apart.
void egress_trace(cl::transfer_block* pkt, bool received, const char* prefix, bool to_main)
{
    const uint8_t offload = entry_info(pkt)->offload_flags;
    const uint32_t flags = received ? cl::dump_rx : 0;
    if (!to_main) {
        trace_packet(*pkt, flags, prefix, offload);
        return;
    }
    const uint32_t saved = pkt->position();
    pkt->set_pos(0);
    uint8_t ethernet[14];
    const uint8_t* head = cl::read_exact(*pkt, 14);
    // A packet of fewer than 14 bytes writes nothing to the main trace.
    if (head) {
        // Copied out before the reader moves on, so that the header no longer depends on the
        // pointer read_exact gave.
        std::memcpy(ethernet, head, 14);
        pkt->set_pos(14);
        cl::trace_write(&cl::error_tracer, dump_frame(ethernet, *pkt, offload, flags, prefix));
    }
    pkt->set_pos(saved);
}

}  // namespace

// Head, tail, record and the tracer are borrowed and must outlive their use by the chain; the
// destructor does not delete them.
port_chain::port_chain(ndis_client* head_port, ndis_connection* tail, stat_info* record,
                       const layer_switches& switches)
    : trace(switches.trace ? switches.trace : &cl::msg_tracer), head(head_port)
{
    info = record;
    // fetch_add returns the old value, so the first chain is number 0.
    number = chain_counter.fetch_add(1);
    clock_update(global_driver_clock);
    // Eight bytes with the terminator: from port 100 on the text is cut.
    std::snprintf(tx_prefix, sizeof tx_prefix, "tx %u: ", number);
    std::snprintf(rx_prefix, sizeof rx_prefix, "rx %u: ", number);
    keeper = new stat_keeper(this, trace);
    cl::old_connection* current = head;
    cl::set_packet_drop_hook(count_dropped_packet);
    if (switches.serializer)
        serializer = link_layer(current, new cl::serializer(
                                              the_global_settings() ? the_global_settings()->worker_threads : 0,
                                              fast_timer()));
    // Must exist before the analyzer, which is handed the pointer.
    if (switches.analysis_context)
        context = new analysis_context{this};
    // Receive-window expansion comes with the window limiter.
    if (switches.ts_wlimit)
        rwin_expand = new rwin_expand_context{true, 0};
    if (switches.ts_analyze)
        analyze = link_layer(current, new ts_analyze(this, context, tail));
    if (switches.ts_net_talker) {
        net_talker = link_layer(current, new ts_net_talker(this));
        // Copies the pointer as it is now, so the serializer has to be made before this layer.
        net_talker->top = serializer;
        net_talker->port_number = number;
    }
    if (switches.ts_schedule) {
        schedule = link_layer(current, new ts_schedule(this));
        // Points into the schedule layer and is not owned; the destructor clears it before
        // deleting that layer.
        regular_set = &schedule->reg_set;
    }
    if (switches.ts_tcpfast)
        tcpfast = link_layer(current, new ts_tcpfast(this));
    if (switches.ts_wlimit)
        wlimit = link_layer(current, new ts_wlimit(this, make_wlimit_hooks(this)));
    if (switches.ts_egress)
        egress = link_layer(current, new ts_egress(this, number, egress_links{wan_link_of, egress_trace}));
    // With every layer switched off this is the head itself. bottom() later reads the link below
    // it.
    last_layer = current;
    // Made after the layers, though its hooks look up the chain's serializer at each call rather
    // than keeping a copy.
    pinger = new meta_pinger(this, make_pinger_hooks(this));
    keeper->pinger = pinger;
    // The keeper gets the address of the limiter's member, not its present value.
    if (wlimit)
        keeper->wperf_slot = &wlimit->stats_tracer;
    current->link_to(tail);
    // The adapter's speeds replace those in the record unless the record asks to ignore them.
    if (tail && info && !info->ignore_link_speed) {
        cl::trace_format(&cl::msg_tracer, "Transfer speed: rx=%'?, tx=%'? bps\n", tail->link_speed_rx,
                         tail->link_speed_tx);
        info->link_speed_rx = tail->link_speed_rx;
        info->link_speed_tx = tail->link_speed_tx;
    }
}

// The keeper goes after the pinger it points to, and the serializer after all the layers that were
// linked below it.
port_chain::~port_chain()
{
    delete egress;
    delete wlimit;
    regular_set = nullptr;
    delete schedule;
    delete net_talker;
    delete context;
    delete analyze;
    delete tcpfast;
    delete rwin_expand;
    rwin_expand = nullptr;
    delete pinger;
    delete keeper;
    delete serializer;
    var_table_clear(variables);
}

// Blocks until the shutdown is complete. A second call returns at once, even while the first is
// still waiting.
void port_chain::request_shutdown()
{
    if (shutting_down)
        return;
    cl::trace_format(&cl::msg_tracer, "shutdown requested on port %? %p\n", number, static_cast<void*>(this));
    // Set before any step is posted: from here on client_accepts_packet refuses frames, and the
    // posting methods that test the flag return without queuing.
    shutting_down = 1;
    cl::event done;
    // This struct and the event live on the caller's stack while the serializer's jobs use them,
    // so the function may not return before done is set.
    struct steps {
        port_chain* chain;
        cl::event* done;
    } s{this, &done};
    // Serves as the second step when there is no serializer, and as the drop callback of the first
    // job otherwise.
    auto complete = [](void* data, uintptr_t) {
        auto* st = static_cast<steps*>(data);
        st->chain->shutdown_complete();
        st->done->set();
    };
    // The layers are tested because they are optional; the pinger and the keeper are made for
    // every chain.
    auto stop = [](void* data, uintptr_t) {
        auto* st = static_cast<steps*>(data);
        port_chain* c = st->chain;
        if (c->analyze)
            c->analyze->shutdown();
        if (c->net_talker)
            c->net_talker->shutdown();
        if (c->schedule)
            c->schedule->shutdown();
        c->pinger->shutdown();
        c->keeper->shutdown();
    };
    if (serializer) {
        // The completion is posted by the stop step, behind whatever the
        // stopped layers queued meanwhile; a serializer that stops before it
        // runs completes the wait all the same.
        auto stop_then_post = [](void* data, uintptr_t argument) {
            auto* st = static_cast<steps*>(data);
            // The stop step travels as the job's argument, because a callback is a plain function
            // pointer and its lambda cannot capture anything.
            reinterpret_cast<cl::serializer_callback>(argument)(data, 0);
            auto fin = [](void* d, uintptr_t) {
                auto* s2 = static_cast<steps*>(d);
                s2->chain->shutdown_complete();
                s2->done->set();
            };
            // fin is both the job and its drop callback, so done is set whether the job runs or is
            // discarded.
            cl::serializer_post(st->chain->serializer, cl::serializer_mode::queue_and_run, fin, data, 0, fin);
        };
        cl::serializer_post(serializer, cl::serializer_mode::queue_and_run, stop_then_post, &s,
                            reinterpret_cast<uintptr_t>(+stop), complete);
    } else {
        // Without a serializer both steps run on the caller's thread, and the wait below finds the
        // event already set.
        stop(&s, 0);
        complete(&s, 0);
    }
    done.wait();
}

// Stops the serializer but leaves the object to the destructor, since this may be running in one
// of its own jobs.
void port_chain::shutdown_complete()
{
    if (serializer)
        cl::serializer_shutdown(serializer);
    // File writes need passive level; at a higher one the settings are not flushed here.
    if (nt::current_irql() == nt::passive_level) {
        write_back(settings_ini());
        write_back(data_ini());
        write_back(user_ini());
    }
    shutdown_done = 1;
    cl::trace_format(&cl::msg_tracer, "shutdown complete on port %? %p\n", number, static_cast<void*>(this));
    cl::tracer_flush(&cl::msg_tracer);
}

// kind is the parser's error code and direction is 1 for inbound, 0 for outbound. Other kinds, or
// a chain without an analyzer, count nothing.
void port_chain::count_forward(uint32_t kind, uint32_t direction, uint32_t length)
{
    if (!analyze)
        return;
    switch (kind) {
    case 1: analyze->count_kind1(direction, length); break;
    case 2: analyze->count_kind2(direction, length); break;
    case 3: analyze->count_kind3(direction, length); break;
    case 4: analyze->count_kind4(direction, length); break;
    case 5: analyze->count_kind5(direction, length); break;
    case 6: analyze->count_kind6(direction, length); break;
    default: break;
    }
}

void port_chain::net_talk_send()
{
    if (net_talker)
        net_talker->send_status();
}

void port_chain::net_talk_reset_peers()
{
    if (net_talker)
        net_talker->reset_peers();
}

// Never returns 0, so a caller can divide by it: no talker or a count of 0 gives 1, a count of 3
// stays 3.
uint32_t port_chain::share_count() const
{
    uint32_t n = net_talker ? net_talker->share_count() : 0;
    return n ? n : 1;
}

bool port_chain::inhibit_bridged() const { return keeper && keeper->inhibit_bridged; }
bool port_chain::keeper_flag() const { return keeper && keeper->net_talk; }
bool port_chain::has_traffic() const { return analyze && analyze->any_counter(); }
// Needs a chain that has its analyzer.
bool port_chain::analyze_idle() const { return analyze->connection_count() == 0; }

// Gates print_rwin and wlimit_step, which do nothing unless the limiter exists, is switched on and
// ts_state is 2.
bool port_chain::rx_window_limiting() const
{
    return wlimit && wlimit->switched_on() && info && info->ts_state == 2;
}

void port_chain::print_rwin()
{
    if (rx_window_limiting())
        wlimit->print_rwin();
}

void port_chain::wlimit_step(int32_t step)
{
    if (rx_window_limiting())
        wlimit->share_step(step);
}

// The name is copied, so the caller's text need not outlive the call. The copy belongs to the
// posted job: job deletes it after use, drop deletes it if the job is discarded.
void port_chain::set_conn_name(std::u16string_view name)
{
    if (shutting_down || !serializer || !keeper || !analyze)
        return;
    auto* copy = new (std::nothrow) std::u16string(name);
    if (!copy)
        return;
    auto job = [](void* data, uintptr_t argument) {
        auto* text = reinterpret_cast<std::u16string*>(argument);
        static_cast<port_chain*>(data)->analyze->select_section(text->c_str());
        delete text;
    };
    auto drop = [](void*, uintptr_t argument) { delete reinterpret_cast<std::u16string*>(argument); };
    cl::serializer_post(serializer, cl::serializer_mode::run_if_idle, job, this, reinterpret_cast<uintptr_t>(copy),
                        drop);
}

void port_chain::post_notify()
{
    if (shutting_down || !serializer)
        return;
    // The regulator's round-trip tables are chosen again when the regulator
    // exists; until then the job has nothing to select.
    cl::serializer_post(serializer, cl::serializer_mode::queue_and_run, [](void*, uintptr_t) {}, this, 0);
}

std::string port_chain::connection_status_json(bool json, bool raw) const
{
    return keeper ? keeper->connection_status_json(number, json, raw) : std::string();
}

std::u16string_view port_chain::reg_id() const { return analyze ? analyze->reg_id() : std::u16string_view(); }

// The view refers to the analyzer's own text and is good only while that text stays unchanged.
std::u16string_view port_chain::section_name() const
{
    return analyze ? std::u16string_view(analyze->conn_name) : std::u16string_view();
}

cl::old_connection* port_chain::bottom() const { return last_layer ? last_layer->first_link : nullptr; }

// Returns a block with Ethernet and IP headers filled in and a zeroed payload, or null if the
// allocation fails or no router MAC is known. The caller owns the block and writes any transport
// header, with its checksum, through payload. The source alone decides the family, so both
// addresses must be of the same one.
cl::transfer_block* port_chain::build_packet(const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination,
                                             uint8_t protocol, uint8_t hop_limit, uint32_t payload_length,
                                             uint8_t** payload, bool inbound)
{
    const bool v4 = source.is_ipv4();
    // 14 Ethernet bytes plus 20 for IPv4 or 40 for IPv6: a payload of 32 makes a frame of 66 or 86
    // bytes.
    const uint32_t header = v4 ? 34 : 54;
    cl::transfer_block* b = cl::transfer_block_new(payload_length + header, 1, uint32_t(record_layout::ts_info_size), 0);
    if (!b)
        return nullptr;
    const cl::eth_adr zero{};
    cl::eth_adr router = v4 ? info->router_mac : info->router_mac_v6;
    // The router's MAC learned for the other IP family serves when this family has none.
    if (router == zero)
        router = v4 ? info->router_mac_v6 : info->router_mac;
    // A WAN adapter may go on with a zero router MAC.
    if (router == zero && !info->is_wan_adapter) {
        b->release();
        return nullptr;
    }
    uint8_t* p = b->own_data();
    // The header code below relies on this: it leaves out the fields that are zero, and the IPv4
    // checksum field must be zero while summing.
    std::memset(p, 0, payload_length + header);
    const cl::eth_adr& own = info->interface_mac;
    std::memcpy(p, (inbound ? own : router).b.data(), 6);
    std::memcpy(p + 6, (inbound ? router : own).b.data(), 6);
    p[12] = v4 ? 0x08 : 0x86;
    p[13] = v4 ? 0x00 : 0xDD;
    b->pkt.flags = inbound ? 0 : tb_send;
    {
        // The tail link is cut under the table's lock when the adapter goes.
        cl::mutex_auto g(&port_table.lock);
        b->pkt.adapter = bottom();
    }
    uint8_t* ip = p + 14;
    if (v4) {
        // The IPv4 length includes its header: a payload of 32 gives 52, stored as 0x00 0x34. It
        // has 16 bits, so the payload may be at most 65,515 bytes.
        const uint32_t total = payload_length + 20;
        ip[0] = 0x45;
        ip[2] = uint8_t(total >> 8);
        ip[3] = uint8_t(total);
        ip[6] = 0x40;   // don't fragment
        ip[8] = hop_limit;
        ip[9] = protocol;
        // A dual address keeps its IPv4 form in the last four of its 16 bytes.
        std::memcpy(ip + 12, source.b.data() + 12, 4);
        std::memcpy(ip + 16, destination.b.data() + 12, 4);
        // The checksum is right in the memory order it was summed in.
        const uint16_t sum = cl::inet_checksum(0, ip, 20);
        // Stored last, because a header field changed after the summing would no longer match it.
        std::memcpy(ip + 10, &sum, 2);
    } else {
        ip[0] = 0x60;
        // Unlike IPv4, this length leaves out the 40 header bytes, so a payload of 32 is stored as
        // 32.
        ip[4] = uint8_t(payload_length >> 8);
        ip[5] = uint8_t(payload_length);
        ip[6] = protocol;
        ip[7] = hop_limit;
        std::memcpy(ip + 8, source.b.data(), 16);
        std::memcpy(ip + 24, destination.b.data(), 16);
    }
    b->set_fill_length(payload_length + header);
    b->spans()[0] = {p, payload_length + header};
    b->set_length(payload_length + header);
    if (payload)
        *payload = p + header;
    return b;
}

void port_chain_add_ref(port_chain* chain)
{
    if (chain)
        chain->refs.fetch_add(1);
}

void port_chain_release(port_chain* chain)
{
    // fetch_sub returns the count before the decrement, so 1 means that this was the last
    // reference.
    if (chain && chain->refs.fetch_sub(1) == 1)
        delete chain;
}

void port_chain_ref_assign(port_chain*& destination, port_chain* source)
{
    // Taken before the old reference is dropped: if source is already in destination with a count
    // of 1, releasing first would delete the chain being assigned.
    port_chain_add_ref(source);
    port_chain* old = destination;
    destination = source;
    port_chain_release(old);
}
