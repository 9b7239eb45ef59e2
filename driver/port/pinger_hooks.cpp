// pinger_hooks.cpp: the pinger's port hooks over the port chain: test pings
// are built as the chain's test packets are and sent from the chain's top,
// so that every layer sees them leave; jobs and commands go to the
// chain's serializer.
#include "driver/port/pinger_hooks.h"

#include <string>

#include "common/packet/transfer_block.h"
#include "driver/common/serializer.h"
#include "driver/control/shared_stat_info.h"
#include "driver/port/command_routing.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"

namespace {

class chain_hooks final : public pinger_port {
public:
    explicit chain_hooks(port_chain* owner) : chain(owner) {}

    cl::transfer_block* build_packet(const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination,
                                     uint8_t protocol, uint8_t hop_limit, uint32_t payload_length,
                                     uint8_t** payload) override
    {
        return chain->build_packet(source, destination, protocol, hop_limit, payload_length, payload, false);
    }
    bool send_from_head(cl::transfer_block* pkt) override
    {
        // Kernel pings leave from the serializer layer only.
        if (!chain->serializer) {
            pkt->release();
            return false;
        }
        chain->serializer->send(pkt);
        return true;
    }
    void post(void (*job)(void*, uintptr_t), void* data) override
    {
        if (!chain->serializer || chain->shutting_down)
            return;
        cl::serializer_post(chain->serializer, cl::serializer_mode::queue_and_wake, job, data, 0, nullptr);
    }
    void post_command(const std::u16string& text) override
    {
        if (!chain->serializer || chain->shutting_down)
            return;
        auto* copy = new std::u16string(text);
        cl::serializer_post(
            chain->serializer, cl::serializer_mode::queue_and_wake,
            [](void* data, uintptr_t argument) {
                auto* command = reinterpret_cast<std::u16string*>(argument);
                std::u16string reply;
                chain_command_dispatch(*static_cast<port_chain*>(data), *command, reply);
                delete command;
            },
            chain, reinterpret_cast<uintptr_t>(copy),
            [](void*, uintptr_t argument) { delete reinterpret_cast<std::u16string*>(argument); });
    }
    uint32_t port_number() const override { return chain->number; }
    bool connected() const override { return chain->info && chain->info->is_port_open; }

private:
    port_chain* chain;
};

}  // namespace

std::unique_ptr<pinger_port> make_pinger_hooks(port_chain* chain)
{
    return std::make_unique<chain_hooks>(chain);
}
