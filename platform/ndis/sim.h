// sim.h: the `sim` backend: an adapter whose wire and protocol stack are
// simulated in process. Nothing lies beyond its edges; a test injects
// frames at either edge and reads what left them from its recording.
#pragma once

#include <mutex>
#include <vector>

#include "platform/ndis/adapter.h"
#include "platform/ndis/wire.h"

namespace ndis {

// Frames leave into nothing: the edges' observers are what sees them.
class sim_wire final : public wire {
public:
    const char* backend() const override { return "sim"; }
    void transmit(net_buffer_list*) override {}
    void deliver(net_buffer_list*) override {}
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

// An adapter on the simulated wire, with the recording tests read.
class sim_adapter : public adapter {
public:
    explicit sim_adapter(const adapter_description& description);
    ~sim_adapter() override;

    // What left the edges (frames, statuses, events), while recording.
    void record(bool on);
    std::vector<frame> wire_frames() const { return recorder.frames(true); }
    std::vector<frame> protocol_frames() const { return recorder.frames(false); }

private:
    frame_recorder recorder;
};

}  // namespace ndis
