// sim.cpp: the `sim` backend's adapter and the recording of its edges.
#include "platform/ndis/sim.h"

#include <utility>

namespace ndis {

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

sim_adapter::sim_adapter(const adapter_description& description)
    : adapter(description, std::make_unique<sim_wire>())
{
}

// Frames that leave while the base detaches the module are not recorded:
// the recorder goes first.
sim_adapter::~sim_adapter() { remove_observer(&recorder); }

// The recorder observes only while on, so that an adapter nobody records
// (a benchmark's) has no observer on its data path.
void sim_adapter::record(bool r)
{
    adapter::record(r);
    if (recorder.on(r) != r) {
        if (r)
            add_observer(&recorder);
        else
            remove_observer(&recorder);
    }
}

}  // namespace ndis
