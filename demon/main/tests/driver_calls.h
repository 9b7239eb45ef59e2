// driver_calls.h: the driver's named calls that the tray program makes, as
// a fake control device receives them.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"

namespace tray_test {

// The driver's named calls by name, as the device received them.
struct ku_calls {
    std::mutex lock;
    std::vector<std::string> names;
    std::vector<uint32_t> codes;
    void listen(drvcall_test::fake_control_device& d)
    {
        d.on_request = [this](uint32_t code, std::span<const uint8_t> in) {
            std::lock_guard<std::mutex> g(lock);
            codes.push_back(code);
            if (in.size() >= 88)
                names.emplace_back(reinterpret_cast<const char*>(in.data() + 4),
                                   strnlen(reinterpret_cast<const char*>(in.data() + 4), 68));
            return drvcall_test::answer{};
        };
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> g(lock);
        return names;
    }
};

}  // namespace tray_test
