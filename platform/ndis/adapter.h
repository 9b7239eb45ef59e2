// adapter.h: one adapter stack as NDIS builds it, the same for every
// backend: a miniport edge below the filter module (completes sends, answers
// OIDs, raises status indications) and a protocol edge above it (takes
// indications, issues sends and requests). What lies beyond the edges is the
// adapter's wire (wire.h): simulated, or a TAP device and a Linux interface.
// Filter drivers registered with NDIS attach to every adapter that exists
// and to each one made later; an adapter's end detaches them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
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

// One frame's bytes from a buffer, following its MDLs.
frame buffer_bytes(const net_buffer* b);

class adapter;
class wire;

// Sees the frames that leave either edge (the frame tool's capture, a
// test's recording). Called on the data path: it copies what it keeps and
// returns at once, never waiting for a reader.
class frame_observer {
public:
    virtual void seen(const adapter& a, bool wire_side, const net_buffer* b) = 0;

protected:
    ~frame_observer() = default;
};

class adapter {
public:
    // The wire is the adapter's own; the filter registered first attaches
    // at once.
    adapter(const adapter_description& description, std::unique_ptr<wire> edges);
    // Stops the wire, detaches a module still attached, then forgets the
    // adapter. Owners hold the sim backend's adapters through this base.
    virtual ~adapter();
    adapter(const adapter&) = delete;
    adapter& operator=(const adapter&) = delete;

    const adapter_description& description() const { return config; }
    // The backend's name ("sim", "tap") for reports.
    const char* backend() const;
    // Starts the wire's delivery of frames into the edges (a backend with
    // threads of its own); false when it cannot run.
    bool start_wire();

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
    // A batch without a copy: each buffer (allocated with new[]) holds one
    // frame of the size given and becomes one list of one buffer; the
    // adapter owns the buffers from the call on. A backend's own buffers go
    // back to it once the adapter is done with them (wire::reuse: it fills
    // them again with frames of any size it reads); any other caller's
    // (the frame tool's, cut to its frame) are freed.
    struct owned_frame {
        uint8_t* data;
        uint32_t size;
    };
    enum class buffers_of { backend, caller };
    void protocol_send_owned(const owned_frame* frames, uint32_t count, buffers_of whose = buffers_of::backend);
    void wire_receive_owned(const owned_frame* frames, uint32_t count, buffers_of whose = buffers_of::backend);
    // A list handed to the filter module as NDIS hands it, for a test that
    // plays the module's packet entry: sent by the protocol or received from
    // the wire, counted as outstanding until completed or returned.
    net_buffer_list* protocol_lend(const std::vector<frame>& frames, uint32_t piece = 0);
    net_buffer_list* wire_lend(const std::vector<frame>& frames, uint32_t piece = 0);
    // For benchmarks: a list of the protocol's that is sent again and
    // again; its completion keeps it for the next send. A list still out
    // (its completion queued behind other work) is not sent again: false.
    net_buffer_list* protocol_reusable(const std::vector<frame>& frames);
    bool protocol_send_reusable(net_buffer_list* l);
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

    // Waits until every request the wire answered later (on another
    // thread) has completed.
    void wait_requests();

    // Observers of the frames that leave either edge; after remove returns,
    // the observer is called no more.
    void add_observer(frame_observer* o);
    void remove_observer(frame_observer* o);

    // Lists handed over and not yet back: sends of the protocol not
    // completed, receives of the miniport not returned.
    uint32_t sends_outstanding() const;
    uint32_t receives_outstanding() const;
    // Completed sends.
    uint32_t sends_completed() const;
    uint32_t receives_returned() const;
    // Misuse seen at this adapter's edges (second completion, a list the
    // edge never handed over, a return of a resources-flagged receive).
    uint32_t edge_faults() const;
    // Lists the miniport failed because a frame was longer than the MTU
    // lets it send (completed with NDIS_STATUS_INVALID_LENGTH).
    uint32_t sends_refused_oversize() const;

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
    // through: the module that sent the lists (null: the protocol, past
    // any module); their completions go back that way.
    void miniport_send(net_buffer_list* lists, uint32_t flags, module* through);
    // The wire's word that lists it kept at transmit are out: the miniport
    // completes each through the module it came through.
    void wire_sent(net_buffer_list* lists);
    void miniport_return(net_buffer_list* lists);
    // The protocol's return of received lists it kept (the wire's deliver
    // said so).
    void protocol_returned(net_buffer_list* lists);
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

protected:
    wire& edge_wire() { return *edges; }

private:
    net_buffer_list* build_list(handle pool, const std::vector<frame>& frames, uint32_t piece);
    net_buffer_list* build_owned(handle pool, const owned_frame* frames, uint32_t count, buffers_of whose);
    void release_list(net_buffer_list* l);
    // Takes a list lent with mark back from the edge (false: not one lent
    // now: returned twice, never lent, or another edge's).
    bool take_back(net_buffer_list* l, uint32_t mark);
    // Counts a list back that was lent (sends: completed, or returned).
    void count_back(bool sends);
    void show_observers(net_buffer_list* lists, bool wire_side);
    void send_chain(net_buffer_list* chain, uint32_t count);
    void receive_chain(net_buffer_list* chain, uint32_t count, uint32_t receive_flags);
    bool enter_module(bool new_traffic, const module* expected = nullptr);
    // What an edge's hand-over found: the module entered (leave_module
    // follows), a module on its way out, or none attached.
    enum class entry { entered, refused, no_module };
    // Counts the lists as lent and enters the module, under one lock.
    entry lend_and_enter(net_buffer_list* chain, uint32_t n, bool sends);
    bool entry_allowed(bool new_traffic, const module* expected) const;
    // Enters the running module without the lock (it takes any traffic,
    // expected: null or the module); false when none runs or another.
    bool enter_running(const module* expected);
    void update_running();
    void leave_module();
    // Waits (g holds lock) until no call is inside the module.
    void wait_calls_out(std::unique_lock<std::mutex>& g);
    void complete_to_protocol(net_buffer_list* lists, status result);
    // Completes a chain of lists that all came through one module.
    void complete_from_miniport(net_buffer_list* lists, module* through, status result);
    bool fits_the_mtu(const net_buffer_list* l) const;
    void answer_request(oid_request* request, bool direct);

    adapter_description config;
    std::unique_ptr<wire> edges;
    handle protocol_pool = nullptr;
    handle miniport_pool = nullptr;

    mutable std::mutex lock;
    std::condition_variable changed;
    module* current = nullptr;
    // current while it runs with its context set and no detach begun (the
    // state where it takes every call), else null; written under lock.
    std::atomic<module*> running_module{nullptr};
    // Raised under lock; a call leaving lowers it without the lock and takes
    // the lock to wake only when someone waits for the calls to leave.
    std::atomic<uint32_t> calls_inside{0};
    std::atomic<uint32_t> waiting_for_calls{0};
    std::mutex observer_lock;   // held while observers are called
    std::vector<frame_observer*> observers;
    std::atomic<uint32_t> observer_count{0};   // read without the lock on the data path
    bool detaching_now = false;
    // The marks this adapter's edges leave in a list's sim_state while it
    // is lent (sent by the protocol, or received from the wire), its own
    // among the adapters: a list completed or returned a second time, or
    // one this edge never lent, is recognised by its mark alone, which
    // stays readable after the list is freed (the stand-in keeps a freed
    // list's memory and mark).
    const uint32_t lent_send_mark, lent_receive_mark;
    // Modules that were detached: a late call through a handle of theirs
    // still finds its adapter; freed with the adapter.
    std::vector<module*> retired;
    // Lists lent and lists back, each raised in one step; what is out is
    // their difference (outstanding). A list coming back takes the lock to
    // wake only when someone waits for the lists.
    std::atomic<uint32_t> lent_sends{0}, lent_receives{0};
    std::atomic<uint32_t> completed_sends{0}, returned_receives{0};
    uint32_t outstanding(bool sends) const;
    std::atomic<uint32_t> waiting_for_lists{0};
    std::atomic<uint32_t> faults{0};
    uint32_t oversize = 0;
    uint32_t requests_done = 0;
    status last_request_status = status::success;
    std::vector<std::thread> request_threads;
};

// Adapters that exist now (for nthost's report and tests).
uint32_t adapter_count();

// Attaches a newly registered filter driver to every adapter, and detaches
// it from every adapter at deregistration.
void attach_filter_everywhere(const registered_filter& filter);
void detach_filter_everywhere(handle filter_driver_handle);

}  // namespace ndis
