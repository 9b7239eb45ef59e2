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
    // True: the bytes are out and the adapter completes the lists now.
    // False: the wire keeps the lists (to send them with others in one
    // call) and hands them to adapter::wire_sent once they are out.
    virtual bool transmit(net_buffer_list* lists) = 0;
    // The lists indicated to the protocol: their frames reach its stack.
    // True: the protocol is done with them. False (only where may_keep):
    // it keeps them and returns them through adapter::protocol_returned.
    virtual bool deliver(net_buffer_list* lists, bool may_keep) = 0;
    // Gives back every list transmit or deliver kept (adapter::wire_sent,
    // adapter::protocol_returned), as the miniport and the protocol finish
    // their work before the module detaches.
    virtual void give_back(adapter& a) { (void)a; }
    // True while the miniport answers OID requests later, each on a thread
    // of its own (they pend).
    virtual bool answers_later() { return false; }
    // What reached the protocol edge besides frames: a status indication,
    // a device PnP event, a send's completion status; and a cancel that
    // reached the miniport.
    virtual void status_seen(uint32_t code) { (void)code; }
    virtual void device_pnp_seen(int32_t event) { (void)event; }
    virtual void send_completed(status result) { (void)result; }
    virtual void cancel_seen(void* request_id) { (void)request_id; }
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
    // The buffer of a frame the backend handed over as owned
    // (protocol_send_owned, wire_receive_owned) once the adapter is done
    // with it: the backend may fill it again.
    virtual void reuse(uint8_t* data) { delete[] data; }
};

}  // namespace ndis
