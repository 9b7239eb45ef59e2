// driver_start_fixture.h: the driver started as the loader starts it, in
// this process, on a fresh machine root that holds what the installer
// writes (the service key, the product key and the program-data folder),
// under the fake clock; requests go through the control device's dispatch
// table as the I/O manager sends them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/timer/passive_timer.h"
#include "common/trace/default_traces.h"
#include "common/trace/tracer.h"
#include "driver/common/runtime.h"
#include "driver/module/driver_start.h"
#include "driver/control/driver_statics.h"
#include "driver/ndis/filter_registration.h"
#include "driver/module/tests/driver_start_install.h"
#include "platform/host/driver_object.h"
#include "platform/machine/registry.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/nt/io.h"

namespace start_test {

class started_driver {
public:
    // The installer's part and global.ini (none when empty); the driver
    // starts at once unless told not to.
    explicit started_driver(bool start_now = true, std::string_view global_ini = written_global_ini)
    {
        install_driver(root.path(), {}, global_ini);
        if (start_now) {
            EXPECT_EQ(start(), nt::status::success);
        }
    }
    ~started_driver()
    {
        if (running)
            unload();
    }
    started_driver(const started_driver&) = delete;
    started_driver& operator=(const started_driver&) = delete;

    // The loader's call, and its clean-up of a failed start.
    nt::status start()
    {
        driver = host::driver_object{};
        nt::owned_unicode_string path(service_key);
        nt::status st = driver_init(&driver, path.get());
        if (!nt::success(st))
            rt::run_exit_callbacks();
        running = nt::success(st);
        return st;
    }
    void unload()
    {
        ASSERT_TRUE(driver.unload);
        driver.unload(&driver);
        running = false;
    }

    nt::device_object* device() { return nt::find_device_by_user_name(u"\\\\.\\korvalune$d"); }

    // A request of one handle (file) of this process, dispatched as the I/O
    // manager does; its status is what the dispatch routine returned.
    struct request {
        nt::irp irp;
        nt::status returned = nt::status::success;
        std::string output() const
        {
            return std::string(irp.system_buffer.begin(), irp.system_buffer.begin() + irp.information);
        }
    };
    std::unique_ptr<request> send(nt::file_object& file, nt::irp_major major, uint32_t code = 0,
                                  const std::string& input = {}, uint32_t output_capacity = 0)
    {
        auto r = std::make_unique<request>();
        r->irp.major = major;
        r->irp.control_code = code;
        r->irp.input_length = uint32_t(input.size());
        r->irp.output_length = output_capacity;
        r->irp.system_buffer.assign(std::max<size_t>(input.size(), output_capacity), 0);
        if (!input.empty())
            std::memcpy(r->irp.system_buffer.data(), input.data(), input.size());
        r->irp.file = &file;
        r->irp.process_id = file.process_id;
        nt::device_object* d = device();
        EXPECT_TRUE(d);
        if (d && d->dispatch[uint32_t(major)])
            r->returned = d->dispatch[uint32_t(major)](d, &r->irp);
        return r;
    }
    nt::file_object open_handle()
    {
        nt::file_object file;
        file.id = ++next_file;
        file.process_id = uint32_t(::getpid());
        send(file, nt::irp_major::create);
        return file;
    }
    nt::status control(uint32_t code, const std::string& input = {}, uint32_t output_capacity = 0)
    {
        nt::file_object file = open_handle();
        nt::status st = send(file, nt::irp_major::device_control, code, input, output_capacity)->irp.result;
        send(file, nt::irp_major::close);
        return st;
    }

    // Moves the clock on and lets the jobs of the "slow" timer that fell due
    // run (the settings timer among them).
    void pass_ms(int64_t ms)
    {
        clock.advance_ms(ms);
        slow_timer()->shutdown(0);
    }

    // The program-data folder and the driver's trace file in it.
    std::filesystem::path data_dir() { return program_data_folder(root.path()); }
    // What the driver traced: the trace file, after a flush while it runs
    // (a write-out of the flush job that holds the file meanwhile ends first).
    std::string trace_text()
    {
        cl::file_trace* main = cl::default_file_trace.get();
        for (int tries = 0; running && main && main->pending_bytes() > 0 && tries < 100; ++tries) {
            cl::tracer_flush(&cl::msg_tracer);
            slow_timer()->shutdown(0);
        }
        return file_text(data_dir() / "trace.txt");
    }

    machine::test_root root;
    nt::fake_clock clock;
    host::driver_object driver;
    bool running = false;
    uint64_t next_file = 0;
};

}  // namespace start_test
