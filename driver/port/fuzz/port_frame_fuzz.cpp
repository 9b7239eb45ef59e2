// port_frame_fuzz.cpp: any frame through the port table's lookup (ARP
// learning, the acceptance rules of a LAN and a WAN port, the header parse
// and the chain built on first use). The first byte chooses the direction
// and the adapter kind; the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/packet/mem_block.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_table.h"
#include "driver/ndis/port_side.h"
#include "driver/control/shared_stat_info.h"
#include "platform/machine/test_root.h"

namespace {

struct ports {
    machine::test_root root;
    ports()
    {
        install_driver_init_tables();
        rt::run_static_initializers();
        ndis_client* lan = client_table_add("LAN", false);
        stat_info& s = *lan->info;
        s.is_raw_ip = 1;   // a candidate on any adapter
        s.ip_addr.b = {192, 168, 1, 10};
        s.subnet_mask.b = {255, 255, 255, 0};
        s.router_ip.b = {192, 168, 1, 1};
        s.is_routed = 1;
        s.secondary_ip[0].b = {192, 168, 1, 10};
        s.secondary_mask[0].b = {255, 255, 255, 0};
        s.secondary_net[0].b = {192, 168, 1, 0};
        s.ip_addr_v6.b[0] = 0x20;
        s.secondary_ipv6[0].b[0] = 0x20;
        s.secondary_prefix_len[0] = 64;
        const uint8_t link[6] = {0x20, 0x41, 0x53, 0x59, 0x4E, 0x00};
        wan_client_for_mac(nullptr, link, nullptr);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ports table;
    if (size < 15)
        return 0;
    const bool receive = data[0] & 1, is_wan = data[0] & 2;
    std::vector<uint8_t> frame(data + 1, data + size);
    cl::mem_block_rd rd(frame.data(), uint32_t(frame.size()));
    rd.set_pos(14);
    cl::packet_info info;
    uint32_t flags = 0;
    if (ndis_client* p = client_for_packet(nullptr, frame.data(), rd, receive, is_wan, info, flags))
        client_release_locked(p);
    return 0;
}
