// tap.h: the `tap` backend: the adapter's protocol stack is a Linux one
// behind a TAP device, its wire a Linux interface (one end of a veth pair)
// reached through a packet socket. Both may live in a network namespace of
// their own; the adapter's MAC, MTU, ifindex and link speed are theirs.
#pragma once

#include <memory>
#include <string>

#include "platform/ndis/adapter.h"
#include "platform/ndis/wire.h"

namespace ndis {

struct tap_names {
    std::string tap;             // the TAP device the stack sends through
    std::string wire;            // the interface frames leave and arrive on
    std::string net_namespace;   // under /run/netns; empty: nthost's own
};

// What the wire moved, for reports and benchmarks.
struct tap_counts {
    uint64_t from_stack = 0, to_stack = 0, from_wire = 0, to_wire = 0;
    // Frames that could not leave: the kernel refused them, or the wire's
    // link was down or its interface (or the TAP) gone.
    uint64_t dropped = 0;
    // Of to_wire: the frames the sender thread put on the wire, and those
    // the transmitting threads sent themselves (before the sender started,
    // after it ended).
    uint64_t sent_by_sender = 0, sent_by_callers = 0;
};

class tap_wire;

// Opens both interfaces and fills the description with what they say
// (MAC, MTU, ifindex, link speed); null with the reason when it cannot.
std::unique_ptr<tap_wire> open_tap_wire(const tap_names& names, adapter_description& description, std::string& why);

class tap_wire final : public wire {
public:
    ~tap_wire() override;
    const char* backend() const override { return "tap"; }
    bool transmit(net_buffer_list* lists) override;
    bool deliver(net_buffer_list* lists, bool may_keep) override;
    void give_back(adapter& a) override;
    void reuse(uint8_t* data) override;
    bool start(adapter& a) override;
    void stop() override;
    tap_counts counts() const;
    // The wire's link as last indicated to the adapter; down for good once
    // the TAP device or the wire's interface has vanished (the feeder's loop
    // has then ended).
    bool link_up() const;

private:
    friend std::unique_ptr<tap_wire> open_tap_wire(const tap_names&, adapter_description&, std::string&);
    tap_wire() = default;
    void run();
    bool read_stack();
    bool read_wire();
    void check_link();
    void link_changed(bool up);
    bool wire_still_there();
    void vanished();
    void begin_batch();
    void end_batch();
    void flush_kept();
    void run_sender();
    void complete_sent();
    void send_lists(net_buffer_list* const* chains, size_t count);

    struct impl;
    std::unique_ptr<impl> d;
};

}  // namespace ndis
