// upnp_driver.cpp: the router information (45 bytes) and router counters (24
// bytes) that the devices counting as the current gateway give the driver,
// and the setting that lets one device report counters.
#include "dll/service/upnp_gateway.h"

#include <array>
#include <cstring>

#include "common/format/format.h"
#include "common/text/number_scan.h"
#include "common/trace/tracer.h"
#include "dll/service/driver_link.h"
#include "dll/service/service_globals.h"
#include "platform/win32/sync/win_error.h"

namespace velkond {

namespace {

constexpr uint32_t router_info_code = 0x80002024;
constexpr uint32_t router_stats_code = 0x80002028;

// The router information as built; sent as its 45 packed bytes.
struct router_info_record {
    uint32_t if_index = 0;
    uint64_t up_current = 0, down_current = 0, up_max = 0, down_max = 0;
    uint32_t medium = 0;
    uint8_t link_up = 0;

    // Alignment pads the struct beyond 45 bytes, so it cannot be sent as it lies in memory. Each
    // field is copied to a fixed offset instead: the length 45 at 0, if_index at 4, the four rates
    // from 8 to 39, medium at 40 and link_up at 44.
    std::array<uint8_t, 45> bytes() const
    {
        std::array<uint8_t, 45> b{};
        const uint32_t size = 45;
        std::memcpy(&b[0], &size, 4);
        std::memcpy(&b[4], &if_index, 4);
        std::memcpy(&b[8], &up_current, 8);
        std::memcpy(&b[16], &down_current, 8);
        std::memcpy(&b[24], &up_max, 8);
        std::memcpy(&b[32], &down_max, 8);
        std::memcpy(&b[40], &medium, 4);
        b[44] = link_up;
        return b;
    }
};

struct identity {
    std::string model_text, usn;
    cl::dual_ip_adr address;
};

// Calls left before wants_router_stats reads the setting again; starting at 0 makes the first call
// read it.
std::atomic<int32_t> stats_countdown{0};
bool stats_enabled = true;   // written by the device threads as whole bytes

// The media whose upstream rate an ATM cell rate stands in for.
bool atm_medium(uint32_t m) { return m <= 3 || m == 6 || m == 7 || m == 8 || m == 12; }

// Medium, link state and name are replaced together, so the record never pairs one device's medium
// with another's name.
void take_identity(router_info_record& r, identity& id, const upnp_device& d)
{
    r.medium = d.medium;
    r.link_up = d.connected ? 1 : 0;
    id = {d.model(), d.usn, d.address};
}

}  // namespace

// Gives the driver the lowest nonzero value of each rate among the connected current gateways. The
// routing lock is released before the registry lock is taken. is_current_gateway runs with the
// registry lock held, so it must not take that lock itself.
void global_routing_info_t::inform_driver()
{
    router_info_record r;
    {
        std::lock_guard<std::mutex> g(lock);
        r.if_index = if_index;
    }
    identity id;
    bool found = false, from_current = false;
    {
        upnp_registry& reg = upnp_devices();
        std::lock_guard<std::mutex> g(reg.lock);
        for (const auto& [usn, d] : reg.devices) {
            if (!d->connected || !is_current_gateway(*d, true)) continue;
            uint64_t up = d->up_current;
            // A device without an upstream rate gets one from its cell rate: 1000 cells/s count as
            // 384000 bit/s.
            if (up == 0 && atm_medium(d->medium)) up = d->atm_cell_rate * 384;
            if (up != 0 && (r.up_current == 0 || r.up_current > up)) {
                r.up_current = up;
                take_identity(r, id, *d);
                found = from_current = true;
            }
            const uint64_t down = d->down_current;
            // The last device to lower a rate gives the identity. With A at 5M up and 20M down,
            // then B at 8M up and 10M down, the record holds 5M up from A, 10M down and the name
            // of B.
            if (down != 0 && (r.down_current == 0 || r.down_current > down)) {
                r.down_current = down;
                take_identity(r, id, *d);
                found = from_current = true;
            }
        }
        // Maximum rates need a second pass because they may name the device only if no current
        // rate did, which is known once the first pass has ended.
        for (const auto& [usn, d] : reg.devices) {
            if (!d->connected || !is_current_gateway(*d, true)) continue;
            for (auto [value, field] : {std::pair<uint64_t, uint64_t*>{d->up_max, &r.up_max}, {d->down_max, &r.down_max}}) {
                if (value == 0 || (*field != 0 && *field <= value)) continue;
                *field = value;
                found = true;
                if (!from_current) take_identity(r, id, *d);
            }
        }
    }
    // Without any rate the previous router_usn stays in force and nothing is sent.
    if (!found) return;
    {
        std::lock_guard<std::mutex> g(lock);
        // Stored before the driver is checked, so wants_router_stats knows the chosen device even
        // while the driver is closed.
        router_text = id.model_text;
        router_usn = id.usn;
    }
    // Bits per second become bytes per second, rounded down: 1000000 becomes 125000.
    r.up_current >>= 3;
    r.down_current >>= 3;
    r.up_max >>= 3;
    r.down_max >>= 3;
    driver_handle& drv = the_driver();
    if (!drv.is_open()) return;
    cl::trace_write_w(&cl::msg_tracer,
                      cl::format(u"upnp inform driver: %? %? %? %? %? %? %? for\n   device: %? at %?\n",
                                 int32_t(r.if_index), int32_t(r.link_up), int32_t(r.medium), r.up_current,
                                 r.down_current, r.up_max, r.down_max, printable(id.model_text), id.address));
    const std::array<uint8_t, 45> record = r.bytes();
    if (!drv.ioctl(router_info_code, record.data(), uint32_t(record.size()), nullptr, 0, nullptr))
        cl::trace_write(&cl::msg_tracer, cl::format("Error setting upnp router info (%?)\n", win::get_last_error()));
}

bool global_routing_info_t::wants_router_stats(const upnp_device& d)
{
    // fetch_sub returns the value before the decrement. After a reset to 20 the next 20 calls,
    // from whichever device, use the stored setting and the 21st reads it again.
    if (stats_countdown.fetch_sub(1) <= 0) {
        stats_countdown = 20;
        std::u16string value;
        // A missing entry enables the counters; a present one must read as a nonzero number.
        stats_enabled =
            !globals().global_ini.get_string(u"param", u"router_stats", value) || cl::str_to_uint(value, false) != 0;
    }
    if (!stats_enabled) return false;
    std::lock_guard<std::mutex> g(lock);
    return d.usn == router_usn;
}

// Sends the byte counts unscaled, received before sent, with the device's own interface index
// rather than the routing object's.
void global_routing_info_t::send_router_stats(const upnp_device& d)
{
    uint8_t r[24];
    const uint32_t size = 24, index = d.if_index;
    const uint64_t received = d.bytes_received, sent = d.bytes_sent;
    std::memcpy(r, &size, 4);
    std::memcpy(r + 4, &index, 4);
    std::memcpy(r + 8, &received, 8);
    std::memcpy(r + 16, &sent, 8);
    if (!the_driver().ioctl(router_stats_code, r, sizeof r, nullptr, 0, nullptr))
        cl::trace_write(&cl::msg_tracer, cl::format("Error setting upnp router stats (%?)\n", win::get_last_error()));
}

}  // namespace velkond
