// wlimit_hooks.cpp: the receive-window limiter's port hooks over the port
// chain: window updates are built as the chain's test packets are and sent
// through the chain's serializer from its head.
#include "driver/port/wlimit_hooks.h"

#include "driver/common/serializer.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"

namespace {

class chain_hooks final : public wlimit_port {
public:
    explicit chain_hooks(port_chain* owner) : chain(owner) {}

    cl::transfer_block* build_packet(const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination,
                                     uint8_t protocol, uint8_t hop_limit, uint32_t payload_length,
                                     uint8_t** payload) override
    {
        return chain->build_packet(source, destination, protocol, hop_limit, payload_length, payload, false);
    }
    // Consumes pkt on every path: it is handed to a connection's send or, when there is none to
    // take it, released here, so the caller must not release it again.
    void send_from_head(cl::transfer_block* pkt) override
    {
        cl::old_connection* top = chain->serializer;
        // Without a serializer the packet starts at the layer below the head, so the head's own
        // send is skipped.
        if (!top && chain->head)
            top = chain->head->first_link;
        if (top)
            top->send(pkt);
        else
            pkt->release();
    }
    void post(void (*job)(void*, uintptr_t), void* data, uintptr_t argument,
              void (*drop)(void*, uintptr_t)) override
    {
        // A refused job is dropped at once, inside this call, so a caller must be ready for drop
        // to run before post returns.
        if (!chain->serializer || chain->shutting_down) {
            drop(data, argument);
            return;
        }
        cl::serializer_post(chain->serializer, cl::serializer_mode::queue_and_run, job, data, argument, drop);
    }
    // A chain without a serializer counts as owned, although post refuses jobs in that state.
    bool owns_serializer() override { return !chain->serializer || cl::serializer_in_owner(chain->serializer); }

private:
    // Not owned: the chain must outlive these hooks.
    port_chain* chain;
};

}  // namespace

std::unique_ptr<wlimit_port> make_wlimit_hooks(port_chain* chain)
{
    return std::make_unique<chain_hooks>(chain);
}
