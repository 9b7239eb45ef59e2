// wire.h: what lies beyond an adapter's two edges, the one interface every
// backend implements: frames the module sends leave on the wire, frames
// indicated up reach the protocol stack, and the backend feeds what arrives
// from either into the adapter; it also answers the OIDs its miniport owns.
#pragma once

#include "platform/ndis/filter_module.h"

namespace ndis {

class adapter;

class wire {
public:
    virtual ~wire() = default;
    virtual const char* backend() const = 0;
    // The lists the miniport was given: their frames leave on the wire.
    // The lists stay the adapter's; the call returns once the bytes are out.
    virtual void transmit(net_buffer_list* lists) = 0;
    // The lists indicated to the protocol: their frames reach its stack.
    virtual void deliver(net_buffer_list* lists) = 0;
    // The miniport's answer for an OID the backend knows better than the
    // common table (true: answered, result set).
    virtual bool answer_oid(oid_request& request, status& result)
    {
        (void)request, (void)result;
        return false;
    }
    // Begins feeding frames from the stack and the wire into the adapter
    // (protocol_send_owned, wire_receive_owned); stop ends that and waits
    // for it, before the adapter detaches its module.
    virtual bool start(adapter& a)
    {
        (void)a;
        return true;
    }
    virtual void stop() {}
};

}  // namespace ndis
