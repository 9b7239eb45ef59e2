// shares_fixture.h: the kernel-user table behind a control device served on
// a fresh machine root, with the minimum of the driver's dispatch that the
// shares need (open handles counted per process; the last close of a
// process releases what it held), and the user side's named call.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "driver/control/kernel_user_sharer.h"
#include "platform/device/server.h"
#include "platform/machine/test_root.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/io.h"
#include "platform/nt/process.h"
#include "platform/shared/user_calls.h"
#include "platform/win32/device/device_io.h"

namespace shares_test {

// The device and its dispatch; the table is the test's.
struct shares_device {
    kernel_user_sharer& sharer;
    nt::device_object* device = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint32_t, int> handles;   // open handles by process
    uint32_t last_closes = 0;          // closes that released a process's shares

    explicit shares_device(kernel_user_sharer& s) : sharer(s)
    {
        EXPECT_EQ(nt::create_device(u"\\Device\\Korvalune$d", &device), nt::status::success);
        EXPECT_EQ(nt::create_symbolic_link(u"\\DosDevices\\Korvalune$d", u"\\Device\\Korvalune$d"),
                  nt::status::success);
        device->dispatch[uint32_t(nt::irp_major::create)] = [this](nt::device_object*, nt::irp* r) {
            std::lock_guard<std::mutex> g(lock);
            ++handles[r->process_id];
            return nt::status::success;
        };
        device->dispatch[uint32_t(nt::irp_major::cleanup)] = [](nt::device_object*, nt::irp*) {
            return nt::status::success;
        };
        device->dispatch[uint32_t(nt::irp_major::close)] = [this](nt::device_object*, nt::irp* r) {
            bool last;
            {
                std::lock_guard<std::mutex> g(lock);
                last = --handles[r->process_id] == 0;
            }
            if (last)
                sharer.process_cleanup(r->process_id, false,
                                       nt::thread_process_id(nt::current_thread()) == r->process_id);
            std::lock_guard<std::mutex> g(lock);
            last_closes += last;
            changed.notify_all();
            return nt::status::success;
        };
        device->dispatch[uint32_t(nt::irp_major::device_control)] = [this](nt::device_object*, nt::irp* r) {
            if (r->control_code == ku_call_ioctl || r->control_code == ku_call_ioctl_tray)
                return sharer.ioctl(r);
            return nt::status::not_supported;
        };
    }
    ~shares_device()
    {
        nt::delete_symbolic_link(u"\\DosDevices\\Korvalune$d");
        nt::delete_device(device);
    }
    // Waits until n last closes have released their process's shares.
    void wait_last_closes(uint32_t n)
    {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] { return last_closes >= n; });
    }
};

inline ku_call_block call_block(uint32_t op, const std::string& name, uint64_t value = 0, uint64_t aux = 0)
{
    ku_call_block b{};
    b.opcode = op;
    std::memcpy(b.share_name, name.data(), std::min(name.size(), sizeof b.share_name));
    b.call_value = value;
    b.call_aux = aux;
    return b;
}

// A program's handle of the device and its named calls.
struct program {
    win::handle device = win::open_device(u"\\\\.\\korvalune$d", true);

    ~program() { close(); }
    void close()
    {
        if (device != win::invalid_handle_value)
            win::close_handle(device);
        device = win::invalid_handle_value;
    }
    // The call as the programs make it; false when the request failed.
    bool call(ku_call_block& b, uint32_t code = ku_call_ioctl)
    {
        uint32_t bytes = 0;
        return shared::ku_device_io_control(device, code, &b, sizeof b, &b, sizeof b, &bytes);
    }
    // The user address of a memory share or queue; 0 when the call failed or
    // mapped nothing.
    uint64_t map(uint32_t op, const std::string& name, uint64_t value = 0)
    {
        ku_call_block b = call_block(op, name, value);
        return call(b) ? b.call_value : 0;
    }
};

}  // namespace shares_test
