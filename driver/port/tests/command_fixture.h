// command_fixture.h: a driver whose static objects are built for one test
// (on a fresh machine root) and torn down after it, with text commands sent
// as the control device sends them; tables read as plain text because the
// fixture converts UTF-16 at its edge.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/timer/passive_timer.h"
#include "driver/classify/lists/prog_table.h"
#include "driver/common/runtime.h"
#include "driver/common/serializer.h"
#include "driver/control/dump_command.h"
#include "driver/control/global_settings_standin.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"
#include "driver/port/bin_replies.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/shaping/ts_net_talker.h"
#include "driver/shaping/ts_schedule.h"
#include "driver/shaping/ts_wlimit.h"
#include "driver/port/command_routing.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/nt/io.h"
#include "platform/nt/status.h"

namespace command_test {

inline std::u16string wide(std::string_view text)
{
    return std::u16string(text.begin(), text.end());
}

inline std::string narrow(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 128 ? char(c) : '?';
    return out;
}

// A text-command request as the control device builds it: one system
// buffer of the larger of input and output.
struct text_request {
    nt::irp irp;
    nt::status returned = nt::status::success;

    text_request(std::u16string_view line, uint32_t output_capacity)
    {
        irp.major = nt::irp_major::device_control;
        irp.control_code = ioctl_text_command;
        irp.input_length = uint32_t(line.size() * 2);
        irp.output_length = output_capacity;
        irp.system_buffer.assign(std::max<size_t>(irp.input_length, output_capacity), 0);
        if (!line.empty())
            std::memcpy(irp.system_buffer.data(), line.data(), irp.input_length);
    }
    void send() { returned = text_command_ioctl(&irp); }
    std::string reply() const
    {
        std::u16string text(irp.information / 2, u'\0');
        if (!text.empty())
            std::memcpy(text.data(), irp.system_buffer.data(), text.size() * 2);
        return narrow(text);
    }
};

// A port in the port table with a chain of the given number; the serializer
// is optional. Going away, the port leaves the table and its deferred
// deletion (with the chain's shutdown) has run before the next test.
struct test_port {
    ndis_client& client;
    port_chain& chain;

    test_port(uint32_t number, bool with_serializer) : client(*client_table_add("test", false)), chain(make_chain(client, with_serializer))
    {
        chain.number = number;
        client.info->is_port_open = 1;
    }
    ~test_port()
    {
        client.chain = &chain;   // a test may have hidden it
        client_table_remove(&client);
        slow_timer()->shutdown(0xFFFFFFFF);
    }
    test_port(const test_port&) = delete;
    test_port& operator=(const test_port&) = delete;

private:
    static port_chain& make_chain(ndis_client& port, bool with_serializer)
    {
        layer_switches switches{};
        switches.serializer = with_serializer;
        auto* c = new port_chain(&port, nullptr, port.info, switches);
        port_chain_ref_assign(port.chain, c);
        return *c;
    }
};

class driver_fixture {
public:
    driver_fixture()
    {
        rt::init_error = false;
        // The program table is an object of the image, not of the
        // initialiser table: each fixture builds it anew as a fresh load
        // would (nothing of an earlier driver uses it any more).
        std::destroy_at(&the_prog_table());
        std::construct_at(&the_prog_table());
        install_driver_init_tables();
        started = rt::run_static_initializers();
        EXPECT_TRUE(started);
    }
    // As the driver's unload does: the port table lets go of its ports and
    // statistics blocks before the runtime frees what they point at, so that
    // nothing of this driver outlives it into the next test of the process.
    ~driver_fixture()
    {
        release_all_ports();
        rt::run_exit_callbacks();
    }
    driver_fixture(const driver_fixture&) = delete;
    driver_fixture& operator=(const driver_fixture&) = delete;

    // The reply of a command line; the request must be complete on return.
    std::string command(std::string_view line, uint32_t output_capacity = 0x10000)
    {
        text_request request(wide(line), output_capacity);
        request.send();
        EXPECT_TRUE(request.irp.completed) << line;
        EXPECT_EQ(request.irp.result, nt::status::success) << line;
        return request.reply();
    }

    machine::test_root root;
    nt::fake_clock clock;
    bool started = false;
};

}  // namespace command_test
