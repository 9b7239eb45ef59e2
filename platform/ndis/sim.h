// sim.h: the `sim` backend: an adapter whose wire and protocol stack are
// simulated in process. Beyond the wire lies nothing, or the simulated path
// its key describes (sim_path.h), whose far end a test may send from; a test
// injects frames at either edge, reads what left them from its recording and
// sets how the simulated miniport and protocol behave.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ndis/adapter.h"
#include "platform/ndis/sim_path.h"
#include "platform/ndis/wire.h"

namespace ndis {

// A test's answer for one OID instead of the miniport's own: returns true
// when it answered and sets the status.
using oid_answer = std::function<bool(oid_request& request, status& result)>;

// Frames leave into nothing but the path, when there is one: the edges'
// observers are what sees them. The simulated miniport and protocol keep
// sends and receives, answer requests later and record what reached the
// protocol, as a test sets them.
class sim_wire final : public wire {
public:
    explicit sim_wire(const sim_path_config& path = {});
    const char* backend() const override { return "sim"; }
    // The path's answers reach the adapter from start to stop.
    bool start(adapter& a) override;
    void stop() override;
    bool transmit(net_buffer_list* lists) override;
    bool deliver(net_buffer_list* lists, bool may_keep) override;
    void give_back(adapter& a) override;
    bool answer_oid(oid_request& request, status& result) override;
    bool answers_later() override;
    void status_seen(uint32_t code) override;
    void device_pnp_seen(int32_t event) override;
    void send_completed(status result) override;
    void cancel_seen(void* request_id) override;

    void hold_sends(bool hold);
    void hold_returns(bool hold);
    std::vector<net_buffer_list*> take_held_sends();
    std::vector<net_buffer_list*> take_held_returns();
    void pend_requests(bool pend);
    void set_oid_answer(oid_answer a);
    void record(bool on);
    // The path's side: a frame its far end sends in; frames it delivered.
    bool from_far_end(frame f) { return path && path->arrive(std::move(f)); }
    uint64_t path_delivered() const { return path ? path->delivered() : 0; }
    uint64_t path_in_flight() const { return path ? path->in_flight() : 0; }
    std::vector<uint32_t> statuses() const;
    std::vector<int32_t> device_pnp_events() const;
    std::vector<void*> cancelled_request_ids() const;
    std::vector<status> completion_statuses() const;

private:
    mutable std::mutex lock;
    // Read without the lock on the data path: a frame takes the lock only
    // when the wire holds or records it.
    std::atomic<bool> holding_sends{false}, holding_returns{false}, recording{false};
    bool pending = false;
    std::vector<net_buffer_list*> held_sends, held_returns;
    oid_answer answer;
    std::vector<uint32_t> status_log;
    std::vector<int32_t> device_pnp_log;
    std::vector<void*> cancel_log;
    std::vector<status> completion_log;
    std::unique_ptr<sim_path> path;
};

// Keeps copies of the frames that left each edge, while on.
class frame_recorder final : public frame_observer {
public:
    void seen(const adapter& a, bool wire_side, const net_buffer* b) override;
    // Returns whether it was on before.
    bool on(bool recording);
    std::vector<frame> frames(bool wire_side) const;

private:
    mutable std::mutex lock;
    bool recording = false;
    std::vector<frame> wire_log, protocol_log;
};

// An adapter on the simulated wire, with the controls and the recording
// tests use.
class sim_adapter : public adapter {
public:
    // With a path, start_wire lets its answers come back.
    explicit sim_adapter(const adapter_description& description, const sim_path_config& path = {});
    ~sim_adapter() override;

    // Miniport behaviour. Held sends are completed by complete_held_sends;
    // held returns (received lists the protocol keeps) by return_held.
    void hold_send_completions(bool hold) { sim().hold_sends(hold); }
    void complete_held_sends();
    void hold_protocol_returns(bool hold) { sim().hold_returns(hold); }
    void return_held();
    // Requests are answered on another thread (pending) when set.
    void pend_requests(bool pend) { sim().pend_requests(pend); }
    void set_oid_answer(oid_answer answer) { sim().set_oid_answer(std::move(answer)); }
    // The link's speeds changed (bit/s): indicated to the filter as a real
    // miniport's link state, connected and full duplex.
    void set_link_speeds(uint64_t rcv, uint64_t xmit);

    // What left the edges (frames, statuses, events), while recording.
    void record(bool on);
    std::vector<frame> wire_frames() const { return recorder.frames(true); }
    std::vector<frame> protocol_frames() const { return recorder.frames(false); }
    std::vector<uint32_t> protocol_statuses() const { return sim().statuses(); }
    std::vector<int32_t> device_pnp_events() const { return sim().device_pnp_events(); }
    std::vector<void*> cancelled_request_ids() const { return sim().cancelled_request_ids(); }
    // Completed sends' statuses, in order.
    std::vector<status> send_completion_statuses() const { return sim().completion_statuses(); }
    // A frame the far end of the path sends toward the adapter (false
    // without a running path), and the frames the path has handed up the
    // wire so far and those still on their way.
    bool from_far_end(const frame& f) { return sim().from_far_end(f); }
    uint64_t path_delivered() const { return sim().path_delivered(); }
    uint64_t path_in_flight() const { return sim().path_in_flight(); }

private:
    sim_wire& sim() { return static_cast<sim_wire&>(edge_wire()); }
    const sim_wire& sim() const { return const_cast<sim_adapter*>(this)->sim(); }

    frame_recorder recorder;
};

}  // namespace ndis
