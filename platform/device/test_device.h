// test_device.h: a named device that tests serve in-process: opens, cleanups
// and closes succeed, device control requests go to the test's handler.
#pragma once

#include <functional>
#include <string>

#include "platform/nt/io.h"

namespace device {

class test_device {
public:
    using control_handler = std::function<nt::status(nt::irp* request)>;

    // name: the user-mode name, e.g. u"Korvalune$d" (device "\Device\<name>",
    // link "\DosDevices\<name>").
    test_device(std::u16string name, control_handler on_control)
        : device_name(u"\\Device\\" + name), link_name(u"\\DosDevices\\" + name), handler(std::move(on_control))
    {
        nt::create_device(device_name, &device);
        nt::create_symbolic_link(link_name, device_name);
        auto ok = [](nt::device_object*, nt::irp* r) {
            nt::complete_request(r, nt::status::success, 0);
            return nt::status::success;
        };
        for (auto m : {nt::irp_major::create, nt::irp_major::cleanup, nt::irp_major::close})
            device->dispatch[uint32_t(m)] = ok;
        device->dispatch[uint32_t(nt::irp_major::device_control)] = [this](nt::device_object*, nt::irp* r) {
            return handler(r);
        };
    }
    ~test_device()
    {
        nt::delete_symbolic_link(link_name);
        nt::delete_device(device);
    }
    test_device(const test_device&) = delete;
    test_device& operator=(const test_device&) = delete;

    nt::device_object* device = nullptr;

private:
    std::u16string device_name;
    std::u16string link_name;
    control_handler handler;
};

}  // namespace device
