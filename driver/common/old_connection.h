// old_connection.h: the base of every per-port processing layer. A port's
// chain links such layers top to bottom; what a layer does not handle, the
// base passes on to the next lower layer.
#pragma once

#include <cstdint>

#include "common/address/address.h"
#include "common/packet/transfer_block.h"
#include "driver/common/runtime.h"

namespace cl {

// The reference-counted object that the connect and disconnect indications
// and the pass-through operations carry (add_ref and release are its first
// operations). It travels as a counted reference that may be null: the
// callee owns one reference and releases it when done.
using message = ref_cnt_base;

// What adapter_info answers in a chain that has no adapter connection below:
// the all-zero MAC address.
extern const eth_adr empty_adapter_info;

class old_connection : public rt::pool_object {
public:
    // Next lower layer for the send side (slots 0, 4, 6, 8, 10, 12, 13, 14)
    // and for the receive side (slots 1, 5, 7, 9, 11, 15). The chain builder
    // sets both to the same layer.
    old_connection* first_link = nullptr;
    old_connection* second_link = nullptr;
    // 1 only in the adapter connection at the bottom of every chain; the
    // port's release walks the links down to this mark.
    uint8_t adapter_end = 0;

    // Points both links at the layer below.
    void link_to(old_connection* lower)
    {
        first_link = lower;
        second_link = lower;
    }

    // Slots 0 to 3: every layer provides them. Packets and messages are
    // handed over with one reference that the callee owns.
    virtual void send(transfer_block* pkt) = 0;
    virtual void receive(transfer_block* pkt) = 0;
    virtual void connect(message* msg) = 0;
    virtual void disconnect(message* msg) = 0;

    // Slots 4 to 11: forwarded to the next layer of their side with a
    // reference of its own; the one received is released in every case.
    virtual void pass4(message* msg);
    virtual void pass5(message* msg);
    virtual void pass6(message* msg);
    virtual void pass7(message* msg);
    virtual void pass8(bool flag, message* msg);
    virtual void pass9(message* msg);
    virtual void pass10(bool flag, message* msg);
    virtual void pass11(message* msg);

    // Slot 12: the MAC address of the adapter the chain ends in.
    virtual const eth_adr* adapter_info();
    // Slot 13: the lower layer's answer; 0 without one.
    virtual uint64_t pass13(uint64_t a, uint64_t b, uint64_t c);
    // Slot 14: the chain-wide broadcast of a settings change; nothing
    // without a lower layer.
    virtual void notify(uint64_t type, uint64_t value);
    // Slot 15: the receive side's answer; true without a lower layer.
    virtual bool query15(uint64_t a, uint64_t b, uint64_t c);

protected:
    // The chain deletes its layers through their own types; only the
    // serializer and the adapter connection declare a virtual destructor.
    old_connection() = default;
    ~old_connection() = default;
    old_connection(const old_connection&) = delete;
    old_connection& operator=(const old_connection&) = delete;
};

}  // namespace cl
