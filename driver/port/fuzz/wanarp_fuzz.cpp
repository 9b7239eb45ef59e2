// wanarp_fuzz.cpp: any ICMP message as a sent echo request through the
// WAN-ARP recogniser, with a WAN port of the link in the table. The first
// byte sets the hop limit (bit 0: 1, else 2), the family (bit 1) and, with
// bit 2, has the markers and the checksum put in so that the message gets
// past them and its name and interface index are read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/control/driver_statics.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_table.h"
#include "driver/ndis/port_side.h"
#include "driver/analyze/port_calls.h"
#include "driver/port/wanarp_format.h"
#include "platform/machine/test_root.h"

namespace {

const uint8_t link_header[12] = {0x20, 0x41, 0x53, 0x59, 0x4E, 0x00, 0x02, 0x50, 0x4B, 0x56, 0x4C, 0x02};

struct driver_tables {
    machine::test_root root;
    driver_tables()
    {
        install_driver_init_tables();
        rt::run_static_initializers();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static driver_tables tables;
    if (size < 1 || size > 4096)
        return 0;
    // The link's port; made again when a notification dropped it as stale.
    wan_client_for_mac(nullptr, link_header, nullptr);
    const uint8_t mode = data[0];
    // Exactly sized, so that a read past the message is seen.
    std::vector<uint8_t> icmp(data + 1, data + size);
    if ((mode & 4) && icmp.size() >= wanarp::min_length) {
        for (int i = 0; i < 4; ++i) {
            icmp[8 + size_t(i)] = uint8_t(wanarp::marker_1 >> (8 * i));
            icmp[12 + size_t(i)] = uint8_t(wanarp::marker_2 >> (8 * i));
        }
        const uint32_t sum = wanarp::checksum(icmp.data(), uint32_t(icmp.size()));
        for (int i = 0; i < 4; ++i)
            icmp[icmp.size() - 4 + size_t(i)] = uint8_t(sum >> (24 - 8 * i));
    }
    wanarp_packet p;
    p.link_header = link_header;
    p.icmp = icmp.empty() ? nullptr : icmp.data();
    p.length = uint32_t(icmp.size());
    p.hop_limit = (mode & 1) ? 1 : 2;
    p.v6 = mode & 2;
    wanarp_packet_parse(p);
    return 0;
}
