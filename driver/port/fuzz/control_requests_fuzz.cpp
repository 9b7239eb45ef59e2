// control_requests_fuzz.cpp: random request bodies, each given to one of the
// control device's route, interface, router, router statistics and binary
// command handlers, with a LAN port in the table that the requests may name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "driver/control/driver_statics.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_table.h"
#include "driver/port/router_requests.h"
#include "platform/machine/test_root.h"

namespace {

// The driver's tables and timers, so that ports the requests drop are
// deleted on the slow timer as in the driver.
struct driver_tables {
    machine::test_root root;
    driver_tables()
    {
        install_driver_init_tables();
        rt::run_static_initializers();
    }
};

// A LAN port of interface 1 the requests may name; made again when a routes
// request has dropped it.
void ensure_port()
{
    {
        cl::mutex_auto g(&port_table.lock);
        for (ndis_client* p : port_table.ports)
            if (p->ifindex == 1)
                return;
    }
    ndis_client* p = client_table_add("fuzz LAN", false);
    p->ifindex = 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 3 * 1468 + 100)
        return 0;
    static driver_tables tables;
    ensure_port();
    // The first byte picks the handler; the rest is the input buffer, sized
    // exactly so that a read past its end is seen.
    nt::irp request;
    request.input_length = uint32_t(size - 1);
    request.system_buffer.assign(data + 1, data + size);
    nt::status st = nt::status::success;
    switch (data[0] % 5) {
    case 0: st = routes_ioctl(&request); break;
    case 1: st = interfaces_ioctl(&request); break;
    case 2: st = router_info_ioctl(&request); break;
    case 3: st = size_probe_ioctl(&request); break;
    default:
        st = bin_command_ioctl(&request);
        // With no chain behind the port, every binary request fails and is
        // completed at once.
        if (nt::success(st) || !request.completed)
            std::abort();
        break;
    }
    if (data[0] % 5 == 2 && request.input_length != 45 && nt::success(st))
        std::abort();   // router information is exactly one record
    return 0;
}
