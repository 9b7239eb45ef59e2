// sim.h: the `sim` adapter backend: one adapter stack in process, a
// simulated miniport below the filter module (completes sends, records
// frames, answers OIDs, raises status indications) and a simulated protocol
// above it (records indications, issues sends and requests). Filter drivers
// registered with NDIS attach to every adapter that exists and to each one
// made later; an adapter's end detaches them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ndis/filter_module.h"

namespace ndis {

// What describes one adapter (the values a real one has in the registry).
struct adapter_description {
    std::u16string key_name;                 // "0001" under the network class key
    std::u16string instance_name;            // DriverDesc
    std::u16string net_cfg_instance_id;      // "{GUID}"
    uint8_t mac[6] = {};
    uint32_t medium = medium_802_3;
    uint32_t physical_medium = 14;           // 802_3
    uint32_t if_index = 0;
    uint32_t mtu = 1500;
    uint64_t xmit_link_speed = 1'000'000'000;
    uint64_t rcv_link_speed = 1'000'000'000;
    uint32_t wan_medium_subtype = 0;
    bool has_offload = false;
    offload default_offload;
    bool has_hd_split = false;
    hd_split_config hd_split;
    // Further filters NDIS lists in the adapter's stack below ours.
    struct other_filter {
        std::u16string filter_class, instance_name;
        uint32_t flags = 0, filter_type = 1, run_type = 2;
    };
    std::vector<other_filter> other_filters;
};

using frame = std::vector<uint8_t>;

class sim_adapter;
// Where the frames leaving either edge go (the frame tool's capture).
using frame_sink = std::function<void(const sim_adapter& adapter, bool wire_side, const frame& f)>;

class sim_adapter {
public:
    explicit sim_adapter(const adapter_description& description);
    // Detaches a module still attached, then forgets the adapter.
    ~sim_adapter();
    sim_adapter(const sim_adapter&) = delete;
    sim_adapter& operator=(const sim_adapter&) = delete;

    const adapter_description& description() const { return config; }

    // The protocol sends: one list per element of lists, each with one
    // buffer per frame (split into MDLs of at most piece bytes when piece is
    // not 0). Returns once the lists are handed to the filter (or, with none
    // attached, to the miniport). Frames of no more than zero bytes are
    // refused (false).
    bool protocol_send(const std::vector<std::vector<frame>>& lists, uint32_t piece = 0, uint32_t nbl_flags = 0,
                       void* const* info = nullptr);
    // The miniport indicates received frames, one list per element, with
    // the receive flags given (resources: taken back when the call returns).
    bool wire_receive(const std::vector<std::vector<frame>>& lists, uint32_t receive_flags = 0, uint32_t piece = 0);
    // A list handed to the filter module as NDIS hands it, for a test that
    // plays the module's packet entry: sent by the protocol or received from
    // the wire, counted as outstanding until completed or returned.
    net_buffer_list* protocol_lend(const std::vector<frame>& frames, uint32_t piece = 0);
    net_buffer_list* wire_lend(const std::vector<frame>& frames, uint32_t piece = 0);
    // For benchmarks: a list of the protocol's that is sent again and
    // again; its completion keeps it for the next send.
    net_buffer_list* protocol_reusable(const std::vector<frame>& frames);
    void protocol_send_reusable(net_buffer_list* l);
    void protocol_release(net_buffer_list* l);
    // A request of the protocol; returns what the filter (or the miniport)
    // answered; a pending one completes later (protocol_requests_done).
    status protocol_oid(oid_request* request, bool direct = false);
    uint32_t protocol_requests_done() const;
    status last_protocol_request_status() const;
    // The miniport's status indication and PnP events.
    void wire_status(uint32_t code, void* buffer, uint32_t size);
    status protocol_net_pnp(int32_t event);
    void device_pnp(int32_t event);
    void protocol_cancel_oid(void* request_id);

    // Miniport behaviour. Held sends are completed by complete_held_sends;
    // held returns (received lists the protocol keeps) by return_held.
    void hold_send_completions(bool hold);
    void complete_held_sends();
    void hold_protocol_returns(bool hold);
    void return_held();
    // Requests are answered on another thread (pending) when set.
    void pend_requests(bool pend);
    // A test's answer for one OID instead of the miniport's own: returns
    // true when it answered and sets the status.
    using oid_answer = std::function<bool(oid_request& request, status& result)>;
    void set_oid_answer(oid_answer answer);
    // Waits until every request answered on another thread has completed.
    void wait_requests();

    // What left the edges, when recording (tests) or a sink is set.
    void record(bool on);
    std::vector<frame> wire_frames() const;
    std::vector<frame> protocol_frames() const;
    std::vector<uint32_t> protocol_statuses() const;
    std::vector<int32_t> device_pnp_events() const;
    std::vector<void*> cancelled_request_ids() const;
    void set_frame_sink(frame_sink sink);

    // Lists handed over and not yet back: sends of the protocol not
    // completed, receives of the miniport not returned.
    uint32_t sends_outstanding() const;
    uint32_t receives_outstanding() const;
    // Completed sends and their statuses, in order.
    std::vector<status> send_completion_statuses() const;
    uint32_t sends_completed() const;
    uint32_t receives_returned() const;
    // Misuse seen at this adapter's edges (second completion, a list the
    // edge never handed over, a return of a resources-flagged receive).
    uint32_t edge_faults() const;

    // The filter module attached now (null when none) and its state.
    bool attached() const;
    bool running() const;
    // NDIS's pause and restart of the module (a paused module stays
    // attached); detach_filter pauses and detaches.
    bool pause_filter();
    bool restart_filter();
    void detach_filter();

    // For nthost and the filter callbacks: the adapter behind a module.
    struct module;
    module* attached_module() const { return current; }

    // Called by the NDIS side.
    void miniport_send(net_buffer_list* lists, uint32_t flags);
    void miniport_return(net_buffer_list* lists);
    void protocol_send_complete(net_buffer_list* lists);
    void protocol_indicate(net_buffer_list* lists, uint32_t count, uint32_t flags);
    status miniport_oid(oid_request* request, bool direct);
    void miniport_cancel_oid(void* request_id);
    void protocol_request_complete(oid_request* request, status result);
    void protocol_status(status_indication* indication);
    void note_device_pnp(int32_t event);

    // Attach a registered filter driver to this adapter (NDIS does it at
    // registration and when an adapter arrives).
    bool attach(const registered_filter& filter);

private:
    friend struct sim_core;
    net_buffer_list* build_list(handle pool, const std::vector<frame>& frames, uint32_t piece);
    void release_list(net_buffer_list* l);
    void copy_out(net_buffer_list* l, bool wire_side);
    bool enter_module(bool new_traffic);
    void leave_module();
    void complete_to_protocol(net_buffer_list* lists, status result);
    void answer_request(oid_request* request, bool direct);

    adapter_description config;
    handle protocol_pool = nullptr;
    handle miniport_pool = nullptr;

    mutable std::mutex lock;
    std::condition_variable changed;
    module* current = nullptr;
    uint32_t calls_inside = 0;
    bool recording = false;
    frame_sink sink;
    std::vector<frame> wire_log, protocol_log;
    std::vector<uint32_t> status_log;
    std::vector<int32_t> device_pnp_log;
    std::vector<void*> cancel_log;
    std::vector<status> completion_log;
    bool detaching_now = false;
    bool holding_sends = false, holding_returns = false, pending_requests = false;
    std::vector<net_buffer_list*> held_sends, held_returns;
    oid_answer answer;
    uint32_t outstanding_sends = 0, outstanding_receives = 0, completed_sends = 0, returned_receives = 0;
    uint32_t faults = 0;
    uint32_t requests_done = 0;
    status last_request_status = status::success;
    std::vector<std::thread> request_threads;
};

// Adapters that exist now (for nthost's report and tests).
uint32_t sim_adapter_count();

// Attaches a newly registered filter driver to every adapter, and detaches
// it from every adapter at deregistration.
void attach_filter_everywhere(const registered_filter& filter);
void detach_filter_everywhere(handle filter_driver_handle);

}  // namespace ndis
