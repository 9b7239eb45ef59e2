// ndis_fixture.h: the driver started in this process with simulated
// adapters below it, and what it writes to its trace and error lists
// collected for the test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/trace/tracer.h"
#include "driver/module/tests/driver_start_fixture.h"
#include "platform/ndis/sim.h"

namespace ndis_test {

// Collects every write of a list, from any thread.
class collected_trace final : public cl::trace_base {
public:
    void write(std::string_view t, bool) override
    {
        std::lock_guard<std::mutex> g(lock);
        text.append(t);
    }
    void flush(bool) override {}
    std::string take()
    {
        std::lock_guard<std::mutex> g(lock);
        return std::exchange(text, {});
    }
    std::string peek()
    {
        std::lock_guard<std::mutex> g(lock);
        return text;
    }

private:
    std::mutex lock;
    std::string text;
};

inline ndis::adapter_description ethernet(uint32_t medium = ndis::medium_802_3)
{
    ndis::adapter_description d;
    d.key_name = u"0001";
    d.instance_name = u"Simulated Ethernet Adapter";
    d.net_cfg_instance_id = u"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    const uint8_t mac[6] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::copy(mac, mac + 6, d.mac);
    d.medium = medium;
    d.if_index = 12;
    return d;
}

// A frame of n bytes: Ethernet header, then a counting pattern.
inline ndis::frame make_frame(uint32_t n, uint8_t seed = 0)
{
    ndis::frame f(n);
    for (uint32_t i = 0; i < n; ++i)
        f[i] = uint8_t(seed + i);
    return f;
}

class ndis_driver {
public:
    ndis_driver()
    {
        cl::tracer_add(&cl::msg_tracer, &trace);
        cl::tracer_add(&cl::error_tracer, &errors);
    }
    ~ndis_driver()
    {
        adapters.clear();
        if (drv.running)
            drv.unload();
        cl::tracer_remove(&cl::msg_tracer, &trace);
        cl::tracer_remove(&cl::error_tracer, &errors);
    }
    ndis::sim_adapter& add(const ndis::adapter_description& d)
    {
        adapters.push_back(std::make_unique<ndis::sim_adapter>(d));
        adapters.back()->record(true);
        return *adapters.back();
    }

    // Misuse counted since this driver was made: the count is one for the
    // process, and earlier tests may have misused on purpose.
    uint32_t misuses() const { return ndis::misuse_count() - misuse_at_start; }

    const uint32_t misuse_at_start = ndis::misuse_count();
    collected_trace trace, errors;
    start_test::started_driver drv;
    std::vector<std::unique_ptr<ndis::sim_adapter>> adapters;
};

}  // namespace ndis_test
