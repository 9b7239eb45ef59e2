// udp_con.h: the UDP connection record, the port's UDP connection map and
// the keep rule of session dump files (built in driver/analyze; the record
// is here so that every layer can read it).
#pragma once

#include <cstdint>
#include <memory>

#include "driver/common/flat_con_table.h"
#include "driver/common/lazy_tracer.h"
#include "driver/common/ts_info.h"
#include "driver/common/xcb_base.h"

namespace cl {
class file_trace;
}
class l7_interface;   // the detector (driver/classify/l7)

struct udp_con final : xcb_base {
    // Done once the connection's detector is gone (detection ended, or
    // never ran).
    bool is_done() const override { return done; }

    // First, beside the base's per-packet fields: what every packet reads
    // or changes, filling the key's cache line and the one after it.
    uint64_t expiry_ms = 0;
    // The program table's version when the owner was last looked up (while
    // the owner is unknown, it is looked up again only once the table moved).
    uint32_t owner_version = 0;
    uint8_t dump_mode : 3 = 0;
    uint8_t refs : 2 = 1;
    uint8_t done : 1 = 0;
    uint32_t rate[4] = {};          // IP bytes: previous sent, received; current sent, received
    uint64_t bytes[2] = {};
    uint64_t pkts[2] = {};
    std::unique_ptr<l7_interface> detector;
    cl::file_trace* dump_file = nullptr;   // the file of the connection's own dump (the one sink of dump), or none
    ts_info_link packets_head;      // head and tail of the packets still in the driver
    uint64_t created_ms = 0;
    lazy_tracer dump;               // the connection's own dump list

    // Out of line, where the detector's type is complete.
    udp_con();
    ~udp_con();
};

// Record pointers hashed by the records' keys; the table holds one reference
// of each record.
using udp_map = flat_con_table<udp_con>;

// Drops one reference; at zero the record's own dump is closed with its
// closing line and the record is destroyed (and its metadata end line
// written while a metadata dump runs).
void udp_con_release(udp_con*& con);

// Whether a finished session's dump file is deleted: mode of dump_sessions,
// trouble recorded, layer-7 id, data seen, receive-window expansion seen.
bool session_dump_keep(uint32_t mode, bool trouble, int l7, bool data, bool expanded);
