// ping_driver.h: plays the driver's side of the ping executive for the
// tests: the control device "Korvalune$d" answers the named calls (the
// queue "ping_q" as a shareable block, the events, the data calls and
// signals, each kept), and the test writes queue records and sets the
// ping event as the driver would.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dll/service/ping_record.h"
#include "platform/device/server.h"
#include "platform/device/test_device.h"
#include "platform/shared/event_object.h"

namespace ping_test {

struct named_call {
    uint32_t op = 0;
    std::string name;
    std::vector<uint8_t> bytes;   // a data call's bytes
};

class ping_driver {
public:
    // map_queue false: the driver maps no queue (the value goes back as sent).
    explicit ping_driver(const std::filesystem::path& root, bool map_queue = true);
    ~ping_driver() = default;
    ping_driver(const ping_driver&) = delete;
    ping_driver& operator=(const ping_driver&) = delete;

    // Writes the bytes at the write count and moves it on (no room check:
    // tests write what fits); with signal, sets "ping_event".
    void put(const std::vector<uint8_t>& bytes, bool signal = true);
    void set_event(const std::string& name);
    bool event_set(const std::string& name);
    uint32_t read_count();
    uint32_t write_count();
    std::vector<named_call> calls();
    // The 2-byte values of the data calls of one name, in order.
    std::vector<uint16_t> values(const std::string& name);
    size_t count(uint32_t op, const std::string& name);

private:
    nt::status call(nt::irp* r);

    struct shareable {
        uint8_t* p;
        ~shareable();
    } memory;   // first: freed after the device has stopped
    uint8_t* block;
    bool map = true;
    std::mutex lock;
    std::vector<named_call> seen;
    std::vector<std::pair<std::string, std::shared_ptr<shared::event_object>>> events;
    device::test_device served{u"Korvalune$d", [this](nt::irp* r) { return call(r); }};
    device::server server;
};

// A record: the header by its fields, then the body.
std::vector<uint8_t> record(uint8_t kind, const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination,
                            uint16_t size_or_port, uint8_t ttl, const std::vector<uint8_t>& body = {},
                            uint32_t length = 0);
// A neighbour-search body: the networks (address, mask) and the targets.
std::vector<uint8_t> nm_body(const std::vector<std::pair<cl::ip_adr, cl::ip_adr>>& networks,
                             const std::vector<cl::ip_adr>& targets);
cl::dual_ip_adr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

}  // namespace ping_test
