// driver_handle.h: a program's handle to the driver's control device: its
// open with the counted, traced failures, the named kernel-user calls made
// under the mutex "Korvalune ku_call", and plain device requests. Each
// program names the control code of its named calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "common/sync/event.h"
#include "platform/win32/sync/handle_table.h"

namespace cl {

// The 88-byte block of a named kernel-user call, request and reply at once.
struct ku_block {
    uint32_t type = 0;
    char name[68] = {};
    uint64_t value = 0;
    uint32_t length = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(ku_block) == 88);

inline constexpr uint32_t ku_map_share = 0, ku_open_queue = 2, ku_register_event = 4, ku_release = 5,
                          ku_signal = 6, ku_data = 7;
// The named-call codes: velkond's, and the tray program's (the driver serves
// both alike).
inline constexpr uint32_t ku_call_code = 0x80002000;
inline constexpr uint32_t ku_call_code_tray = 0x8000201C;

class driver_handle {
public:
    explicit driver_handle(uint32_t call_code = ku_call_code) : code(call_code) {}
    ~driver_handle() { close(); }
    driver_handle(const driver_handle&) = delete;
    driver_handle& operator=(const driver_handle&) = delete;

    // Opens "\\.\" + name; false (traced with the driver service's report
    // for the first five failures in a row) when the driver is not there.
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
    // A share mapped into this process (operation 0): its address, 0 when
    // the share does not exist, the call failed or the handle is closed.
    uint64_t map_share(std::string_view name);
    void register_event(std::string_view name, win::handle event);
    void signal(std::string_view name);
    // A device request without the mutex; false when it failed (a closed
    // handle included), with the last error set.
    bool ioctl(uint32_t control_code, const void* input, uint32_t input_size, void* output, uint32_t output_size,
               uint32_t* out_bytes);

    uint32_t failed_opens() const { return failed; }

private:
    uint32_t code;
    win::handle handle = win::invalid_handle_value;
    uint32_t failed = 0;
};

// An event that the driver sets through a named event share: set and reset
// reach the driver's side too.
class driver_event final : public event {
public:
    bool set() override;
    bool reset() override;
};

}  // namespace cl
#endif
