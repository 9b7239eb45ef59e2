// bench_driver.h: what the packet-path benchmarks share: the driver's
// statics and settings with the filter registered as the driver registers
// it, a simulated Ethernet adapter, the LAN port that takes its frames, and
// 1514-byte UDP frames between that port (192.168.1.10) and 8.8.8.8.
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "bench/ratio.h"
#include "common/packet/mem_block.h"
#include "common/timer/passive_timer.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/filter_registration.h"
#include "driver/ndis/nbl_store.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/ndis_reader.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_table.h"
#include "platform/machine/test_root.h"
#include "platform/ndis/filter_driver.h"
#include "platform/ndis/sim.h"

namespace bench_line {

inline constexpr uint8_t own_mac[6] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
inline constexpr uint8_t router_mac[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};

inline ndis::adapter_description ethernet()
{
    ndis::adapter_description d;
    d.key_name = u"0001";
    d.instance_name = u"Bench Ethernet";
    d.net_cfg_instance_id = u"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    std::memcpy(d.mac, own_mac, 6);
    return d;
}

// A UDP frame of 1514 bytes between us (192.168.1.10) and 8.8.8.8.
inline ndis::frame udp_frame(bool outbound)
{
    ndis::frame f(1514, 0x5a);
    std::memcpy(f.data(), outbound ? router_mac : own_mac, 6);
    std::memcpy(f.data() + 6, outbound ? own_mac : router_mac, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    const uint8_t us[4] = {192, 168, 1, 10}, them[4] = {8, 8, 8, 8};
    uint8_t* ip = f.data() + 14;
    const uint16_t total = 1500;
    const uint8_t header[12] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, 17, 0, 0};
    std::memcpy(ip, header, 12);
    std::memcpy(ip + 12, outbound ? us : them, 4);
    std::memcpy(ip + 16, outbound ? them : us, 4);
    const uint8_t udp[8] = {0x9c, 0x40, 0x01, 0xbb, uint8_t((total - 20) >> 8), uint8_t(total - 20), 0, 0};
    std::memcpy(ip + 20, udp, 8);
    return f;
}

// The driver's static objects and settings with the chain layers on, the
// filter registered with its callbacks as the driver registers it.
struct bench_driver {
    machine::test_root root;
    host::driver_object driver;
    ndis::handle handle = nullptr;
    bench_driver()
    {
        install_driver_init_tables();
        rt::run_static_initializers();
        load_module_settings(nullptr);
        // What the filter's registration installs: the packet's way back to
        // its buffer lists and the mapping of NET_BUFFER data.
        cl::set_transfer_block_release_hook(ndis_block_release_hook);
        ndis_map_hook = ndis_block_map_hook;
        const ndis::filter_driver_characteristics c = filter_characteristics(30);
        ndis::register_filter_driver(&driver, &driver, c, &handle);
    }
};

inline bench_driver& driver()
{
    static bench_driver d;
    return d;
}

// The LAN port in 192.168.1.0/24 that takes the frames (none: the frames
// pass without a port).
inline ndis_client* lan_port()
{
    ndis_client* p = client_table_add("bench", false);
    stat_info& s = *p->info;
    std::memcpy(s.interface_mac.b.data(), own_mac, 6);
    s.ip_addr.b = {192, 168, 1, 10};
    s.subnet_mask.b = {255, 255, 255, 0};
    s.router_ip.b = {192, 168, 1, 1};
    s.is_routed = 1;
    s.secondary_ip[0].b = {192, 168, 1, 10};
    s.secondary_mask[0].b = {255, 255, 255, 0};
    s.secondary_net[0].b = {192, 168, 1, 0};
    return p;
}

// A few lists of one frame that the protocol sends in turn: a list whose
// completion is still queued behind other work of the port (a timer's job
// holding the serializer) is not sent again until it is back, so every
// send is one list's own and comes back once.
class send_ring {
public:
    send_ring(ndis::adapter& a, const ndis::frame& f) : adapter(a)
    {
        for (ndis::net_buffer_list*& l : lists)
            l = adapter.protocol_reusable({f});
    }
    ~send_ring()
    {
        for (ndis::net_buffer_list* l : lists)
            adapter.protocol_release(l);
    }
    send_ring(const send_ring&) = delete;
    send_ring& operator=(const send_ring&) = delete;
    void send()
    {
        next = (next + 1) % lists.size();
        while (!adapter.protocol_send_reusable(lists[next]))
            std::this_thread::yield();
    }

private:
    ndis::adapter& adapter;
    std::array<ndis::net_buffer_list*, 8> lists{};
    size_t next = 0;
};

// The serializer's workers may still carry the last packets.
template <typename Count>
void drain(Count outstanding)
{
    for (int i = 0; i < 5000 && outstanding() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

inline void finish(benchmark::State& state, ndis_client* port)
{
    if (port) {
        client_table_remove(port);
        slow_timer()->shutdown(0xFFFFFFFF);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace bench_line
