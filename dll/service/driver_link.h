// driver_link.h: velkond's one handle to the driver's control device, the
// named kernel-user calls, device requests and text commands made on it,
// the job that opens the device until the driver is there, and the start
// and stop of what needs the open device ("notifications").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/sync/event.h"
#include "platform/win32/sync/handle_table.h"

namespace velkond {

// The 88-byte block of a named kernel-user call, request and reply at once.
struct ku_block {
    uint32_t type = 0;
    char name[68] = {};
    uint64_t value = 0;
    uint32_t length = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(ku_block) == 88);

inline constexpr uint32_t ku_open_queue = 2, ku_register_event = 4, ku_release = 5, ku_signal = 6, ku_data = 7;
inline constexpr uint32_t ku_call_code = 0x80002000;
inline constexpr uint32_t text_command_code = 0x80002018;
inline constexpr char16_t service_device_name[] = u"korvalune$d";

class driver_handle {
public:
    ~driver_handle() { close(); }

    // Opens "\\.\" + name; false (traced for the first five failures in a
    // row) when the driver is not there.
    bool open(std::u16string_view name);
    // Closes under the mutex "Korvalune ku_call" and traces "driver closed".
    void close();
    bool is_open() const { return handle != win::invalid_handle_value; }
    win::handle get() const { return handle; }

    // A named call under the mutex; the reply is in the block. Nothing when
    // the handle is closed. True when the driver completed the request.
    bool ku_call(std::string_view name, ku_block& block);
    // A queue mapping (operation 2): the address the driver gave, or 0 when
    // the call failed, the handle is closed or the value came back as sent
    // (the driver mapped nothing).
    uint64_t ku_call_value(std::string_view name, uint64_t value);
    void register_event(std::string_view name, win::handle event);
    void signal(std::string_view name);
    // A device request without the mutex; false when it failed (a closed
    // handle included), with the last error set.
    bool ioctl(uint32_t code, const void* input, uint32_t input_size, void* output, uint32_t output_size,
               uint32_t* out_bytes);

    uint32_t failed_opens() const { return failed; }

private:
    win::handle handle = win::invalid_handle_value;
    uint32_t failed = 0;
};

driver_handle& the_driver();

// A text command to the driver; the reply without trailing blanks, or an
// empty text on any failure.
std::u16string driver_command(std::u16string_view command);

// An event that the driver sets through a named event share: set and reset
// reach the driver's side too.
class driver_event final : public cl::event {
public:
    bool set() override;
    bool reset() override;
};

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
