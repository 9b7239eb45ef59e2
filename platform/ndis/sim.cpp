// sim.cpp: the `sim` backend's adapter, its simulated miniport and protocol
// as tests set them, and the recording of its edges.
#include "platform/ndis/sim.h"

#include <utility>

namespace ndis {

namespace {

// Each list of a chain on its own, as the edge hands them back one by one.
void keep_each(net_buffer_list* lists, std::vector<net_buffer_list*>& into)
{
    // The next pointer is read before it is cleared: a chain A, B, C becomes three entries in that
    // order, each standing alone.
    while (lists) {
        net_buffer_list* next = lists->next;
        lists->next = nullptr;
        into.push_back(lists);
        lists = next;
    }
}

}  // namespace

sim_wire::sim_wire(const sim_path_config& p)
{
    if (!p.empty())
        path = std::make_unique<sim_path>(p);
}

bool sim_wire::start(adapter& a)
{
    if (path)
        path->start(a);
    return true;
}

void sim_wire::stop()
{
    // Joins the path's thread, so the path hands the adapter nothing more once this returns. Held
    // lists stay held until give_back or one of the take methods empties them.
    if (path)
        path->stop();
}

bool sim_wire::transmit(net_buffer_list* lists)
{
    // The path sees the frames before the hold is looked at: keep_each cuts the chain, and a held
    // list can be taken and completed by another thread once the lock is released. A frame whose
    // completion is held can still be answered.
    if (path)
        for (const net_buffer_list* l = lists; l; l = l->next)
            for (const net_buffer* b = l->first_net_buffer; b; b = b->next)
                path->offer(buffer_bytes(b));
    if (!holding_sends.load(std::memory_order_acquire))
        return true;
    std::lock_guard<std::mutex> g(lock);
    // Tested again under the lock, as hold_sends(false) may have come in between. Once that call
    // has returned nothing more is kept, so a take that follows it finds every held list.
    if (!holding_sends)
        return true;
    keep_each(lists, held_sends);
    // False: the wire has the lists now, and the adapter gets them back one by one through
    // wire_sent.
    return false;
}

bool sim_wire::deliver(net_buffer_list* lists, bool may_keep)
{
    if (!may_keep || !holding_returns.load(std::memory_order_acquire))
        return true;
    std::lock_guard<std::mutex> g(lock);
    if (!holding_returns || !may_keep)
        return true;
    keep_each(lists, held_returns);
    return false;
}

void sim_wire::give_back(adapter& a)
{
    // Both take methods empty their vector under the lock and release it before the loop runs, so
    // wire_sent and protocol_returned may lead back into this wire.
    for (net_buffer_list* l : take_held_sends())
        a.wire_sent(l);
    for (net_buffer_list* l : take_held_returns())
        a.protocol_returned(l);
}

bool sim_wire::answer_oid(oid_request& request, status& result)
{
    oid_answer a;
    {
        std::lock_guard<std::mutex> g(lock);
        // Copied out and called without the lock: a test's answer may itself call this wire, and
        // one thread must not lock a std::mutex twice. The copy also outlives a set_oid_answer
        // made during the call.
        a = answer;
    }
    return a && a(request, result);
}

bool sim_wire::answers_later()
{
    std::lock_guard<std::mutex> g(lock);
    return pending;
}

void sim_wire::status_seen(uint32_t code)
{
    std::lock_guard<std::mutex> g(lock);
    if (recording)
        status_log.push_back(code);
}

void sim_wire::device_pnp_seen(int32_t event)
{
    std::lock_guard<std::mutex> g(lock);
    if (recording)
        device_pnp_log.push_back(event);
}

void sim_wire::send_completed(status result)
{
    if (!recording.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> g(lock);
    if (recording)
        completion_log.push_back(result);
}

void sim_wire::cancel_seen(void* request_id)
{
    std::lock_guard<std::mutex> g(lock);
    if (recording)
        cancel_log.push_back(request_id);
}

void sim_wire::hold_sends(bool hold)
{
    std::lock_guard<std::mutex> g(lock);
    holding_sends = hold;
}

void sim_wire::hold_returns(bool hold)
{
    std::lock_guard<std::mutex> g(lock);
    holding_returns = hold;
}

std::vector<net_buffer_list*> sim_wire::take_held_sends()
{
    std::lock_guard<std::mutex> g(lock);
    return std::exchange(held_sends, {});
}

std::vector<net_buffer_list*> sim_wire::take_held_returns()
{
    std::lock_guard<std::mutex> g(lock);
    return std::exchange(held_returns, {});
}

void sim_wire::pend_requests(bool pend)
{
    std::lock_guard<std::mutex> g(lock);
    pending = pend;
}

void sim_wire::set_oid_answer(oid_answer a)
{
    std::lock_guard<std::mutex> g(lock);
    answer = std::move(a);
}

void sim_wire::record(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    // Only the flag changes: the logs are not cleared, so a second recording adds to the first.
    recording = on;
}

std::vector<uint32_t> sim_wire::statuses() const
{
    std::lock_guard<std::mutex> g(lock);
    return status_log;
}

std::vector<int32_t> sim_wire::device_pnp_events() const
{
    std::lock_guard<std::mutex> g(lock);
    return device_pnp_log;
}

std::vector<void*> sim_wire::cancelled_request_ids() const
{
    std::lock_guard<std::mutex> g(lock);
    return cancel_log;
}

std::vector<status> sim_wire::completion_statuses() const
{
    std::lock_guard<std::mutex> g(lock);
    return completion_log;
}

void frame_recorder::seen(const adapter&, bool wire_side, const net_buffer* b)
{
    std::lock_guard<std::mutex> g(lock);
    if (recording)
        (wire_side ? wire_log : protocol_log).push_back(buffer_bytes(b));
}

bool frame_recorder::on(bool r)
{
    std::lock_guard<std::mutex> g(lock);
    return std::exchange(recording, r);
}

std::vector<frame> frame_recorder::frames(bool wire_side) const
{
    std::lock_guard<std::mutex> g(lock);
    return wire_side ? wire_log : protocol_log;
}

sim_adapter::sim_adapter(const adapter_description& description, const sim_path_config& path)
    : adapter(description, std::make_unique<sim_wire>(path))
{
}

// Frames that leave while the base detaches the module are not recorded:
// the recorder goes first.
sim_adapter::~sim_adapter() { remove_observer(&recorder); }

// The recorder observes only while on, so that an adapter nobody records
// (a benchmark's) has no observer on its data path.
void sim_adapter::record(bool r)
{
    sim().record(r);
    // The observer is added or removed only when the state changes: a second record(true) gets
    // true back from on() and leaves the one observer in place.
    if (recorder.on(r) != r) {
        if (r)
            add_observer(&recorder);
        else
            remove_observer(&recorder);
    }
}

void sim_adapter::set_link_speeds(uint64_t rcv, uint64_t xmit)
{
    constexpr uint32_t status_link_state = 0x40010017;
    link_state ls;
    ls.header = {0x80, 1, uint16_t(sizeof ls)};
    ls.media_connect_state = 1;
    ls.media_duplex_state = 2;
    ls.xmit_link_speed = xmit;
    ls.rcv_link_speed = rcv;
    wire_status(status_link_state, &ls, sizeof ls);
}

void sim_adapter::complete_held_sends()
{
    // Lists sent while this loop runs, with the hold still on, go into the emptied vector and wait
    // for the next call.
    for (net_buffer_list* l : sim().take_held_sends())
        wire_sent(l);
}

void sim_adapter::return_held()
{
    for (net_buffer_list* l : sim().take_held_returns())
        protocol_returned(l);
}

}  // namespace ndis
