// driver_link.h: velkond's one handle to the driver's control device, the
// named kernel-user calls, device requests and text commands made on it,
// the job that opens the device until the driver is there, and the start
// and stop of what needs the open device ("notifications").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/drvcall/driver_handle.h"
#include "common/sync/event.h"
#include "platform/win32/sync/handle_table.h"

namespace velkond {

// The driver handle and its named calls are the common library's; velkond's
// build sends them with the code 0x80002000.
using cl::driver_event;
using cl::driver_handle;
using cl::ku_block;
using cl::ku_call_code;
using cl::ku_data;
using cl::ku_open_queue;
using cl::ku_register_event;
using cl::ku_release;
using cl::ku_signal;
inline constexpr uint32_t text_command_code = 0x80002018;
inline constexpr char16_t service_device_name[] = u"korvalune$d";

driver_handle& the_driver();

// A text command to the driver; the reply without trailing blanks, or an
// empty text on any failure.
std::u16string driver_command(std::u16string_view command);

// The user side of a driver queue mapped into this process: one reader, the
// driver writes.
struct sh_queue_reader {
    const uint8_t* data = nullptr;
    volatile uint32_t* write_index = nullptr;
    volatile uint32_t* read_index = nullptr;
    uint32_t mask = 0;

    void init(uint64_t address, uint32_t total_size);
    // False, nothing moved, when fewer than length bytes are there.
    bool read(void* destination, uint32_t length, bool peek);
};

// The job that opens the device, retried every 5000 ms on the "slow" timer.
void schedule_driver_open(uint64_t delay_ms);
void start_notifications();
void stop_notifications();

}  // namespace velkond
